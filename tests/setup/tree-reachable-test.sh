#!/usr/bin/env bash
# tree-reachable-test.sh <script>: a checkout that other accounts can enter and read passes; one
# below a folder of mode 0700, one whose files only its owner may read (cloned under umask 077), one
# below a folder whose name holds a blank, and one with a closed folder of its own are named in one
# line and end with 2. Not run as root, the tests that start programs as other accounts do not run,
# and every checkout passes.
set -uo pipefail
script=$1
base=$(mktemp -d)
trap 'rm -rf "$base"' EXIT
chmod 0755 "$base"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A checkout in <folder>: the one file the check reads, readable by all unless mode says otherwise.
checkout() {
  mkdir -p "$1/tests/guest"
  echo 'exit 0' >"$1/tests/guest/desktop-session.sh"
  chmod "${2:-0644}" "$1/tests/guest/desktop-session.sh"
}
checkout "$base/open/harbo"
checkout "$base/closed/harbo"
checkout "$base/open/private-files/harbo" 0600
checkout "$base/with blank/harbo"
checkout "$base/open/closed-inside/harbo"
chmod 0755 "$base/open" "$base/open/harbo" "$base/open/private-files" "$base/with blank" "$base/closed/harbo" \
  "$base/open/closed-inside" "$base/open/closed-inside/harbo"
chmod 0700 "$base/closed" "$base/with blank/harbo" "$base/open/closed-inside/harbo/tests"

# expect <checkout> <status> [<what the line names>]
expect() {
  local err status
  err=$("$script" "$1" 2>&1 >/dev/null)
  status=$?
  [ "$status" = "$2" ] || fail "$1: ended with $status, not $2 ($err)"
  if [ -n "${3:-}" ]; then
    [ "$(printf '%s\n' "$err" | wc -l)" = 1 ] || fail "$1: not one line: $err"
    case "$err" in *"reach $3 ("*) ;; *) fail "$1: does not name $3: $err" ;; esac
  else
    [ -z "$err" ] || fail "$1: said $err"
  fi
}

if [ "$(id -u)" = 0 ]; then
  expect "$base/open/harbo" 0
  expect "$base/closed/harbo" 2 "$base/closed"
  expect "$base/open/private-files/harbo" 2 "$base/open/private-files/harbo/tests/guest/desktop-session.sh"
  expect "$base/with blank/harbo" 2 "$base/with blank/harbo"
  expect "$base/open/closed-inside/harbo" 2 "$base/open/closed-inside/harbo/tests"
else
  for tree in open closed open/private-files "with blank" open/closed-inside; do expect "$base/$tree/harbo" 0; done
fi
[ "$failures" = 0 ] && echo "tree-reachable: all cases passed"
exit $((failures > 0))
