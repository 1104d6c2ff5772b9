#!/usr/bin/env bash
# Installs what is missing, builds harboService and runs it in the console on a state folder
# (HARBO_STATE_DIR, default ~/.local/state/harbo). A first run seeds the emulated registry with
# the PC suite's data and install folders under the state folder. Stop it with Ctrl-C.
# LAN discovery stays off this machine's real network adapters unless the caller names them in
# HARBO_ADAPTERS (for example HARBO_ADAPTERS=eth0).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh normal harboService harbo-reg
if [ -z "${HARBO_STATE_DIR:-}" ]; then
  export HARBO_STATE_DIR="${XDG_STATE_HOME:-$HOME/.local/state}/harbo"
fi
mkdir -p "$HARBO_STATE_DIR"
export HARBO_ADAPTERS="${HARBO_ADAPTERS-none}"
reg=build/normal/tools/harbo-reg/harbo-reg
appdata="$HARBO_STATE_DIR/tarnbox-data"
if ! "$reg" query 'HKLM\SOFTWARE\tarnbox' /v AppData /reg:32 >/dev/null 2>&1; then
  mkdir -p "$appdata"
  "$reg" add 'HKLM\SOFTWARE\tarnbox' /v AppData /t REG_SZ /d "$appdata" /reg:32 /f >/dev/null
fi
# The PC suite counts as installed (its programs are not there): the service then runs LAN discovery.
install="$HARBO_STATE_DIR/tarnbox-install"
if ! "$reg" query 'HKLM\SOFTWARE\tarnbox' /v InstPath /reg:32 >/dev/null 2>&1; then
  mkdir -p "$install"
  "$reg" add 'HKLM\SOFTWARE\tarnbox' /v InstPath /t REG_SZ /d "$install" /reg:32 /f >/dev/null
fi
# The emulated machine's own keys: the service's AppID (without "LocalService" it runs in the
# console) and the TCP/IP parameters it tunes.
"$reg" add 'HKCR\AppID\{5811d225-c215-4015-8f23-ac64d9a518a6}' /f >/dev/null
"$reg" add 'HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters' /f >/dev/null
# The simulated PC's hardware (Bluetooth adapter and its network adapter, Wi-Fi Direct adapter,
# WLAN interface, firewall): seeded once, then the run's own to edit.
world="$HARBO_STATE_DIR/sim-world.json"
if [ -z "${HARBO_SIM_WORLD:-}" ]; then
  if [ ! -f "$world" ]; then
    cat >"$world" <<'JSON'
{
  "bluetooth": {"address": "02:48:42:00:00:01", "radio": "on", "lmpVersion": 10},
  "adapters": [
    {"name": "{sim-bluetooth-pan}", "description": "Bluetooth Device (Personal Area Network)",
     "type": "ethernet", "mac": "02:48:42:00:00:01", "up": false},
    {"name": "{sim-wifi-direct}", "description": "Microsoft Wi-Fi Direct Virtual Adapter",
     "type": "wifi", "mac": "02:48:42:00:00:02", "up": false}
  ],
  "wlan": {"radio": true, "interfaces": [
    {"guid": "{5a0e3f4c-0000-4000-8000-000000000001}", "description": "Simulated Wi-Fi Adapter"}]},
  "firewall": {"currentProfile": "private"}
}
JSON
  fi
  export HARBO_SIM_WORLD="$world"
fi
logdir="$("$reg" query 'HKLM\SOFTWARE\tarnbox' /v AppData /reg:32 | sed -n 's/^ *AppData *REG_SZ *//p')/tarnbox/log/conn_service_log"
echo "state folder: $HARBO_STATE_DIR"
echo "logs:         $logdir"
echo "sim world:    $HARBO_SIM_WORLD"
echo "adapters:     $HARBO_ADAPTERS"
exec build/normal/service/harboService
