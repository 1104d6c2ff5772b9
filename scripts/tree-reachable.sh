#!/usr/bin/env bash
# tree-reachable.sh [<checkout>]: run as root, the tests start programs and scripts of the checkout
# and of its build as other accounts (a desktop user, uid 65534), which must be able to enter its
# folders and read its files. Names, in one line on standard error, the first folder on the
# checkout's path that another account cannot enter, or a file of it that it cannot read, and ends
# with 2; ends with 0 when they can (or when not run as root: then those tests do not run).
set -uo pipefail
top=$(realpath "${1:-$(dirname "$0")/..}")
probe_file=tests/guest/desktop-session.sh
[ "$(id -u)" = 0 ] && command -v setpriv >/dev/null || exit 0
as_other() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@" 2>/dev/null; }
probe=$top/$probe_file
as_other test -r "$probe" && exit 0
# The first folder on the way to the file, inside the checkout too, that it cannot enter; else the
# file itself.
blocked=$probe
at=
IFS=/ read -r -a names <<<"${probe#/}"
unset 'names[-1]'
for name in "${names[@]}"; do
  at=$at/$name
  if ! as_other test -x "$at"; then blocked=$at; break; fi
done
echo "test.sh: the tests run this checkout's programs and scripts as other accounts, which cannot" \
  "reach $blocked (mode $(stat -c %a "$blocked"), owner $(stat -c %U "$blocked")): clone into a folder" \
  "other accounts may enter, with files they may read" >&2
exit 2
