# Installing and packaging.
#
#   cmake --install build/normal --prefix /usr/local       the programs, their libraries, the docs
#   HARBO_JOBS=3 scripts/build.sh normal harbo_package      build/normal/harbo_<version>_<arch>.deb
#
# The programs go to bin/, this project's shared libraries to the private folder lib/harbo/ (no
# other program links them), the add-on's package to lib/dropwell/ (addon/CMakeLists.txt), the
# README and the notes of docs/ to share/doc/harbo/ (with the package's copyright file). The programs find the libraries through a
# run path relative to themselves ($ORIGIN), so an install works under any prefix and never names
# the build tree. The Debian package holds the same files; its dependencies are read by
# dpkg-shlibdeps from what the programs and libraries link, plus what they load without linking.
include(GNUInstallDirs)

set(HARBO_INSTALL_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/harbo)
set(_harbo_programs harboService harboServiceWin7 LinkGlance harbo-reg)

# Run paths. In the build tree every program and library finds this project's libraries through
# the absolute paths of the build's folders (so a copy of a program elsewhere, as the demo and the
# tests make, still runs on this build); once installed, through the private folder relative to
# itself. CMake's own install of a target rewrites the run path in place and therefore pads the
# build tree's with separators ("/…/platform:"), and the loader reads an empty entry as the working
# folder: whoever can write the folder a build's program is started from would choose its
# libraries. So these files are installed as plain files and their run path is set afterwards,
# which leaves the build tree's run paths as the linker wrote them.
find_program(HARBO_PATCHELF patchelf)
# harbo_install_run_path(<installed file, relative to the prefix> <run path>): sets the run path of
# a program or library installed as a plain file, and strips it when the install strips.
function(harbo_install_run_path file path)
  install(CODE "
    set(_file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${file}\")
    if(NOT EXISTS [[${HARBO_PATCHELF}]])
      message(FATAL_ERROR \"setting the run path of \${_file} needs patchelf (scripts/install-deps.sh installs it)\")
    endif()
    execute_process(COMMAND [[${HARBO_PATCHELF}]] --set-rpath [[${path}]] \"\${_file}\" RESULT_VARIABLE _result)
    if(NOT _result EQUAL 0)
      message(FATAL_ERROR \"patchelf could not set the run path of \${_file}\")
    endif()
    # Stripped as an installed target is (CPACK_STRIP_FILES, cmake --install --strip).
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND [[${CMAKE_STRIP}]] \"\${_file}\")
    endif()" COMPONENT harbo)
endfunction()
foreach(_program IN LISTS _harbo_programs)
  install(PROGRAMS $<TARGET_FILE:${_program}> DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT harbo)
  harbo_install_run_path(${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${_program}> "$ORIGIN/../${HARBO_INSTALL_PRIVATE_LIBDIR}")
endforeach()
# The platform library links only the system's libraries: it has no run path to change.
install(TARGETS harbo_platform LIBRARY DESTINATION ${HARBO_INSTALL_PRIVATE_LIBDIR} COMPONENT harbo)
install(FILES $<TARGET_FILE:OskoMtpUtil> DESTINATION ${HARBO_INSTALL_PRIVATE_LIBDIR} COMPONENT harbo)
harbo_install_run_path(${HARBO_INSTALL_PRIVATE_LIBDIR}/$<TARGET_FILE_NAME:OskoMtpUtil> "$ORIGIN")
# The notes as they lie in the source tree (README.md beside docs/), so the links between them work;
# the copyright file where Debian looks for it.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT harbo)
# Debian's changelog of a native package, compressed as Debian keeps it (no name or time in the
# gzip header, so the package's bytes do not change with the build).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog)
execute_process(COMMAND gzip -9nc ${CMAKE_CURRENT_LIST_DIR}/debian/changelog
                OUTPUT_FILE ${PROJECT_BINARY_DIR}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT harbo)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT harbo
        FILES_MATCHING PATTERN "*.md")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME harbo)
# The service's own version text is "3.5.0.0".
set(CPACK_PACKAGE_VERSION 3.5.0)
set(CPACK_PACKAGE_CONTACT "harbo maintainers <maintainers@harbo.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PC side of a phone-to-PC connection (harboService and its companions)")
set(CPACK_PACKAGE_DESCRIPTION "harboService finds the maker's phones over Bluetooth LE, classic
Bluetooth, the LAN, remembered phones and USB, asks the user, gives the phone
a network (the PC's hotspot or a Wi-Fi Direct group) and hands it to the PC
clients over local HTTP. With the prompt window LinkGlance, the MTP library
OskoMtpUtil, the USB launcher service harboServiceWin7, the emulated
registry's tool harbo-reg and the drag-and-drop add-on dropwell.
See /usr/share/doc/harbo/docs/REAL-PC.md.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# This project's own libraries are in the package: dpkg-shlibdeps finds them here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${PROJECT_BINARY_DIR}/platform ${PROJECT_BINARY_DIR}/mtp-library)
# Loaded, not linked: LinkGlance's pictures need Qt's SVG image plug-in, and its window on a Wayland
# desktop (Debian's default) Qt's Wayland platform plug-in.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt5svg5, qtwayland5")
# The service that `harboService -Service` registers goes with the package (prerm, postrm), and
# runs the new program after an upgrade (postinst).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The system services the service uses on a real PC; it runs without them and says what it lacks.
# dnsmasq gives the phones their addresses on the service's Wi-Fi Direct group and fall-back hotspot
# (NetworkManager's own hotspot runs it too). The prompt's texts are Chinese: on a desktop without a
# CJK font its buttons show empty boxes.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "dbus, bluez, network-manager, wpasupplicant, systemd, dnsmasq-base, fonts-noto-cjk | fonts-wqy-microhei")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "firewalld")
include(CPack)

# The package step: builds only what the package holds (CMake's own "package" target builds the
# whole tree first, every test and benchmark with it), with the build's parallel jobs, then makes
# the package with CPack (which, with Ninja, builds nothing more).
add_custom_target(harbo_package
    COMMAND ${CMAKE_CPACK_COMMAND} --config ${PROJECT_BINARY_DIR}/CPackConfig.cmake -B ${PROJECT_BINARY_DIR}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    COMMENT "Making the Debian package of the programs"
    USES_TERMINAL VERBATIM)
add_dependencies(harbo_package ${_harbo_programs} harbo_platform OskoMtpUtil)
if(TARGET dropwell)
  add_dependencies(harbo_package dropwell)
endif()
