# Shared compile settings for every target that holds our own code.

set(_harbo_san_flags "")
if(HARBO_SANITIZE STREQUAL "address")
  set(_harbo_san_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(HARBO_SANITIZE STREQUAL "thread")
  set(_harbo_san_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT HARBO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "HARBO_SANITIZE must be empty, address or thread (got '${HARBO_SANITIZE}')")
endif()
# HARBO_FUZZ: every library gets libFuzzer's coverage instrumentation; the fuzz targets link the
# fuzzer's own main (fuzz/CMakeLists.txt). clang only.
if(HARBO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "HARBO_FUZZ needs clang++ (CMAKE_CXX_COMPILER=clang++)")
  endif()
  list(APPEND _harbo_san_flags -fsanitize=fuzzer-no-link)
endif()
if(_harbo_san_flags)
  # Sanitized code is for finding faults, not for speed: lighter optimisation and line tables
  # only keep its build time near the normal flavour's, and reports still name file and line.
  # Fuzzing runs the code millions of times: there -O1 (libFuzzer's own advice) roughly doubles the
  # inputs a run gets through.
  if(HARBO_FUZZ)
    add_compile_options(${_harbo_san_flags} -O1 -g1)
  else()
    add_compile_options(${_harbo_san_flags} -O0 -g1)
  endif()
  add_link_options(${_harbo_san_flags})
endif()

function(harbo_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(HARBO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # g++ 12 reports out-of-bounds copies inside std::string that cannot happen; whether it does
      # depends on the length of constant texts such as the build folder's path. They stay
      # warnings, so a checkout in another folder cannot break the build.
      target_compile_options(${target} PRIVATE -Wno-error=array-bounds -Wno-error=stringop-overflow
                             -Wno-error=stringop-overread -Wno-error=restrict)
    endif()
  endif()
  if(_harbo_san_flags AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Sanitizer instrumentation makes g++ report uninitialised reads inside the standard library
    # (std::function within std::regex) that do not exist.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()

# harbo_add_gtest(<name> SOURCES ... LIBS ...): one GoogleTest program whose tests CTest runs one by one.
function(harbo_add_gtest name)
  # PROPERTIES: more test properties for every test of the program (e.g. RESOURCE_LOCK).
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  harbo_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The test files all pull in GoogleTest and the JSON library: compile those once per program.
  target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <nlohmann/json.hpp> <chrono> <filesystem> <functional>
                            <map> <memory> <mutex> <string> <thread> <vector>)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 ${ARG_PROPERTIES})
endfunction()
