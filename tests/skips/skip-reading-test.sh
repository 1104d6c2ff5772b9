#!/usr/bin/env bash
# skip-reading-test.sh <ctest> <probe tree>: a program whose tests all skip reads as skipped, not
# passed; one with some skipped passes; a failure is never taken for a skip; under
# HARBO_REQUIRE_ALL_TESTS=1 any skip for want of root, QEMU, umockdev, an X server or the D-Bus
# mocks fails the run, one of a test not meant for the run (HARBO_SKIP_NOT_HERE) does not; every
# skipped test reaches HARBO_SKIP_REPORT with its reason.
set -uo pipefail
ctest=$1
tree=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# case <probe mode> <require all: 0|1> <ctest exit: 0|nonzero> <summary status> <skip lines>
case_() {
  local mode=$1 require=$2 want_exit=$3 want_status=$4 want_skips=$5 status lines
  local report="$work/report-$mode-$require"
  : >"$report"
  local switch=()
  [ "$require" = 1 ] && switch=(HARBO_REQUIRE_ALL_TESTS=1)
  env -u HARBO_REQUIRE_ALL_TESTS SKIP_PROBE="$mode" HARBO_SKIP_REPORT="$report" "${switch[@]}" \
    "$ctest" --test-dir "$tree" --output-on-failure >"$work/out" 2>&1
  status=$?
  lines=$(wc -l <"$report")
  local what="SKIP_PROBE=$mode HARBO_REQUIRE_ALL_TESTS=$require"
  if { [ "$want_exit" = 0 ] && [ "$status" -ne 0 ]; } || { [ "$want_exit" != 0 ] && [ "$status" -eq 0 ]; }; then
    echo "FAIL $what: ctest exited $status, wanted $want_exit"; failures=$((failures + 1))
  fi
  if ! grep -Eq "skip_probe \.+[* ]+${want_status}" "$work/out"; then
    echo "FAIL $what: the summary does not read $want_status"; failures=$((failures + 1))
  fi
  if [ "$lines" -ne "$want_skips" ]; then
    echo "FAIL $what: $lines skipped tests reported, wanted $want_skips"; failures=$((failures + 1))
  fi
  local reason=$'^skip_probe\tSkipProbe.WantsRoot\tneeds root: the probe was told to skip$'
  # Under the switch only a test not meant for the run still skips.
  { [ "$mode" = elsewhere ] || [ "$require" = 1 ]; } && reason=$'^skip_probe\tSkipProbe.NotMeantHere\tnot here: the probe was told it is elsewhere$'
  if [ "$want_skips" -gt 0 ] && ! grep -q "$reason" "$report"; then
    echo "FAIL $what: the report lacks the test and its reason"; failures=$((failures + 1))
  fi
  if [ "$failures" -gt 0 ]; then cat "$work/out" "$report"; fi
}

case_ none 0 0 Passed 0
case_ none 1 0 Passed 0
case_ some 0 0 Passed 1
case_ all 0 0 Skipped 3
case_ fail 0 nonzero Failed 1
# Under the switch a skip is a failure, whether some tests or all of them would have skipped.
case_ some 1 nonzero Failed 0
case_ all 1 nonzero Failed 1
# A test that is not the run's to run skips, with the switch too.
case_ elsewhere 0 0 Passed 1
case_ elsewhere 1 0 Passed 1
[ "$failures" -eq 0 ] && echo "skip-reading: every case as expected"
exit $((failures > 0))
