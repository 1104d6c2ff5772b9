# shellcheck shell=bash
# demo-programs.sh, sourced from the checkout's top by scripts/demo-run.sh and scripts/demo-seed.sh:
# the programs of the build they run (HARBO_BUILD_DIR, default build/normal) run with this
# account's rights, so each is judged before it runs or is copied for the service to run. One that
# an account other than this one and root could change or choose (its file, a folder or a link on
# its way, or anything running it loads) is refused in one line naming it and the account at
# fault, and the script ends (exit 1) before it starts anything. Sets `build` (the build's folder,
# absolute, its links kept so that they are judged) and `demo_tool` (harbo-demo), and defines
# `judge_programs FILE...`.
#
# One rule judges them all: harbo-judge (tools/harbo-judge), the platform's own, which the service
# judges the programs it runs by. harbo-judge cannot vouch for itself, and it is built to need no
# more than the shell can judge whole: it loads no library of the build and names no run path. So
# the shell judges harbo-judge first (scripts/shell-judge.sh, refusing whatever it does not read),
# and harbo-judge then judges harbo-demo and every other program before it runs.

. scripts/shell-judge.sh
build="$(realpath -ms -- "${HARBO_BUILD_DIR:-build/normal}")"
demo_tool="$build/tools/harbo-demo/harbo-demo"
demo_judge="$build/tools/harbo-judge/harbo-judge"

demo_refused=$(shell_judge_refused "$demo_judge")
if [ -n "$demo_refused" ]; then
  echo "run.sh: the program $demo_judge is not run: $demo_refused (only this account and root may change it and its" \
    "folders)" >&2
  exit 1
fi

# Refuses (exit 1, harbo-judge's line) the first of the files that this account should not run.
judge_programs() { shell_judge_run "$demo_judge" "$@" || exit 1; }
judge_programs "$demo_tool"
