#!/usr/bin/env bash
# bare-skips-test.sh <source tree> [<build tree>]: no test skips with a bare GTEST_SKIP. A skip for
# want of what the test machine gives goes through HARBO_SKIP_NEEDING, which fails it under
# HARBO_REQUIRE_ALL_TESTS=1, and a test that is not the run's to run skips through
# HARBO_SKIP_NOT_HERE; GTEST_SKIP stands only in platform/testing/RequiredSkip.h, which defines
# both. Each bare one is named as file:line. The scan is first shown a small tree of its own, so a
# scan that finds nothing proves nothing only when it cannot find anything.
set -uo pipefail
tree=$1
build=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# scan <tree> [<folder to leave out>]: file:line of every GTEST_SKIP in C and C++ sources outside
# RequiredSkip.h, past what a line comment holds; build trees (theirs hold GoogleTest's own
# sources), Git's folder and Node's packages left out.
scan() {
  local root=$1 leave=${2:-}
  (
    cd "$root" || exit 2
    find . \( -name .git -o -name node_modules -o -name _deps -o -path ./build \
      ${leave:+-o -path "./$leave"} \) -prune -o -type f \
      \( -name '*.cpp' -o -name '*.cc' -o -name '*.cxx' -o -name '*.c' -o -name '*.h' -o -name '*.hpp' \) \
      ! -path ./platform/testing/RequiredSkip.h -print0 |
      xargs -0 -r grep -n -H -F GTEST_SKIP -- |
      while IFS= read -r hit; do
        local place=${hit%%:*} rest=${hit#*:}
        local line=${rest%%:*} text=${rest#*:}
        case ${text%%//*} in *GTEST_SKIP*) echo "${place#./}:$line" ;; esac
      done | sort
  )
}

failures=0
# The scan on a tree of its own: a bare skip in a test and in a header, the two forms that are not
# bare, a mention in a comment, and the file that defines them.
mkdir -p "$work/t/a/tests" "$work/t/platform/testing" "$work/t/build/_deps"
printf '%s\n' 'TEST(A, B) {' '    // never a bare GTEST_SKIP() here' \
  '    if (x) HARBO_SKIP_NEEDING("root", "why");' '    if (y) GTEST_SKIP() << "bare";' '}' >"$work/t/a/tests/ATest.cpp"
printf '%s\n' '#define SKIP_IT GTEST_SKIP()' >"$work/t/a/tests/Support.h"
printf '%s\n' 'if (z) HARBO_SKIP_NOT_HERE("elsewhere");' >"$work/t/a/tests/Other.cpp"
printf '%s\n' '#define HARBO_SKIP_NOT_HERE(r) GTEST_SKIP() << r' >"$work/t/platform/testing/RequiredSkip.h"
printf '%s\n' 'GTEST_SKIP();' >"$work/t/build/_deps/gtest.h"
want=$'a/tests/ATest.cpp:4\na/tests/Support.h:1'
got=$(scan "$work/t")
if [ "$got" != "$want" ]; then
  echo "FAIL the scan of its own tree found:"; echo "$got"; echo "wanted:"; echo "$want"
  failures=$((failures + 1))
fi

# The tree's own sources, its build tree left out where it lies inside.
leave=
case $build in "$tree"/*) leave=${build#"$tree"/} ;; esac
bare=$(scan "$tree" "$leave")
if [ -n "$bare" ]; then
  echo "FAIL a test skips with a bare GTEST_SKIP (use HARBO_SKIP_NEEDING for a skip for want of"
  echo "something, HARBO_SKIP_NOT_HERE for a test this run is not meant to run; platform/testing/RequiredSkip.h):"
  echo "$bare" | sed 's/^/  /'
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] && echo "bare-skips: no bare GTEST_SKIP in the tree's sources"
exit $((failures > 0))
