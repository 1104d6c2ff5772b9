# Shared compile settings for every target that holds our own code.

# Debug information: line tables (-g1) unless HARBO_DEBUG_INFO=full. Line tables are what
# backtraces and sanitizer reports need (function, file and line of every frame, inlined ones
# included); full information (variables, types) costs about 40% more compile time in our
# template-heavy sources, for debugging sessions only.
set(HARBO_DEBUG_INFO "lines" CACHE STRING "Debug information: lines (-g1) or full (-g)")
set_property(CACHE HARBO_DEBUG_INFO PROPERTY STRINGS lines full)
if(HARBO_DEBUG_INFO STREQUAL "lines")
  add_compile_options($<$<CONFIG:RelWithDebInfo,Debug>:-g1>)
elseif(NOT HARBO_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "HARBO_DEBUG_INFO must be lines or full (got '${HARBO_DEBUG_INFO}')")
endif()

# Unity builds: each target's sources compile in batches of eight, one compiler run per batch, so
# the headers every file pulls in (the JSON library, Poco, spdlog, GoogleTest, our own) are read
# and their templates compiled once per batch instead of once per file: a third of the CPU time of
# a build. A file whose names at file scope (anonymous namespace, static) clash with another's
# stays out of the batches: set_source_files_properties(<file> PROPERTIES
# SKIP_UNITY_BUILD_INCLUSION ON) beside the target, or rename what clashes. HARBO_UNITY_BUILD=OFF
# compiles file by file (quicker after a one-file edit).
option(HARBO_UNITY_BUILD "Compile the sources of each target in batches (CMake unity builds)" ON)
set(CMAKE_UNITY_BUILD ${HARBO_UNITY_BUILD})
set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)

