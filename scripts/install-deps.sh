#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Safe to run again: it only calls
# apt-get when something is missing. Runs as root (or through sudo when that exists).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libpoco-dev libsqlite3-dev libssl-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # raw MTP operations on USB phones; USB interface arrivals
  libusb-1.0-0-dev libudev-dev
  # the tests that run libusb and libudev against phones on an emulated USB bus (its preload
  # library and the testbed's library)
  umockdev libumockdev-dev
  iproute2 procps
  # the README's command-line client of the command API and the demo's stand-in product client
  curl
  # dropwell, the drag-and-drop add-on: libcurl (OpenSSL flavour) for its HTTPS downloads;
  # the openssl tool for the certificates the add-on's and the connection-center tests make; the
  # system's trust store for the connection center's certificate
  libcurl4-openssl-dev openssl ca-certificates
  # dropwell's drags on an X11 display (libxcb), and its tests there: an X server of their own,
  # the pointer through XTEST, GTK 3 drop targets in Python, and a real desktop file manager
  # (Thunar, on a session bus of the test's own) as a drop target; test-only, never the add-on's
  libxcb1-dev xvfb xdotool python3-gi gir1.2-gtk-3.0 thunar
  # LinkGlance: Qt 5 Widgets (with Qt Test), the SVG plug-in for its pictures, a font for the
  # offscreen tests
  qtbase5-dev libqt5svg5 fonts-dejavu-core
  # the system services (BlueZ, NetworkManager, wpa_supplicant, logind) over D-Bus, and their
  # mocks on a private bus for the tests
  libsdbus-c++-dev dbus-daemon python3-dbusmock
  # fuzzing: clang and its libFuzzer and sanitizer runtimes
  clang libclang-rt-14-dev
  # the roads on the real system daemons (tests/guest): Debian's kernel under QEMU with virtual
  # radios, its initramfs (busybox, cpio), the daemons that run only inside that guest (BlueZ and
  # btvirt, NetworkManager, wpa_supplicant, dnsmasq, udev, firewalld with nftables), the radio
  # tools, and the phones' D-Bus bindings with their main loop
  qemu-system-x86 linux-image-amd64 busybox-static cpio udev
  bluez bluez-test-tools network-manager wpasupplicant dnsmasq-base iw rfkill firewalld
  python3-dbus python3-gi
)
# Daemons these packages bring that must never run on this machine (only inside the test guest;
# firewalld here would rewrite this machine's own firewall). polkitd comes with firewalld.
guest_daemons=(bluetoothd NetworkManager wpa_supplicant dnsmasq firewalld polkitd)

# dropwell's Node module is built against the Node-API headers of the machine's Node.js package
# (/usr/include/node; Debian's libnode-dev where Node.js is Debian's own) and node-addon-api.
node_addon_api_dirs=(/usr/share/nodejs/node-addon-api /usr/local/share/nodejs/node-addon-api)
command -v node >/dev/null 2>&1 || packages+=(nodejs)
[ -f /usr/include/node/node_api.h ] || packages+=(libnode-dev)

have_node_addon_api() {
  local d
  for d in "${node_addon_api_dirs[@]}"; do [ -f "$d/napi.h" ] && return 0; done
  return 1
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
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
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if [ "$own_policy" = 1 ]; then
  "${as_root[@]}" rm -f "$policy"
  trap - EXIT
fi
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
