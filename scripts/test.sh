#!/usr/bin/env bash
# Installs what is missing, builds the normal and the sanitizer flavours and runs every test in both,
# then runs every fuzz target briefly (scripts/fuzz.sh).
# HARBO_TSAN=1 also builds and runs the ThreadSanitizer flavour.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=${HARBO_JOBS:-$(nproc)}
flavours=(normal asan)
[ "${HARBO_TSAN:-0}" = 1 ] && flavours+=(tsan)
for flavour in "${flavours[@]}"; do
  echo "=== $flavour: build"
  scripts/build.sh "$flavour"
  echo "=== $flavour: test"
  case "$flavour" in
    asan) export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ;;
    tsan) export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ;;
  esac
  ctest --test-dir "build/$flavour" --output-on-failure --parallel "$jobs" --timeout 300
done
# Fuzzing: every libFuzzer target for a bounded time (HARBO_FUZZ_SECONDS, default 20; 0 skips).
fuzz_seconds=${HARBO_FUZZ_SECONDS:-20}
if [ "$fuzz_seconds" != 0 ]; then
  echo "=== fuzz: build, run every target for ${fuzz_seconds} s"
  scripts/fuzz.sh "$fuzz_seconds"
fi
echo "=== all tests passed"
