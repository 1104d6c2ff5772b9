#!/usr/bin/env bash
# Installs what is missing, builds harboService and runs it in the console on a state folder
# (HARBO_STATE_DIR, default ~/.local/state/harbo). A first run seeds the emulated registry with
# the PC suite's data and install folders under the state folder; every run installs the product
# client (a stand-in program and the real LinkGlance). A first run also seeds a demo world with a
# phone on each road (BLE, classic Bluetooth, the LAN on 127.0.0.3, USB); after start the script prints
# the curl commands that drive them. Stop it with Ctrl-C.
# LAN discovery stays off this machine's real network adapters unless the caller names them in
# HARBO_ADAPTERS (for example HARBO_ADAPTERS=eth0).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh normal harboService harbo-reg LinkGlance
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

# The product client: a stand-in kapo.exe that notes how it was started and reports the phone it
# was handed as connected, and the real LinkGlance as its prompt.
kapo="$HARBO_STATE_DIR/kapo-install"
demo="$HARBO_STATE_DIR/demo"
mkdir -p "$kapo" "$demo"
cp build/normal/prompt-window/LinkGlance "$kapo/LinkGlance.exe.new"
mv -f "$kapo/LinkGlance.exe.new" "$kapo/LinkGlance.exe"
cat >"$kapo/kapo.exe.new" <<'SH'
#!/bin/sh
# Stand-in for the product client: notes its command line and tells the service that the phone
# it was handed is connected ("reportNFCConnectResult" 0 with the hand-off's sequence number).
log="$HARBO_STATE_DIR/demo/kapo.log"
echo "$(date '+%F %T') kapo.exe $*" >>"$log"
seq=0
for a in "$@"; do case "$a" in --seq=*) seq="${a#--seq=}" ;; esac; done
case "$seq" in *[!0-9]* | "") seq=0 ;; esac
body="{\"event\":\"reportNFCConnectResult\",\"args\":[0,$seq]}"
curl -s --max-time 10 --data-binary "${#body}#$body" "http://127.0.0.1:${HARBO_PORT_COMMAND:-9197}/" >>"$log" 2>&1
echo >>"$log"
SH
chmod 0755 "$kapo/kapo.exe.new"
mv -f "$kapo/kapo.exe.new" "$kapo/kapo.exe"
"$reg" add 'HKLM\SOFTWARE\kapo' /v InstPath /t REG_SZ /d "$kapo" /reg:32 /f >/dev/null

# The PC suite's side of the USB road: its program runs (a stand-in under its name, ended with
# the service) and its USB prompt is a stand-in that notes how it was started; the user's answer
# is the "UsbAgree" / "UsbRefuse" curl line printed below.
mkdir -p "$install/LinkGlance"
cp /bin/sleep "$install/tarnbox.exe.new"
mv -f "$install/tarnbox.exe.new" "$install/tarnbox.exe"
cat >"$install/LinkGlance/LinkGlance.exe.new" <<'SH'
#!/bin/sh
# Stand-in for the PC suite's USB prompt: notes its command line (mode, model, code, ..., type).
echo "$(date '+%F %T') LinkGlance.exe $*" >>"$HARBO_STATE_DIR/demo/usb-prompt.log"
SH
chmod 0755 "$install/LinkGlance/LinkGlance.exe.new"
mv -f "$install/LinkGlance/LinkGlance.exe.new" "$install/LinkGlance/LinkGlance.exe"
(
  "$install/tarnbox.exe" infinity &
  suite=$!
  while kill -0 $$ 2>/dev/null; do sleep 2; done
  kill "$suite" 2>/dev/null
) </dev/null >/dev/null 2>&1 &

# The consent prompt: LinkGlance's window on a display; without one it runs offscreen and answers
# from its list of allowed devices, where the demo's classic phone (device key C1A5) stands.
user="${HARBO_USER:-$(id -un)}"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM=offscreen
  allow="$HARBO_STATE_DIR/users/$user/AppData/Roaming/LinkGlance"
  mkdir -p "$allow"
  grep -qx $'C1A5\r' "$allow/allow_devices" 2>/dev/null || printf 'C1A5\r\n' >>"$allow/allow_devices"
  prompt="automatic: LinkGlance runs offscreen and allows the demo phone listed in $allow/allow_devices"
else
  prompt="LinkGlance's window on your display"
fi

