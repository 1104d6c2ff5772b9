#!/usr/bin/env bash
# Installs what is missing (scripts/install-deps.sh --tests: the service's packages and the tests'),
# builds the normal flavour and the sanitizer flavour (AddressSanitizer +
# UndefinedBehaviorSanitizer, whose tree also holds the libFuzzer targets), then runs every test
# program of both beside the guest's roads, and last every fuzz target from its corpus
# (scripts/fuzz.sh). Each test program runs whole, shuffled, split into a few processes at most
# (HARBO_CTEST_MODE=program, cmake/HarboTargets.cmake); a failing program's output (the seed of its
# order and every failed test) is shown, and every skipped test in a table with its reason.
# HARBO_REQUIRE_ALL_TESTS=1 (as .ci/run sets) makes a skip for want of root, the QEMU guest,
# umockdev, an X server or the D-Bus mocks a failure. HARBO_TSAN=1 also builds and runs the
# ThreadSanitizer flavour. HARBO_JOBS caps the parallel jobs (default: the cores). The end shows the
# wall and CPU time of every phase.
set -euo pipefail
cd "$(dirname "$0")/.."
export HARBO_JOBS=${HARBO_JOBS:-$(nproc)}
export HARBO_CTEST_MODE=${HARBO_CTEST_MODE:-program}
jobs=$HARBO_JOBS

