#!/usr/bin/env bash
# install-deps.sh [--tests]: installs the Debian packages that are missing, in two steps.
# - Always: what the service needs to build and run (scripts/run.sh, docs/REAL-PC.md).
# - With --tests (scripts/test.sh): also what only the tests need: umockdev's emulated USB bus, an X
#   server and the pointer tools of the drag tests, the D-Bus mocks, clang for the sanitizer and
#   fuzzing flavour, and the QEMU test guest with Debian's kernel and the system daemons that run
#   inside it (BlueZ, NetworkManager, wpa_supplicant, firewalld). Those daemons never run on this
#   machine: no service starts during the install, and every service a newly installed test-only
#   package brings is left disabled (scripts/test-only-services.sh), so none starts at the next boot.
# Safe to run again: it only calls apt-get when something is missing. Runs as root (or through sudo
# when that exists).
set -euo pipefail
cd "$(dirname "$0")/.."
with_tests=0
case "${1:-}" in
  "") ;;
  --tests) with_tests=1 ;;
  *) echo "usage: install-deps.sh [--tests]" >&2; exit 2 ;;
esac

# What the service needs to build and run.
service_packages=(
  build-essential cmake ninja-build pkg-config
  # the install's run paths (cmake/Install.cmake)
  patchelf
  libpoco-dev libsqlite3-dev libssl-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
  # the build tree holds the test programs and the benchmarks beside the programs, so configuring
  # it needs their headers and libraries (nothing that runs by itself)
  libgtest-dev libgmock-dev libbenchmark-dev libumockdev-dev
  # raw MTP operations on USB phones; USB interface arrivals (udev's daemon tells them)
  libusb-1.0-0-dev libudev-dev udev
  # what a program judged before it runs loads (its interpreter, its run path's libraries), read
  # from its ELF file
  libelf-dev
  iproute2 procps
  # the README's command-line client of the command API and the demo's stand-in product client
  curl
  # dropwell, the drag-and-drop add-on: libcurl (OpenSSL flavour) for its HTTPS downloads;
  # the openssl tool for certificates; the system's trust store for the connection center's
  # certificate
  libcurl4-openssl-dev openssl ca-certificates
  # dropwell's drags on an X11 display (libxcb)
  libxcb1-dev
  # LinkGlance: Qt 5 Widgets (with Qt Test), the SVG plug-in for its pictures, the Wayland platform
  # plug-in for its window on a Wayland desktop, a font for its offscreen runs, and a CJK font for
  # its texts, which are Chinese (without one every label and button is a row of empty boxes)
  qtbase5-dev libqt5svg5 qtwayland5 fonts-dejavu-core fonts-wqy-microhei
  # the system services (BlueZ, NetworkManager, wpa_supplicant, logind) over D-Bus
  libsdbus-c++-dev
  # the addresses of the Wi-Fi Direct group on a real PC (a program the service runs; no service)
  dnsmasq-base
)
# What only the tests need. A package added for a test goes here (and only here).
test_packages=(
  # the tests that run libusb and libudev against phones on an emulated USB bus (its preload
  # library)
  umockdev
  # dropwell's tests on an X11 display: an X server of their own, the pointer through XTEST, GTK 3
  # drop targets in Python, and a real desktop file manager (Thunar, on a session bus of the
  # test's own) as a drop target
  xvfb xdotool python3-gi gir1.2-gtk-3.0 thunar
  # LinkGlance's window on an X server that takes only the session's cookie (xwininfo finds it)
  x11-utils
  # the mocks of the system services on a private bus
  dbus-daemon python3-dbusmock
  # systemd's own check of the service unit -Service writes (systemd-analyze verify, which needs
  # no systemd running)
  systemd
  # Debian's check of the package this build makes (its programs built hardened among it)
  lintian
  # the sanitizer flavour and fuzzing: clang and its libFuzzer and sanitizer runtimes, and LLVM's
  # linker, much quicker than the GNU one over the large sanitized test programs
  clang libclang-rt-14-dev lld
  # the roads on the real system daemons (tests/guest): Debian's kernel under QEMU with virtual
  # radios, its initramfs (busybox, cpio), the daemons that run only inside that guest (BlueZ and
  # btvirt, NetworkManager, wpa_supplicant, firewalld with nftables), the radio tools, and the
  # phones' D-Bus bindings with their main loop
  qemu-system-x86 linux-image-amd64 busybox-static cpio
  bluez bluez-test-tools network-manager wpasupplicant iw rfkill firewalld
  python3-dbus
  # the guest under systemd as PID 1 (systemd is named above): the real logind's PAM module, the
  # user's bus, a Wayland desktop (weston's headless back end with Xwayland) and the X tools of
  # the X11 desktop's cookie and of its windows
  libpam-systemd dbus-user-session weston xwayland xauth x11-utils
)
# Daemons these packages bring that must never run on this machine (only inside the test guest;
# firewalld here would rewrite this machine's own firewall). polkitd comes with firewalld.
guest_daemons=(bluetoothd NetworkManager wpa_supplicant dnsmasq firewalld polkitd)