# The simulated PC's hardware (Bluetooth adapter and its network adapter, Wi-Fi Direct adapter,
# WLAN interface, firewall, the hotspot's internet connection, an Ethernet adapter at 127.0.0.2)
# and the demo's phones: seeded once, then the run's own to edit (delete it to seed it again).
world="$HARBO_STATE_DIR/sim-world.json"
if [ -z "${HARBO_SIM_WORLD:-}" ]; then
  if [ ! -f "$world" ]; then
    cat >"$world" <<JSON
{
  "bluetooth": {"address": "02:48:42:00:00:01", "radio": "on", "lmpVersion": 10},
  "adapters": [
    {"name": "{sim-bluetooth-pan}", "description": "Bluetooth Device (Personal Area Network)",
     "type": "ethernet", "mac": "02:48:42:00:00:01", "up": false},
    {"name": "{sim-wifi-direct}", "description": "Microsoft Wi-Fi Direct Virtual Adapter",
     "type": "wifi", "mac": "02:48:42:00:00:02", "up": false},
    {"name": "{sim-ethernet}", "description": "Simulated Ethernet Adapter",
     "type": "ethernet", "mac": "02:48:42:00:00:03", "ipv4": ["127.0.0.2/8"]}
  ],
  "wlan": {"radio": true, "interfaces": [
    {"guid": "{5a0e3f4c-0000-4000-8000-000000000001}", "description": "Simulated Wi-Fi Adapter"}]},
  "firewall": {"currentProfile": "private"},
  "hotspot": {"internet": true},
  "phoneReport": "$demo/phones.jsonl",
  "phones": [
    {"name": "Demo Phone (BLE)",
     "ble": {"address": "A1:B2:C3:D4:E5:F6", "advertisement": "04010211223344556644656d6f2050686f6e65",
             "everyMs": 1000, "ip": "192.168.137.20"}},
    {"name": "Demo Phone (Bluetooth)",
     "classic": {"address": "C1:A5:51:C0:00:01", "opensAfterMs": 5000, "appsource": 3,
                 "ip": "192.168.137.30"}},
    {"name": "Demo Tablet (LAN)",
     "lan": {"address": "127.0.0.3", "everyMs": 2000,
             "advert": {"deviceId": "demo-tablet-lan-1", "deviceType": "pad"}}},
    {"name": "Demo Phone (USB)",
     "usb": {"pluggedInAfterMs": 20000, "deviceName": "1-2",
             "deviceInfo": {"model": "DEMO-0001", "serialNumber": "DEMO0001"}}}
  ]
}
JSON
  fi
  export HARBO_SIM_WORLD="$world"
fi

logdir="$("$reg" query 'HKLM\SOFTWARE\tarnbox' /v AppData /reg:32 | sed -n 's/^ *AppData *REG_SZ *//p')/tarnbox/log/conn_service_log"
port="${HARBO_PORT_COMMAND:-9197}"
echo "state folder: $HARBO_STATE_DIR"
echo "logs:         $logdir"
echo "sim world:    $HARBO_SIM_WORLD"
echo "adapters:     $HARBO_ADAPTERS"
echo "prompt:       $prompt"
cat <<EOF

The demo's phones (README.md, "The demo"). In another terminal:
  # BLE: the phones heard nearby ("Demo Phone (BLE)" is listed as "Demo Phone", id 112233445566),
  # then connect it over the hotspot
  curl -s --data-binary '{"cmd":"startScan","args":[],"app":"kapo"}' http://127.0.0.1:$port/; echo
  curl -s --data-binary '{"cmd":"queryAll","args":[],"app":"kapo"}' http://127.0.0.1:$port/; echo
  curl -s --data-binary '{"cmd":"connect","args":["112233445566"],"app":"kapo"}' http://127.0.0.1:$port/; echo
  # LAN: the phones found on the LAN ("Demo Tablet (LAN)" is listed under id 64656d6f), then connect it
  curl -s --data-binary '{"event":"SSDPQueryAll"}' http://127.0.0.1:$port/; echo
  curl -s --data-binary '{"event":"connectSSDP","args":["127.0.0.3"]}' http://127.0.0.1:$port/; echo
  # Classic Bluetooth: "Demo Phone (Bluetooth)" opens the PC's service by itself 5 s after start
  cat "$demo/kapo.log"        # the stand-in product client: its command line and its report
  cat "$demo/phones.jsonl"    # what each phone received from the PC
  grep -a 'QtAgree' "$logdir"/ConnService_*.log
  # USB: "Demo Phone (USB)" plugs in 20 s after start; the PC suite's prompt (a stand-in) asks the
  # user and waits 20 s for the answer (UsbAgree, or UsbRefuse)
  cat "$demo/usb-prompt.log"  # the prompt's command line: 0 DEMO-0001 386525 "" 0 phone
  curl -s --data-binary '{"event":"UsbAgree","args":[]}' http://127.0.0.1:$port/; echo
  # later, without a prompt: the fast connection to the one phone plugged in
  curl -s --data-binary '{"event":"usbFastConnect","args":[]}' http://127.0.0.1:$port/; echo
  grep -a 'usb fast connect' "$logdir"/ConnService_*.log

EOF
exec build/normal/service/harboService
