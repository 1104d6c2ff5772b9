#!/usr/bin/env bash
# build.sh <flavour> [--configure-only | targets...]: configures and builds one flavour under build/<flavour>.
# Flavours:
#   normal  g++, RelWithDebInfo (optimised, line tables), hardened as Debian's packages, with the benchmarks
#   asan    clang++, AddressSanitizer + UndefinedBehaviorSanitizer, light optimisation (-O1); the libraries
#           also carry libFuzzer's coverage instrumentation and the tree holds the libFuzzer
#           targets (build/asan/fuzz/fuzz_<name>), so one build serves the tests and the fuzzing
#   tsan    g++, ThreadSanitizer
#   fuzz    the asan tree, only the fuzz targets (harbo_fuzz_targets) unless targets are named
# HARBO_JOBS caps the parallel jobs (default: the cores). HARBO_CTEST_MODE=case|program sets how
# CTest runs the test programs (cmake/HarboTargets.cmake); HARBO_DEBUG_INFO=lines|full the debug
# information.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-normal}
shift || true
configure_only=0
if [ "${1:-}" = --configure-only ]; then configure_only=1; shift; fi
if [ "$flavour" = fuzz ]; then
  flavour=asan
  [ $# -gt 0 ] || set -- harbo_fuzz_targets
fi
compiler=()
case "$flavour" in
  normal) sanitize=""; options=(-DHARBO_BUILD_BENCH=ON -DHARBO_FUZZ=OFF) ;;
  # The benchmarks measure the normal build; the sanitizer flavours only need what the tests run.
  asan)
    sanitize=address; options=(-DHARBO_BUILD_BENCH=OFF -DHARBO_FUZZ=ON)
    compiler=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
    ;;
  tsan) sanitize=thread; options=(-DHARBO_BUILD_BENCH=OFF -DHARBO_FUZZ=OFF) ;;
  *) echo "build.sh: unknown flavour '$flavour' (normal, asan, tsan, fuzz)" >&2; exit 2 ;;
esac
options+=(-DHARBO_SANITIZE="$sanitize")
[ -n "${HARBO_CTEST_MODE:-}" ] && options+=(-DHARBO_CTEST_MODE="$HARBO_CTEST_MODE")
[ -n "${HARBO_DEBUG_INFO:-}" ] && options+=(-DHARBO_DEBUG_INFO="$HARBO_DEBUG_INFO")
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
dir=build/$flavour
# A tree configured with the other compiler (older asan trees were g++) starts again from nothing.
if [ -f "$dir/CMakeCache.txt" ]; then
  cached=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt")
  cached_clang=0; [[ "$cached" == *clang* ]] && cached_clang=1
  want_clang=0; [ ${#compiler[@]} -gt 0 ] && want_clang=1
  [ "$cached_clang" = "$want_clang" ] || rm -rf "$dir"
fi
# Configured again only when the options changed (the build itself notices edited CMake files).
stamp=$dir/harbo-options
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${compiler[@]}" "${options[@]}"
  printf '%s\n' "${options[@]}" >"$stamp"
elif [ "$(printf '%s\n' "${options[@]}")" != "$(cat "$stamp" 2>/dev/null)" ]; then
  cmake -S . -B "$dir" "${options[@]}" >/dev/null
  printf '%s\n' "${options[@]}" >"$stamp"
fi
[ "$configure_only" = 0 ] || exit 0
jobs=${HARBO_JOBS:-$(nproc)}
if [ $# -gt 0 ]; then
  cmake --build "$dir" --parallel "$jobs" --target "$@"
else
  cmake --build "$dir" --parallel "$jobs"
fi
