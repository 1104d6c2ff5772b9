#!/usr/bin/env bash
# build.sh <flavour> [targets...]: configures and builds one flavour under build/<flavour>.
# Flavours: normal (RelWithDebInfo), asan (AddressSanitizer + UndefinedBehaviorSanitizer), tsan (ThreadSanitizer),
# fuzz (clang++, libFuzzer targets with AddressSanitizer + UndefinedBehaviorSanitizer; builds only
# the fuzz targets unless targets are named).
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-normal}
shift || true
extra=()
case "$flavour" in
  normal) sanitize="" ;;
  # The benchmarks measure the normal build; the sanitizer flavours only need what the tests run.
  asan) sanitize=address; extra=(-DHARBO_BUILD_BENCH=OFF) ;;
  tsan) sanitize=thread; extra=(-DHARBO_BUILD_BENCH=OFF) ;;
  fuzz)
    sanitize=address
    extra=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DHARBO_FUZZ=ON -DHARBO_BUILD_BENCH=OFF)
    [ $# -gt 0 ] || set -- harbo_fuzz_targets
    ;;
  *) echo "build.sh: unknown flavour '$flavour' (normal, asan, tsan, fuzz)" >&2; exit 2 ;;
esac
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
dir=build/$flavour
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHARBO_SANITIZE="$sanitize" "${extra[@]}"
elif [ ${#extra[@]} -gt 0 ]; then
  cmake -S . -B "$dir" "${extra[@]}" >/dev/null
fi
jobs=${HARBO_JOBS:-$(nproc)}
if [ $# -gt 0 ]; then
  cmake --build "$dir" --parallel "$jobs" --target "$@"
else
  cmake --build "$dir" --parallel "$jobs"
fi
