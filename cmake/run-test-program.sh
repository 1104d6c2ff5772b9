#!/usr/bin/env bash
# run-test-program.sh <name> <program> [arguments...]: how CTest runs a GoogleTest program whole
# (cmake/HarboTargets.cmake, harbo_add_test_program). The program runs with its output passed
# through; then GoogleTest's own summary is read:
# - the program failed: its exit status stands (its skipped tests are reported all the same);
# - it passed, but every test it ran was skipped: exit 77, which the test's SKIP_RETURN_CODE makes
#   CTest count as skipped ("Not Run", "Skipped") instead of passed, after a line with the reason;
# - some tests passed and some were skipped: it passed, and the skipped ones are named.
# Every skipped test goes to the file HARBO_SKIP_REPORT names (when set) as one line
# "<name><TAB><test><TAB><reason>": scripts/test.sh shows them in a table at the end.
set -uo pipefail
readonly kSkipped=77
name=$1
shift
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$@" 2>&1 | tee "$out"
status=${PIPESTATUS[0]}

# The skipped tests, each with the first line of its reason: GoogleTest prints
#   [ RUN      ] Suite.Test / <file>:<line>: Skipped / <reason> ... / [  SKIPPED ] Suite.Test (N ms)
# and the summary "[  PASSED  ] N tests." and "[  SKIPPED ] N tests, listed below:".
skips=$(awk '
  /^\[ RUN      \] / { reason = ""; inskip = 0; next }
  /: Skipped$/ { inskip = 1; next }
  inskip && reason == "" && $0 != "" && $0 !~ /^\[/ { reason = $0; next }
  /^\[  SKIPPED \] [^ ]+ \([0-9]+ ms\)$/ {
    test = $4
    if (reason == "") reason = "(no reason given)"
    printf "%s\t%s\n", test, reason
    reason = ""; inskip = 0
  }' "$out")
passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\.$/\1/p' "$out" | tail -n 1)
[ -n "$skips" ] || exit "$status"
count=$(printf '%s\n' "$skips" | wc -l)
if [ -n "${HARBO_SKIP_REPORT:-}" ]; then
  printf '%s\n' "$skips" | sed "s/^/$name\t/" >>"$HARBO_SKIP_REPORT"
fi
[ "$status" -eq 0 ] || exit "$status"
if [ "${passed:-0}" -eq 0 ]; then
  echo "run-test-program: $name: every test skipped ($count): $(printf '%s\n' "$skips" | head -n 1 | cut -f 2)"
  exit "$kSkipped"
fi
echo "run-test-program: $name: $count of its tests skipped:"
printf '%s\n' "$skips" | sed 's/^/  /'
exit 0