set(_harbo_san_flags "")
if(HARBO_SANITIZE STREQUAL "address")
  set(_harbo_san_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(HARBO_SANITIZE STREQUAL "thread")
  set(_harbo_san_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT HARBO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "HARBO_SANITIZE must be empty, address or thread (got '${HARBO_SANITIZE}')")
endif()
# HARBO_FUZZ: every library gets libFuzzer's coverage instrumentation (harbo_target_defaults); the
# fuzz targets link the fuzzer's own main (fuzz/CMakeLists.txt). clang only. The address flavour of
# scripts/build.sh is built this way, so one tree runs the tests under the sanitizers and holds the
# fuzz targets. Programs (the tests among them) are not instrumented: the sanitizer runtime answers
# the libraries' coverage calls there.
if(HARBO_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "HARBO_FUZZ needs clang++ (CMAKE_CXX_COMPILER=clang++)")
endif()
if(_harbo_san_flags)
  # Light optimisation, as the fuzzers want it (at -O0 a fuzz target runs a few thousand inputs in
  # its 20 s, most of them spent in unoptimised library code); line tables only keep the build time
  # down, and reports still name file and line. The test programs' own code stays at -O0.
  add_compile_options(${_harbo_san_flags} -O1 -g1)
  add_link_options(${_harbo_san_flags})
  # The sanitizer flavours' programs are linked by LLVM's linker where it is there: the test
  # programs with the sanitizer runtimes are large, and the GNU linker takes about three times as long
  # over them. The normal flavour, which makes the package, keeps the system's linker.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    find_program(HARBO_LLD NAMES ld.lld)
    if(HARBO_LLD)
      add_link_options(-fuse-ld=lld)
    endif()
  endif()
endif()

# Hardening: the flags Debian builds its packages with (dpkg-buildflags under
# DEB_BUILD_MAINT_OPTIONS=hardening=+all), for every target of the normal flavour, and so for the
# package made of it: checked buffer and string calls (_FORTIFY_SOURCE), stack protectors on
# functions with arrays or addresses of locals, probed stack growth (no jump over the guard page),
# control-flow protection (CET), position-independent programs, and relocations resolved at start and
# read-only after (relro, now). The root service takes requests on a local HTTP port and reads what
# phones on the LAN send, so a bug there should end the process rather than run on.
# A fixed list, not dpkg-buildflags' output: Debian 12's dpkg gives neither the stack-clash nor the
# control-flow flag yet, its flags bring -g -O2 of their own (this build sets optimisation and
# debug information per flavour), and the same build works on a machine without dpkg-dev.
# Not with the sanitizers: AddressSanitizer and ThreadSanitizer intercept the C library's calls and
# check the memory themselves, and the checked variants _FORTIFY_SOURCE substitutes hide calls
# from them.
option(HARBO_HARDENING "Build with Debian's hardening flags (not with a sanitizer or fuzzing)" ON)
if(HARBO_HARDENING AND NOT _harbo_san_flags AND NOT HARBO_FUZZ)
  include(CheckCXXCompilerFlag)
  include(CheckPIESupported)
  # Programs link as PIE (-pie, not only their objects compiled -fPIE); static libraries compile as
  # PIC, which a PIE program and a shared library can both take.
  check_pie_supported(LANGUAGES C CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  # _FORTIFY_SOURCE works only where the compiler optimises (the C library warns otherwise, an
  # error under -Werror): not in a Debug build, and the test programs' own code, compiled -O0
  # (harbo_test_code_options), goes without it. Any value the compiler sets by itself is replaced.
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security
                      $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  # Not every target has these (-fcf-protection is x86's).
  foreach(_flag -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "HARBO_HAS${_flag}" _have)
    check_cxx_compiler_flag(${_flag} ${_have})
    if(${_have})
      add_compile_options(${_flag})
    endif()
  endforeach()
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()

# The sanitizer runtime a program that is not ours (node) must load first to run a module built
# with the address or thread sanitizer: empty without one.
set(HARBO_SANITIZER_RUNTIME "")
if(HARBO_SANITIZE)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(_runtime_name libclang_rt.asan-x86_64.so)
    if(HARBO_SANITIZE STREQUAL "thread")
      set(_runtime_name libclang_rt.tsan-x86_64.so)
    endif()
  else()
    set(_runtime_name libasan.so)
    if(HARBO_SANITIZE STREQUAL "thread")
      set(_runtime_name libtsan.so)
    endif()
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_runtime_name}
                  OUTPUT_VARIABLE HARBO_SANITIZER_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

function(harbo_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  get_target_property(type ${target} TYPE)
  if(HARBO_FUZZ AND NOT type STREQUAL "EXECUTABLE")
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  if(HARBO_WERROR)
    # Every warning is an error, so the build stays free of them. g++ 12 reports out-of-bounds
    # copies inside std::string that cannot happen when it sees the lengths of constant texts being
    # joined at run time; such texts are one constant instead.
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(HARBO_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ warns about a class that uses a type of an anonymous namespace only when the class is
    # defined in an included file, and in a batch every file is an included one.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  if(_harbo_san_flags AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Sanitizer instrumentation makes g++ report uninitialised reads inside the standard library
    # (std::function within std::regex) that do not exist.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()

# The test programs' own code is compiled without optimisation in every flavour: the code under
# test keeps its flavour's optimisation (it lives in the libraries), while the test files, heavy
# with GoogleTest's and the JSON library's templates, compile in well under half the time.
function(harbo_test_code_options target)
  # (Without optimisation _FORTIFY_SOURCE does nothing but warn: see the hardening above.)
  target_compile_options(${target} PRIVATE -O0 -U_FORTIFY_SOURCE)
endfunction()

# How CTest runs the GoogleTest programs:
# - "case" (the default): every test is a CTest test of its own, run in a process of its own, so
#   `ctest -R Name` picks single tests and `ctest -j` spreads them over the cores.
# - "program" (scripts/test.sh, CI): every program runs whole, its tests in one process in a
#   shuffled order (--gtest_shuffle; the output's first lines name the seed, GTEST_RANDOM_SEED=<seed>
#   repeats an order); a long program is cut into shards (GoogleTest's own sharding), each one
#   process. One process start per shard instead of one per test: under the sanitizers the start-up
#   cost far more than most tests themselves. Every program must therefore pass whole and in any
#   order: a test leaves no process-wide state behind.
set(HARBO_CTEST_MODE "case" CACHE STRING "How CTest runs the test programs: case (one process per test) or program (whole and shuffled)")
set_property(CACHE HARBO_CTEST_MODE PROPERTY STRINGS case program)
if(NOT HARBO_CTEST_MODE MATCHES "^(case|program)$")
  message(FATAL_ERROR "HARBO_CTEST_MODE must be case or program (got '${HARBO_CTEST_MODE}')")
endif()

# harbo_add_test_program(<test> <target> [arguments...]): a CTest test that runs a GoogleTest
# program whole through cmake/run-test-program.sh, so a program whose tests all skipped reads as
# skipped in CTest's summary (exit 77, its SKIP_RETURN_CODE) instead of passed, and every skipped
# test with its reason reaches scripts/test.sh's table (HARBO_SKIP_REPORT).
set(HARBO_TEST_PROGRAM_RUNNER ${CMAKE_CURRENT_LIST_DIR}/run-test-program.sh)
set(HARBO_TEST_SKIPPED_CODE 77)
function(harbo_add_test_program test target)
  add_test(NAME ${test} COMMAND ${HARBO_TEST_PROGRAM_RUNNER} ${test} $<TARGET_FILE:${target}> ${ARGN})
  set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE ${HARBO_TEST_SKIPPED_CODE})
endfunction()

# harbo_register_gtest(<target> [SHARDS n] [PROPERTIES ...]): registers a GoogleTest program with
# CTest in the mode above. SHARDS (program mode only): how many processes share the program's tests,
# for programs whose tests together run long (they then run side by side under `ctest -j`).
# PROPERTIES: more test properties (e.g. RESOURCE_LOCK, ENVIRONMENT, LABELS).
function(harbo_register_gtest target)
  cmake_parse_arguments(ARG "" "SHARDS" "PROPERTIES" ${ARGN})
  if(HARBO_CTEST_MODE STREQUAL "case")
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 ${ARG_PROPERTIES})
    return()
  endif()
  set(shards 1)
  if(ARG_SHARDS)
    set(shards ${ARG_SHARDS})
  endif()
  # A program's tests one after another: each test keeps its own 120 s bound inside the program's.
  math(EXPR last "${shards} - 1")
  foreach(i RANGE ${last})
    if(shards EQUAL 1)
      set(test ${target})
      set(env "")
    else()
      math(EXPR n "${i} + 1")
      set(test ${target}.shard${n}of${shards})
      set(env "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
    endif()
    harbo_add_test_program(${test} ${target} --gtest_shuffle --gtest_color=no)
    # The shards of a long program start first (CTest runs a higher COST earlier), so no long
    # program is left running on its own at the end.
    set_tests_properties(${test} PROPERTIES TIMEOUT 1800 LABELS "${target}" COST ${shards})
    if(env)
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT ${env})
    endif()
    if(ARG_PROPERTIES)
      set_tests_properties(${test} PROPERTIES ${ARG_PROPERTIES})
    endif()
  endforeach()
endfunction()

# harbo_add_gtest(<name> SOURCES ... LIBS ... [SHARDS n] [PROPERTIES ...]): one GoogleTest program
# (with GoogleTest's main), registered with CTest by harbo_register_gtest.
function(harbo_add_gtest name)
  cmake_parse_arguments(ARG "" "SHARDS" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  harbo_target_defaults(${name})
  harbo_test_code_options(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The test files all pull in GoogleTest and the JSON library: compile those once per program.
  target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <nlohmann/json.hpp> <chrono> <filesystem> <functional>
                            <map> <memory> <mutex> <string> <thread> <vector>)
  set(shards "")
  if(ARG_SHARDS)
    set(shards SHARDS ${ARG_SHARDS})
  endif()
  harbo_register_gtest(${name} ${shards} PROPERTIES ${ARG_PROPERTIES})
endfunction()
