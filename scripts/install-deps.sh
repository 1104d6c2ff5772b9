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
  # LinkGlance: Qt 5 Widgets (with Qt Test), the SVG plug-in for its pictures, a font for the
  # offscreen tests
  qtbase5-dev libqt5svg5 fonts-dejavu-core
  # the system services (BlueZ, NetworkManager, wpa_supplicant, logind) over D-Bus, and their
  # mocks on a private bus for the tests
  libsdbus-c++-dev dbus-daemon python3-dbusmock
  # fuzzing: clang and its libFuzzer and sanitizer runtimes
  clang libclang-rt-14-dev
)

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
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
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
