#!/usr/bin/env bash
# fuzz.sh [seconds] [target...]: builds the libFuzzer targets (the asan tree, build/asan) and runs
# each target (default: all of them) for the given time (default 20 s), HARBO_JOBS at once.
# Each run starts from a copy of its seed corpus (fuzz/corpus/<target>/), so the committed corpus
# does not grow. A crash, leak, time-out or failed check leaves the input under
# build/asan/findings/<target>/ and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
# libFuzzer reads 0 as "no limit".
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "fuzz.sh: seconds must be a positive number (got '$seconds')" >&2; exit 2; }
# Ninja reports compile errors on standard output: keep it in a log and show it when the build fails.
mkdir -p build
if ! scripts/build.sh fuzz >build/fuzz-build.log 2>&1; then
  grep -E 'error|FAILED' build/fuzz-build.log | head -n 50 >&2 || true
  echo "fuzz.sh: the fuzz build failed; whole output in build/fuzz-build.log" >&2
  exit 1
fi
bin=build/asan/fuzz
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  # Programs only: the build keeps folders beside them too (those of the shared precompiled headers).
  for f in "$bin"/fuzz_*; do [ -f "$f" ] && [ -x "$f" ] && targets+=("${f##*/fuzz_}"); done
fi
jobs=${HARBO_JOBS:-$(nproc)}
# The targets that read files rewrite one on every input: in memory that costs no disk flush.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
work=$(mktemp -d "${TMPDIR:-/tmp}/harbo-fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT

run_one() {
  local t=$1 corpus=$work/$1/corpus findings=build/asan/findings/$1
  mkdir -p "$corpus" "$findings"
  [ -d "fuzz/corpus/$t" ] && cp -r "fuzz/corpus/$t/." "$corpus/"
  local dict=()
  [ -f "fuzz/dict/$t.dict" ] && dict=(-dict="fuzz/dict/$t.dict")
  # The target's own options: libFuzzer's "[libfuzzer]" section of "name = value" lines.
  local opts=()
  if [ -f "fuzz/options/$t.options" ]; then
    while IFS= read -r line; do
      [[ "$line" =~ ^[[:space:]]*([a-z_]+)[[:space:]]*=[[:space:]]*([^[:space:]]+) ]] && opts+=("-${BASH_REMATCH[1]}=${BASH_REMATCH[2]}")
    done <"fuzz/options/$t.options"
  fi
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$bin/fuzz_$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$findings/" "${dict[@]}" "${opts[@]}" "$corpus" >"$work/$t.log" 2>&1
}

failed=()
running=0
declare -A pids
for t in "${targets[@]}"; do
  [ -f "$bin/fuzz_$t" ] && [ -x "$bin/fuzz_$t" ] || { echo "fuzz.sh: no target '$t' in $bin" >&2; exit 2; }
  run_one "$t" &
  pids[$t]=$!
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
done
for t in "${targets[@]}"; do
  if wait "${pids[$t]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log")
    cov=$(grep -o 'cov: [0-9]*' "$work/$t.log" | tail -1)
    printf '%-20s ok   %10s runs in %ss, %s\n' "$t" "${runs:-?}" "$seconds" "${cov:-cov: ?}"
  else
    failed+=("$t")
    printf '%-20s FAILED (input kept under build/asan/findings/%s/)\n' "$t" "$t"
    grep -v 'NEW_FUNC\|^#[0-9]' "$work/$t.log" | tail -60
  fi
done
[ ${#failed[@]} -eq 0 ] || { echo "fuzz.sh: failed: ${failed[*]}" >&2; exit 1; }
