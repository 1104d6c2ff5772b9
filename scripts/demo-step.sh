# shellcheck shell=bash
# demo-step.sh, sourced from the checkout's top by scripts/demo-run.sh and scripts/demo-programs.sh:
# defines `demo_step WHAT COMMAND...`, which runs one step of what the demo's scripts do before
# they start anything (a check, a judge, a registry call, the seed) within a bound. Each takes a
# second or so, a few on a busy machine. One that has not ended within HARBO_STEP_SECONDS (default
# 30) waits for what the machine does not give it in time (a lookup of its accounts or files that
# does not answer, or the processor of a machine far too busy): it is ended with every process under
# it and named in one line saying so, and the caller ends (exit 1) before it starts anything.
# demo_step returns the step's own status, 124 when its bound ran out.

demo_step_seconds=${HARBO_STEP_SECONDS:-30}
if ! [[ $demo_step_seconds =~ ^[0-9]+(\.[0-9]+)?$ ]] || [[ $demo_step_seconds =~ ^[0.]+$ ]]; then
  echo "run.sh: HARBO_STEP_SECONDS is not a number of seconds above 0: '$demo_step_seconds'" >&2
  exit 2
fi

demo_step() {
  local what=$1 status=0 step started=$SECONDS
  shift
  # timeout runs the step in a process group of its own, so that it ends all of it; a Ctrl-C at the
  # terminal does not reach that group, so the script hands it on and ends. (The step runs in the
  # background for that: the shell runs a trap while it waits for one, not while a command runs.)
  timeout --kill-after=5 "$demo_step_seconds" "$@" &
  step=$!
  trap 'kill -TERM "$step" 2>/dev/null; wait "$step"; exit 130' INT
  trap 'kill -TERM "$step" 2>/dev/null; wait "$step"; exit 143' TERM
  wait "$step" || status=$?
  trap - INT TERM
  # 137: it did not end on timeout's SIGTERM either, and timeout's SIGKILL ended it.
  if [ "$status" = 124 ] || { [ "$status" = 137 ] && [ $((SECONDS - started)) -ge "${demo_step_seconds%.*}" ]; }; then
    echo "run.sh: $what did not end within $demo_step_seconds s (HARBO_STEP_SECONDS), so it was ended and nothing" \
         "is started: the machine did not give it what it waited for in time (too busy, or a lookup of its" \
         "accounts or files that does not answer)" >&2
    return 124
  fi
  return "$status"
}
