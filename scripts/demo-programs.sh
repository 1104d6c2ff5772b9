# shellcheck shell=bash
# demo-programs.sh, sourced from the checkout's top by scripts/demo-run.sh and scripts/demo-seed.sh:
# the programs of the build they run (HARBO_BUILD_DIR, default build/normal) run with this
# account's rights, so each is judged before it runs or is copied for the service to run. One that
# an account other than this one and root could change or choose (its file, a folder or a link on
# its way, or anything running it loads) is refused in one line naming it and the account at
# fault, and the script ends (exit 1) before it starts anything. The sourcing script names the
# programs it runs besides harbo-demo in `demo_judged` (paths below the build), all judged at once.
# Sets `build` (the build's folder, absolute, its links kept so that they are judged) and
# `demo_tool` (harbo-demo), and defines `judge_programs FILE...` and `demo_reg ARGUMENTS...`
# (and `demo_step`, scripts/demo-step.sh).
#
# One rule judges them all: harbo-judge (tools/harbo-judge), the platform's own, which the service
# judges the programs it runs by. harbo-judge cannot vouch for itself, and it is built to need no
# more than the shell can judge whole: it loads no library of the build and names no run path. So
# the shell judges harbo-judge first (scripts/shell-judge.sh, refusing whatever it does not read),
# and harbo-judge then judges harbo-demo and every other program before it runs.

build="$(realpath -ms -- "${HARBO_BUILD_DIR:-build/normal}")"
demo_tool="$build/tools/harbo-demo/harbo-demo"
demo_judge="$build/tools/harbo-judge/harbo-judge"

# Each step runs bounded (scripts/demo-step.sh).
. scripts/demo-step.sh

# The shell's judge of harbo-judge, in a shell of its own so that it is bounded as a step is.
demo_judged_status=0
# shellcheck disable=SC2016  # "$1" is that shell's
demo_refused=$(demo_step "the shell's judge of $demo_judge (scripts/shell-judge.sh)" \
                 bash -c '. scripts/shell-judge.sh && shell_judge_refused "$1"' shell-judge "$demo_judge") ||
  demo_judged_status=$?
[ "$demo_judged_status" != 124 ] || exit 1
if [ -n "$demo_refused" ]; then
  echo "run.sh: the program $demo_judge is not run: $demo_refused (only this account and root may change it and its" \
    "folders)" >&2
  exit 1
fi
if [ "$demo_judged_status" != 0 ]; then
  echo "run.sh: the shell's judge of $demo_judge failed (exit status $demo_judged_status), so it is not run" >&2
  exit 1
fi

# Refuses (exit 1, harbo-judge's line) the first of the files that this account should not run.
judge_programs() {
  # shellcheck disable=SC2016  # "$@" is that shell's
  demo_step "harbo-judge's judgement of $*" \
    bash -c '. scripts/shell-judge.sh && shell_judge_run "$@"' shell-judge "$demo_judge" "$@" || exit 1
}
demo_judged_paths=()
# shellcheck disable=SC2154  # demo_judged is the sourcing script's
for demo_program in ${demo_judged[@]+"${demo_judged[@]}"}; do demo_judged_paths+=("$build/$demo_program"); done
judge_programs "$demo_tool" "${demo_judged_paths[@]}"

# The build's harbo-reg (judged above by the script that runs it), as a step.
demo_reg() { demo_step "harbo-reg $1 ${2:-}" "$build/tools/harbo-reg/harbo-reg" "$@"; }