# dropwell's Node module is built against the Node-API headers of the machine's Node.js package
# (/usr/include/node; Debian's libnode-dev where Node.js is Debian's own) and node-addon-api.
node_addon_api_dirs=(/usr/share/nodejs/node-addon-api /usr/local/share/nodejs/node-addon-api)
command -v node >/dev/null 2>&1 || service_packages+=(nodejs)
[ -f /usr/include/node/node_api.h ] || service_packages+=(libnode-dev)

have_node_addon_api() {
  local d
  for d in "${node_addon_api_dirs[@]}"; do [ -f "$d/napi.h" ] && return 0; done
  return 1
}

missing_of() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
  return 0
}
mapfile -t service_missing < <(missing_of "${service_packages[@]}")
test_missing=()
[ "$with_tests" = 0 ] || mapfile -t test_missing < <(missing_of "${test_packages[@]}")
missing=("${service_missing[@]}" "${test_missing[@]}")
[ ${#missing[@]} -eq 0 ] && have_node_addon_api && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then as_root=(sudo); else
    echo "install-deps: missing packages (${missing[*]}) or node-addon-api, and not root" >&2; exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
# The daemon packages start their services when installed, unless the machine's policy-rc.d says
# no: during the install one that refuses every start is in place (a machine's own is kept).
running_daemons() {
  local d
  for d in "${guest_daemons[@]}"; do pgrep -x "$d" >/dev/null 2>&1 && echo "$d"; done
  return 0
}
daemons_before=$(running_daemons)
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ${#missing[@]} -gt 0 ] && [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# install-deps: no service starts while packages are installed\nexit 101\n' |
    "${as_root[@]}" tee "$policy" >/dev/null
  "${as_root[@]}" chmod 0755 "$policy"
  own_policy=1
  trap '"${as_root[@]}" rm -f "$policy"' EXIT
fi
if [ ${#service_missing[@]} -gt 0 ]; then
  echo "install-deps: installing what the service needs: ${service_missing[*]}"
  "${as_root[@]}" apt-get install -y -q --no-install-recommends "${service_missing[@]}"
fi
if [ ${#test_missing[@]} -gt 0 ]; then
  # Every package this step adds (the ones named and what they pull in) is the tests' alone.
  installed_packages() { dpkg-query -W -f='${db:Status-Status} ${Package}\n' | awk '$1 == "installed" { print $2 }' | sort; }
  before=$(installed_packages)
  echo "install-deps: installing what only the tests need: ${test_missing[*]}"
  # What an install that stopped half-way placed is left disabled all the same.
  status=0
  "${as_root[@]}" apt-get install -y -q --no-install-recommends "${test_missing[@]}" || status=$?
  mapfile -t added < <(comm -13 <(echo "$before") <(installed_packages))
  "${as_root[@]}" scripts/test-only-services.sh disable "${added[@]}"
  [ "$status" -eq 0 ] || exit "$status"
fi
if [ "$own_policy" = 1 ]; then
  "${as_root[@]}" rm -f "$policy"
  trap - EXIT
fi
[ "$with_tests" = 0 ] || "${as_root[@]}" scripts/test-only-services.sh check
daemons_after=$(running_daemons)
if [ "$daemons_after" != "$daemons_before" ]; then
  echo "install-deps: the install started system daemons on this machine:" $daemons_after >&2
  echo "install-deps: they belong inside the test guest only; stop them (by their pid)" >&2
  exit 1
fi
if ! have_node_addon_api; then
  if "${as_root[@]}" apt-get install -y -q --no-install-recommends node-addon-api; then
    :
  else
    # Debian's node-addon-api depends on Debian's own Node.js; beside a Node.js package from
    # elsewhere its headers (all it has) are unpacked from the same Debian package into /usr/local.
    echo "install-deps: node-addon-api unpacked from its Debian package into /usr/local/share/nodejs"
    work=$(mktemp -d)
    (cd "$work" && apt-get download node-addon-api && dpkg-deb -x node-addon-api_*.deb root)
    "${as_root[@]}" mkdir -p /usr/local/share/nodejs
    "${as_root[@]}" rm -rf /usr/local/share/nodejs/node-addon-api
    "${as_root[@]}" cp -r "$work/root/usr/share/nodejs/node-addon-api" /usr/local/share/nodejs/
    rm -rf "$work"
  fi
fi
have_node_addon_api || { echo "install-deps: node-addon-api is missing" >&2; exit 1; }