# ---- phase times: wall from the clock, CPU as user + system time of the finished child processes
# (bash's `times`), so a slow phase shows in every log ----
phase_names=()
phase_walls=()
phase_cpus=()
times_file=$(mktemp)
children_cpu() {
  # The second line of `times` (run by this shell itself, not in a subshell): user and system time
  # of every child process waited for, their own children included.
  times >"$times_file"
  awk 'NR == 2 {
    t = 0
    for (i = 1; i <= 2; i++) { split($i, p, /m|s/); t += p[1] * 60 + p[2] }
    printf "%.1f", t }' "$times_file"
}
phase() {
  local name=$1
  shift
  echo "=== $name"
  local wall0 cpu0 cpu1 status=0
  wall0=$(date +%s.%N)
  children_cpu >"$times_file.cpu"
  cpu0=$(cat "$times_file.cpu")
  "$@" || status=$?
  children_cpu >"$times_file.cpu"
  cpu1=$(cat "$times_file.cpu")
  phase_names+=("$name")
  phase_walls+=("$(awk -v a="$wall0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }')")
  phase_cpus+=("$(awk -v a="$cpu0" -v b="$cpu1" 'BEGIN { printf "%.0f", b - a }')")
  return "$status"
}
report() {
  local status=${1:-$?}
  rm -f "$times_file" "$times_file.cpu"
  [ ${#phase_names[@]} -gt 0 ] || exit "$status"
  echo "=== phase times ($jobs jobs, $(nproc) cores)"
  printf '%-22s %9s %9s\n' phase "wall s" "CPU s"
  local i wall=0 cpu=0
  for i in "${!phase_names[@]}"; do
    printf '%-22s %9s %9s\n' "${phase_names[$i]}" "${phase_walls[$i]}" "${phase_cpus[$i]}"
    wall=$((wall + phase_walls[i]))
    cpu=$((cpu + phase_cpus[i]))
  done
  printf '%-22s %9s %9s   (m:ss: %d:%02d wall, %d:%02d CPU)\n' total "$wall" "$cpu" \
    $((wall / 60)) $((wall % 60)) $((cpu / 60)) $((cpu % 60))
  exit "$status"
}
trap report EXIT

# run_tests <flavour> [<test dir> [<ctest options>...]]: the flavour's tests (those of the test dir,
# a folder of its tree: the whole tree by default) with at most $parallel at once.
parallel=$jobs
run_tests() {
  local flavour=$1 dir=${2:-build/$1}
  shift $(($# < 2 ? $# : 2))
  case "$flavour" in
    asan)
      export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
      export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
      ;;
    tsan) export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ;;
  esac
  # The long programs start first (their COST, cmake/HarboTargets.cmake), so none of them is left
  # running alone at the end. Every skipped test is noted with its reason (cmake/run-test-program.sh)
  # and shown in a table after the flavour's run.
  local report="$dir/Testing/skipped-tests.tsv" status=0
  mkdir -p "$dir/Testing"
  : >"$report"
  HARBO_SKIP_REPORT="$PWD/$report" ctest --test-dir "$dir" --output-on-failure --parallel "$parallel" "$@" ||
    status=$?
  show_skips "$flavour" "$report"
  [ "$status" = 0 ] || show_failures "$flavour" "$dir"
  return "$status"
}

# What failed, gathered at the end: a long run's output is often read only from its tail, and the
# failing programs' own output is long. Each failed case with its messages, bounded.
show_failures() {
  local log="${2:-build/$1}/Testing/Temporary/LastTest.log"
  [ -f "$log" ] || return 0
  echo "=== $1: what failed (whole output in $log)"
  grep -E -A 8 ': Failure$|^\[  FAILED  \] [A-Za-z_0-9/.]+ \(|ERROR: AddressSanitizer|ERROR: ThreadSanitizer|runtime error:' "$log" |
    head -n 160 || true
}

# The table of a flavour's skipped tests: program (or shard), test, reason. A program whose tests
# all skipped reads "Skipped" in CTest's summary too; with HARBO_REQUIRE_ALL_TESTS=1 (.ci/run) a
# skip for want of root, the QEMU guest, umockdev, an X server or the D-Bus mocks fails instead.
skipped_total=0
show_skips() {
  local flavour=$1 report=$2 n
  n=$(wc -l <"$report")
  [ "$n" -gt 0 ] || return 0
  skipped_total=$((skipped_total + n))
  echo "=== $flavour: $n tests skipped"
  printf '%-34s %-64s %s\n' program test reason
  sort "$report" | awk -F '\t' '{ printf "%-34s %-64s %s\n", $1, $2, $3 }'
}

# The guest's roads (by far the longest test: the daemons run in an emulated machine) run in the
# background in a CTest run of their own folder, their output in build/guest-roads.log, shown when
# they are waited for. The service's own bounded waits hold in the guest too (a Wi-Fi Direct group
# has 5 s to come up), and under emulation they are met only while the emulator gets the processor
# when it asks: so the roads start once both flavours are built, and beside them run the tests,
# which mostly wait on their own children and stand-ins, and last the fuzzing at the lowest
# priority. A compiler beside them, even at the lowest priority, slowed the emulated daemons past
# those waits on a two-core machine. The tests beside them, shared evenly, held an emulated group
# past its 5 s there too: so the roads' session runs at a higher priority than the tests (nice -5,
# and the same for the session where the kernel shares the processor between sessions first,
# autogroup), which still get the processor whenever the emulator leaves it. Only root may raise a
# priority; elsewhere the roads run as before. (The folder's other tests, quick ones, run with the
# normal flavour's.)
guest_roads=
guest_dir=build/normal/tests/guest
guest_log=build/guest-roads.log
start_guest_roads() {
  [ -f "$guest_dir/CTestTestfile.cmake" ] || return 0
  # A session of its own, so that a stop ends the test program and its emulator at once.
  setsid bash -c "$(declare -f run_tests show_skips show_failures)"'
    renice -n -5 -p $$ >/dev/null 2>&1; { echo -5 >/proc/self/autogroup; } 2>/dev/null
    parallel=1 skipped_total=0; run_tests "$@"' guest-roads normal "$guest_dir" -R '^guest_roads$' \
    >"$guest_log" 2>&1 </dev/null &
  guest_roads=$!
}
finish_guest_roads() {
  [ -n "$guest_roads" ] || return 0
  local status=0
  wait "$guest_roads" || status=$?
  guest_roads=
  cat "$guest_log"
  skipped_total=$((skipped_total + $(cat "$guest_dir/Testing/skipped-tests.tsv" 2>/dev/null | wc -l)))
  return "$status"
}
stop_guest_roads() {
  [ -n "$guest_roads" ] || return 0
  kill -- "-$guest_roads" 2>/dev/null || true
  wait "$guest_roads" 2>/dev/null || true
  echo "test.sh: the guest's roads were stopped unfinished; their output so far is in $guest_log" >&2
}
# The fuzzing runs at the lowest CPU priority, so that the emulator beside it gets the processor
# whenever it asks. Where the kernel groups processes by session (autogroup), it shares the
# processor between the groups first and by nice only within each: a session of its own at nice 19
# would take as much as the roads' whole session. So the session is given the lowest priority too.
# Its output goes to build/fuzz.log, shown when it is waited for.
fuzz_pid=
fuzz_log=build/fuzz.log
start_fuzzing() {
  # A session of its own, so that a stop ends every fuzzer at once.
  setsid nice -n 19 bash -c '{ echo 19 >/proc/self/autogroup; } 2>/dev/null; exec "$@"' niced \
    scripts/fuzz.sh "$1" >"$fuzz_log" 2>&1 </dev/null &
  fuzz_pid=$!
}
finish_fuzzing() {
  local status=0
  wait "$fuzz_pid" || status=$?
  fuzz_pid=
  cat "$fuzz_log"
  return "$status"
}
stop_fuzzing() {
  [ -n "$fuzz_pid" ] || return 0
  kill -- "-$fuzz_pid" 2>/dev/null || true
  wait "$fuzz_pid" 2>/dev/null || true
}
trap 'rc=$?; stop_fuzzing; stop_guest_roads; report "$rc"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Run as root, the tests start programs and scripts of this checkout and of its build as other
# accounts: the build's files are made readable to them (a umask that hides them is kept for
# writing only), and a checkout they cannot reach is named at once rather than after the build,
# when a third of the roads would fail on it.
umask "$(printf '%03o' $(( 8#$(umask) & 8#022 )))"
scripts/tree-reachable.sh

phase install scripts/install-deps.sh --tests
# Both flavours are built first, each with every core: nothing that the tests run waits on a
# compiler, and the roads below run beside tests only.
phase "normal: configure" scripts/build.sh normal --configure-only
phase "normal: build" scripts/build.sh normal
phase "asan: configure" scripts/build.sh asan --configure-only
phase "asan: build" scripts/build.sh asan
start_guest_roads
# The tests mostly wait: beside the roads they run as many programs at once as the jobs.
tests_status=0
phase "normal: tests" run_tests normal build/normal -E '^guest_roads$' || tests_status=$?
# A failure of the normal flavour ends the command once the roads have been waited for and shown:
# their results are wanted too, and the sanitizer flavour would only repeat what failed.
[ "$tests_status" != 0 ] || phase "asan: tests" run_tests asan || tests_status=$?
# Fuzzing: every libFuzzer target of the asan tree for a bounded time (HARBO_FUZZ_SECONDS,
# default 20; 0 skips), HARBO_JOBS at once, at the lowest priority beside what is left of the
# roads. Each target runs for its time whatever share of a core it gets.
fuzz_seconds=${HARBO_FUZZ_SECONDS:-20}
[ "$tests_status" != 0 ] || [ "$fuzz_seconds" = 0 ] || start_fuzzing "$fuzz_seconds"
phase "normal: the guest's roads (rest)" finish_guest_roads || tests_status=1
[ "$tests_status" = 0 ] || exit "$tests_status"
if [ -n "$fuzz_pid" ]; then
  phase "fuzz: ${fuzz_seconds} s per target" finish_fuzzing
fi
if [ "${HARBO_TSAN:-0}" = 1 ]; then
  phase "tsan: configure" scripts/build.sh tsan --configure-only
  phase "tsan: build" scripts/build.sh tsan
  phase "tsan: tests" run_tests tsan
fi
if [ "$skipped_total" -gt 0 ]; then
  echo "=== every test that ran passed; $skipped_total skipped (see the tables above)"
else
  echo "=== all tests passed"
fi
