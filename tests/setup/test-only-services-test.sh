#!/usr/bin/env bash
# test-only-services-test.sh <script>: on a root file system of its own (DPKG_ROOT), the services of
# newly installed test-only packages are found enabled, then left disabled (their enable links, an
# alias among them, and their init script's start links), recorded, and the check passes; a
# package that was there before keeps its services as they were. A service the user enables again
# later stays enabled through a later set-up run, whose package leaves the record with it.
set -uo pipefail
script=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Two packages as dpkg and the packages' own scripts leave them: "harbo-probe-daemon" (its unit
# enabled for multi-user.target with a D-Bus alias, and an init script with start links), newly
# installed; "harbo-probe-kept" (enabled too), on the machine before.
mkdir -p "$root/var/lib/dpkg/info" "$root/lib/systemd/system" "$root/etc/init.d" \
  "$root/etc/systemd/system/multi-user.target.wants" "$root/etc/rc2.d" "$root/etc/rc3.d"
for unit in harbo-probe-daemon harbo-probe-kept; do
  printf '[Unit]\nDescription=probe\n[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=multi-user.target\n' \
    >"$root/lib/systemd/system/$unit.service"
  ln -s "/lib/systemd/system/$unit.service" "$root/etc/systemd/system/multi-user.target.wants/$unit.service"
done
ln -s /lib/systemd/system/harbo-probe-daemon.service "$root/etc/systemd/system/dbus-org.example.ProbeDaemon.service"
printf '#!/bin/sh\n### BEGIN INIT INFO\n# Provides: harbo-probe-daemon\n# Default-Start: 2 3 4 5\n# Default-Stop: 0 1 6\n### END INIT INFO\n' \
  >"$root/etc/init.d/harbo-probe-daemon"
chmod +x "$root/etc/init.d/harbo-probe-daemon"
ln -s ../init.d/harbo-probe-daemon "$root/etc/rc2.d/S01harbo-probe-daemon"
ln -s ../init.d/harbo-probe-daemon "$root/etc/rc3.d/S01harbo-probe-daemon"
printf '/.\n/lib/systemd/system/harbo-probe-daemon.service\n/etc/init.d/harbo-probe-daemon\n/usr/sbin/harbo-probe-daemon\n' \
  >"$root/var/lib/dpkg/info/harbo-probe-daemon:amd64.list"
printf '/.\n/lib/systemd/system/harbo-probe-kept.service\n' >"$root/var/lib/dpkg/info/harbo-probe-kept.list"

export DPKG_ROOT=$root
# As the set-up left it before the mend: recorded but enabled, the check fails and names them.
mkdir -p "$root/var/lib/harbo-install-deps"
echo harbo-probe-daemon >"$root/var/lib/harbo-install-deps/test-only-packages"
out=$("$script" check 2>&1) && fail "the check passed with the services enabled: $out"
for what in harbo-probe-daemon.service dbus-org.example.ProbeDaemon.service S01harbo-probe-daemon; do
  grep -q "$what" <<<"$out" || fail "the check does not name $what: $out"
done
rm "$root/var/lib/harbo-install-deps/test-only-packages"

# The set-up: the package it added (and one it did not: not installed) is recorded and disabled.
out=$("$script" disable harbo-probe-daemon harbo-probe-gone 2>&1) || fail "disable failed: $out"
grep -q "left disabled.*harbo-probe-daemon.service" <<<"$out" || fail "disable does not say what it disabled: $out"
[ -z "$(find "$root/etc/systemd/system" -lname '*harbo-probe-daemon*')" ] ||
  fail "links to the unit are left: $(find "$root/etc/systemd/system" -lname '*harbo-probe-daemon*')"
compgen -G "$root/etc/rc[2-5].d/S*harbo-probe-daemon" >/dev/null && fail "start links of the init script are left"
[ "$(cat "$root/var/lib/harbo-install-deps/test-only-packages")" = $'harbo-probe-daemon\nharbo-probe-gone' ] ||
  fail "the record: $(cat "$root/var/lib/harbo-install-deps/test-only-packages")"
[ -L "$root/etc/systemd/system/multi-user.target.wants/harbo-probe-kept.service" ] ||
  fail "the service of a package that was there before was disabled"
out=$("$script" check 2>&1) || fail "the check fails after the set-up: $out"
# Run again, nothing changes and nothing is said.
out=$("$script" disable 2>&1) || fail "a second disable failed: $out"
[ -z "$out" ] || fail "a second disable says: $out"

# The user enables the recorded package's services again (as the hint says), a while after the
# set-up; the unrecorded package "harbo-probe-gone" is still not installed.
touch -d "@$(($(date +%s) - 60))" "$root/var/lib/harbo-install-deps/test-only-packages"
ln -s /lib/systemd/system/harbo-probe-daemon.service "$root/etc/systemd/system/multi-user.target.wants/harbo-probe-daemon.service"
mv "$root/etc/rc2.d/K01harbo-probe-daemon" "$root/etc/rc2.d/S01harbo-probe-daemon"
out=$("$script" check 2>&1) || fail "the check fails on the services the user enabled: $out"
grep -q "harbo-probe-daemon: harbo-probe-daemon.service" <<<"$out" ||
  fail "the check does not name what the user enabled: $out"
# A later set-up run installs a new package: only that one is disabled; the user's stay enabled, and
# the packages the user enabled or that are gone leave the record.
printf '[Unit]\nDescription=probe\n[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=multi-user.target\n' \
  >"$root/lib/systemd/system/harbo-probe-new.service"
ln -s /lib/systemd/system/harbo-probe-new.service "$root/etc/systemd/system/multi-user.target.wants/harbo-probe-new.service"
printf '/.\n/lib/systemd/system/harbo-probe-new.service\n' >"$root/var/lib/dpkg/info/harbo-probe-new.list"
out=$("$script" disable harbo-probe-new 2>&1) || fail "the later disable failed: $out"
[ -L "$root/etc/systemd/system/multi-user.target.wants/harbo-probe-daemon.service" ] ||
  fail "the later set-up disabled again the unit the user enabled: $out"
[ -L "$root/etc/rc2.d/S01harbo-probe-daemon" ] || fail "the later set-up disabled again the init script the user enabled"
[ ! -e "$root/etc/systemd/system/multi-user.target.wants/harbo-probe-new.service" ] ||
  fail "the later set-up left its own package's unit enabled: $out"
grep -q "harbo-probe-daemon.service was enabled on this PC since the set-up; left enabled" <<<"$out" ||
  fail "the later disable does not say it left the user's unit enabled: $out"
[ "$(cat "$root/var/lib/harbo-install-deps/test-only-packages")" = harbo-probe-new ] ||
  fail "the record after the user's enable: $(cat "$root/var/lib/harbo-install-deps/test-only-packages")"
out=$("$script" check 2>&1) || fail "the check fails after the later set-up: $out"
[ "$failures" -eq 0 ] && echo "test-only-services: every case as expected"
exit $((failures > 0))
