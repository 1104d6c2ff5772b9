#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Safe to run again: it only calls
# apt-get when something is missing. Runs as root (or through sudo when that exists).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libpoco-dev libsqlite3-dev libssl-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 procps
  # the connection-center tests make their TLS certificates with the openssl tool; the system's
  # trust store for the connection center's certificate
  openssl ca-certificates
  # LinkGlance: Qt 5 Widgets (with Qt Test), the SVG plug-in for its pictures, a font for the
  # offscreen tests
  qtbase5-dev libqt5svg5 fonts-dejavu-core
  # fuzzing: clang and its libFuzzer and sanitizer runtimes
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then as_root=(sudo); else
    echo "install-deps: missing packages (${missing[*]}) and not root" >&2; exit 1
  fi
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
