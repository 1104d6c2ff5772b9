#!/usr/bin/env bash
# keep-host-tmp-test.sh <keep-host-tmp.sh>: a build under test in the host's /tmp or /var/tmp is still
# there after the test guest's boot has run its tmpfiles set-up (systemd-tmpfiles as
# systemd-tmpfiles-setup.service runs it), on a root of its own that holds this machine's own
# tmpfiles.d rules and an administrator's rules beside them: one that cleans /var/tmp, one that
# replaces Debian's tmp.conf, one that removes, replaces or changes the clone's own path, and a
# masked file, which stays masked. The rules on other paths still apply. First the same boot without
# the guest's rules, which empties /tmp: the fault the rules keep away.
set -uo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The host: this machine's vendor rules, an administrator's rules, and what the host has in its
# temporary folders (a clone with its build, the leftovers of an X server).
host=$work/host
mkdir -p "$host/usr/lib" "$host/etc/tmpfiles.d" "$host/tmp" "$host/var/tmp" "$host/run"
cp -R /usr/lib/tmpfiles.d "$host/usr/lib/"
# The accounts the rules name.
cp /etc/passwd /etc/group "$host/etc/"
chmod 1777 "$host/tmp" "$host/var/tmp"
printf '%s\n' 'D /var/tmp 1777 root root -' 'R /var/tmp/harbo-clone' 'L+ /tmp/harbo-clone/build/link - - - - /nowhere' \
  'Z /tmp/harbo-clone 0700 nobody nogroup -' 'F %T/harbo-clone/build/results.txt' 'd /run/harbo-probe 0755 root root -' \
  >"$host/etc/tmpfiles.d/cleanup.conf"
printf '%s\n' 'D /tmp 1777 root root 10d' >"$host/etc/tmpfiles.d/tmp.conf"
ln -s /dev/null "$host/etc/tmpfiles.d/x11.conf"
mkdir -p "$host/tmp/harbo-clone/build/link" "$host/var/tmp/harbo-clone" "$host/tmp/.X11-unix"
printf 'results\n' >"$host/tmp/harbo-clone/build/results.txt"
printf '#!/bin/sh\n' >"$host/tmp/harbo-clone/build/guest_roads"
chmod 0755 "$host/tmp/harbo-clone" "$host/tmp/harbo-clone/build/guest_roads"
cp "$host/tmp/harbo-clone/build/guest_roads" "$host/var/tmp/harbo-clone/guest_roads"
: >"$host/tmp/.X11-unix/X5"
: >"$host/tmp/.X5-lock"

# The guest's boot on a copy of the host's root (the RAM overlay), with or without the guest's rules.
boot() {
  local root=$1
  rm -rf "$root"
  cp -a "$host" "$root"
  if [ "$2" = kept ]; then
    sh "$script" "$host" "$root/etc/tmpfiles.d" || fail "keep-host-tmp.sh failed"
  fi
  systemd-tmpfiles --root="$root" --create --remove --boot --exclude-prefix=/dev >"$root.out" 2>&1
}

boot "$work/plain" plain
[ -e "$work/plain/tmp/harbo-clone/build/guest_roads" ] &&
  fail "without the guest's rules the boot kept /tmp: this fixture does not show the fault"

boot "$work/guest" kept
g=$work/guest
for kept in tmp/harbo-clone/build/guest_roads var/tmp/harbo-clone/guest_roads tmp/.X11-unix/X5 tmp/.X5-lock; do
  [ -f "$g/$kept" ] || fail "/$kept is gone after the guest's boot"
done
[ "$(cat "$g/tmp/harbo-clone/build/results.txt" 2>/dev/null)" = results ] || fail "results.txt was emptied"
[ -d "$g/tmp/harbo-clone/build/link" ] && [ ! -L "$g/tmp/harbo-clone/build/link" ] || fail "a folder of the clone was replaced"
[ "$(stat -c '%a %u' "$g/tmp/harbo-clone")" = "755 $(stat -c %u "$host/tmp/harbo-clone")" ] ||
  fail "the clone's folder was changed: $(stat -c '%a %U' "$g/tmp/harbo-clone")"
[ "$(stat -c %a "$g/tmp")" = 1777 ] || fail "/tmp is $(stat -c %a "$g/tmp")"
# Only the files with such rules are the guest's; a masked file stays masked.
[ -L "$g/etc/tmpfiles.d/x11.conf" ] || fail "the host's masked x11.conf was replaced"
[ "$(cat "$g/etc/tmpfiles.d/tmp.conf")" = "d /tmp 1777 root root 10d" ] ||
  fail "the administrator's tmp.conf: $(cat "$g/etc/tmpfiles.d/tmp.conf")"
grep -qx 'd /run/harbo-probe 0755 root root -' "$g/etc/tmpfiles.d/cleanup.conf" || fail "a rule on /run was left out"
[ -d "$g/run/harbo-probe" ] || fail "the rules on other paths did not apply"

if [ "$failures" -gt 0 ]; then
  echo "systemd-tmpfiles said:"
  cat "$g.out"
  echo "keep-host-tmp: $failures failure(s)"
  exit 1
fi
echo "keep-host-tmp: the guest's boot keeps the host's /tmp and /var/tmp"
