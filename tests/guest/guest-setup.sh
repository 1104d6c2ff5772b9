#!/bin/sh
# The test guest's service under systemd (systemd/harbo-guest.service; systemd has mounted the
# kernel's file systems and runs udev, the journal, the system bus and logind): the machine the
# roads run on. It brings up what a desktop PC with Bluetooth and Wi-Fi has (virtual radios, BlueZ,
# wpa_supplicant, NetworkManager with an internet connection to share), puts the phone's radio in a
# network namespace of its own (so the phone reaches the PC over the air, not over the guest's
# loopback), runs the run's job and powers the guest off. Everything the host should see goes to
# the run's folder, /mnt/harbo-out: the daemons' logs (logs/, copied there once the job ends), the
# job's output and its exit status (status), written last.
# The guest has no network device: nothing it does leaves it.

out=/mnt/harbo-out
logs=$out/logs
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH

say() { echo "harbo-guest: $*"; }
power_off() {
  sync
  echo o >/proc/sysrq-trigger
  sleep 60
}
# Tries at most $1 times, a quarter of a second apart, for the command that follows to succeed.
wait_for() {
  tries=$1
  shift
  while ! "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.25
  done
}
# The daemons' logs are written in the guest's memory and copied into the run's folder at the end:
# every line written through the shared folder is a round trip to the host for the emulated
# machine, and the daemons' debug lines made their own work (a Wi-Fi interface's set-up, an access
# point's start) seconds slower on a busy host. A guest the host has to kill keeps them.
share=/run/harbo-out-share
logs_in_memory() {
  mkdir -p "$share" &&
    mount --bind "$out" "$share" &&
    mount -t tmpfs -o mode=755 tmpfs "$logs" ||
    say "the logs are written through the shared folder"
}
save_logs() {
  mountpoint -q "$logs" && mountpoint -q "$share" || return 0
  cp -R "$logs/." "$share/logs/" || say "the logs could not all be saved"
}
fail() {
  say "set-up failed: $*"
  nmcli device >"$logs/nm-devices.txt" 2>&1
  save_logs
  echo "setup: $*" >"$out/setup-failed"
  power_off
}

main() {
  # /tmp and /var/tmp stay the host's as the RAM overlay shows them (what the guest writes there
  # stays in the guest; the guest's boot neither empties them nor mounts over them:
  # systemd/keep-host-tmp.sh, systemd/masked): the build under test may be in either, and the job
  # runs its programs by their host paths.
  # The host's /var/lib/NetworkManager, /var/lib/bluetooth and /etc/NetworkManager as seen through
  # the share hold the host's state, if any: the guest starts from none.
  for d in /var/lib/NetworkManager /var/lib/bluetooth /etc/NetworkManager/system-connections /var/lib/dhcp; do
    mkdir -p "$d"
    mount -t tmpfs -o mode=700 tmpfs "$d"
  done
  # The X servers' sockets are the guest's own: one of the host's there leads to no server the
  # guest can reach, and weston, whose Xwayland takes the first display without a lock file, ends
  # (a segmentation fault) when it cannot replace the host's socket of that display.
  mkdir -p /tmp/.X11-unix
  mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
  mkdir -p "$logs" /run/netns /run/wpa_supplicant
  logs_in_memory
  # A program of the job's that the guest does not see would only fail once the daemons are up,
  # as the job's "not found": the run ends here, naming it.
  while IFS= read -r need; do
    [ -z "$need" ] || [ -e "$need" ] ||
      fail "the guest does not see $need, which the job runs from the host's file system"
  done <"$out/job-needs"
  hostname harbo-guest
  # The desktop's user (an account of the guest only: the RAM overlay keeps it there); logind makes
  # its runtime folder when it logs on.
  id dana >/dev/null 2>&1 || useradd -m -u 1500 -s /bin/sh dana || fail "the desktop user"
  # The PAM service the guest's display manager (session.py) opens the user's sessions with:
  # pam_systemd registers each with logind, as a display manager's stack does.
  printf '%s\n' 'auth required pam_permit.so' 'account required pam_permit.so' 'session required pam_unix.so' \
    'session required pam_systemd.so' >/etc/pam.d/harbo-guest-session
  ip link set lo up
  . "$out/job.env"

  say "up after $(cut -d' ' -f1 /proc/uptime) s"
  # udev (systemd's, started before this) sees the radios as they come: NetworkManager manages only
  # devices udev has seen.

  # The radios: wlan0 (the PC's) and wlan1 (the phone's) on one simulated air; hci0 (the PC's),
  # hci1 (the classic phones') and hci2 (the BLE phone's) from btvirt on hci_vhci.
  modprobe mac80211_hwsim radios="${HARBO_GUEST_RADIOS:-2}" || fail "mac80211_hwsim"
  modprobe hci_vhci || fail "hci_vhci"
  modprobe dummy || fail "dummy"
  wait_for 100 test -e /sys/class/net/wlan1 || fail "no wlan1"
  udevadm settle --timeout=60 || say "udev did not settle"

  # The phone's radio in a namespace of its own; its wpa_supplicant runs there, unseen by the PC's.
  ip netns add phone || fail "netns"
  phy=$(cat /sys/class/net/wlan1/phy80211/name)
  iw phy "$phy" set netns name phone || fail "iw phy set netns"
  ip netns exec phone ip link set lo up
  # The laptop roads' home access point (home-ap.sh), on the third radio.
  . "$out/home-ap.sh" && home_ap_up || fail "the home access point"

  wait_for 100 test -S /run/dbus/system_bus_socket || fail "system bus"

  # The controllers (three dual-mode ones: the PC's, the classic phones', the BLE phone's: BlueZ's
  # Connect dials a phone it has met over BR/EDR over BR/EDR, so the BLE phone's controller is one
  # the PC meets over LE only: never discoverable, never dialled over BR/EDR), then BlueZ as Debian's unit starts it,
  # with debug logs.
  btvirt -l3 >"$logs/btvirt.log" 2>&1 &
  echo $! >/run/btvirt.pid
  wait_for 100 test -e /sys/class/bluetooth/hci2 || fail "no hci2"
  # The kernel's own debug lines, when asked for (dynamic debug specs separated by ";", such as
  # "file hci_core.h +pf;file hci_event.c +pf": a finding's evidence; large). rfcomm is loaded
  # first so that its lines can be chosen too.
  if [ -n "${HARBO_GUEST_KERNEL_DEBUG:-}" ]; then
    modprobe rfcomm
    mount -t debugfs none /sys/kernel/debug 2>/dev/null
    cat /dev/kmsg >"$logs/kmsg.log" 2>&1 &
    echo "$HARBO_GUEST_KERNEL_DEBUG" | tr ';' '\n' | while read -r spec; do
      [ -z "$spec" ] || echo "$spec" >/sys/kernel/debug/dynamic_debug/control || say "no kernel debug for: $spec"
    done
  fi
  /usr/libexec/bluetooth/bluetoothd -n -d >"$logs/bluetoothd.log" 2>&1 &
  echo $! >/run/bluetoothd.pid
  if command -v btmon >/dev/null 2>&1; then
    btmon -T >"$logs/btmon.log" 2>&1 &
  fi

  # What passes on the system bus, when asked for (a finding's evidence; large).
  if [ -n "${HARBO_GUEST_DBUS_MONITOR:-}" ]; then
    dbus-monitor --system $HARBO_GUEST_DBUS_MONITOR >"$logs/dbus-monitor.log" 2>&1 &
  fi

  # NetworkManager keeps the PC's radio address while it scans. A new random scanning address
  # (every five minutes) restarts its quick series of scans of an idle Wi-Fi (3, 4, 6 ... s apart),
  # and each scan takes the simulated radio off the channel of a Wi-Fi Direct group on it for
  # seconds under emulation: a phone joining the group then met a deaf group owner for the
  # service's whole wait for its address.
  mkdir -p /etc/NetworkManager/conf.d
  printf '[device]\nwifi.scan-rand-mac-address=no\n' >/etc/NetworkManager/conf.d/90-harbo-guest.conf ||
    fail "NetworkManager's configuration"
  # wpa_supplicant as the system's D-Bus service, then NetworkManager (debug logs).
  wpa_supplicant -u -dd -t -O /run/wpa_supplicant >"$logs/wpa_supplicant.log" 2>&1 &
  NetworkManager --debug --log-level="${HARBO_GUEST_NM_LOG:-DEBUG}" >"$logs/NetworkManager.log" 2>&1 &
  wait_for 240 nmcli -t general status || fail "NetworkManager does not answer"
  say "NetworkManager up after $(cut -d' ' -f1 /proc/uptime) s"
  # The internet connection NetworkManager shares: a dummy interface (NetworkManager makes it) with
  # a default route.
  nmcli connection add type dummy ifname inet0 con-name "Wired internet" \
    ipv4.method manual ipv4.addresses 192.0.2.2/24 ipv4.gateway 192.0.2.1 ipv6.method disabled \
    >"$logs/nmcli.log" 2>&1 || fail "the internet profile"
  nmcli --wait 60 connection up "Wired internet" >>"$logs/nmcli.log" 2>&1 ||
    fail "the internet connection is not up"
  say "internet up after $(cut -d' ' -f1 /proc/uptime) s"
  nmcli device set wlan0 managed yes >>"$logs/nmcli.log" 2>&1
  wait_for 120 sh -c 'nmcli -t -f DEVICE,STATE device | grep -qx "wlan0:disconnected"' ||
    fail "wlan0 is not managed"
  # Every controller under BlueZ (btvirt's second one has been seen to stay uninitialised when
  # both start at once: started again then).
  if ! wait_for 120 sh -c 'for h in hci0 hci1 hci2; do hciconfig $h | grep -q "UP RUNNING" || exit 1; done'; then
    say "a controller did not come up: btvirt started again"
    kill "$(cat /run/btvirt.pid)"
    sleep 1
    btvirt -l3 >>"$logs/btvirt.log" 2>&1 &
    echo $! >/run/btvirt.pid
    wait_for 120 sh -c 'for h in hci0 hci1 hci2; do hciconfig $h | grep -q "UP RUNNING" || exit 1; done' ||
      fail "the controllers are not up"
  fi
  wait_for 120 sh -c 'busctl --system tree org.bluez 2>/dev/null | grep -q /org/bluez/hci2' ||
    fail "BlueZ does not manage the controllers"
  say "daemons up after $(cut -d' ' -f1 /proc/uptime) s"

  # The job: its output and status into the run's folder.
  cd "$out" || fail "run folder"
  sh "$out/job.sh" >"$out/job.out" 2>&1
  status=$?
  say "job ended with $status after $(cut -d' ' -f1 /proc/uptime) s"
  nmcli -t device >"$logs/nm-devices.txt" 2>&1
  journalctl -b --no-pager -o short-monotonic >"$logs/journal.txt" 2>&1
  save_logs
  echo "$status" >"$out/status.new"
  mv "$out/status.new" "$out/status"
}

main &
wait
power_off
