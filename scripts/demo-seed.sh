#!/usr/bin/env bash
# Prepares the demo in the state folder HARBO_STATE_DIR for a run of harboService, as scripts/run.sh
# starts it (the end-to-end test of the demo runs it too): the emulated registry with the PC suite's
# data and install folders, the product client (a stand-in kapo.exe and the real LinkGlance), the
# PC suite's stand-in programs, LinkGlance's allowed list when there is no display, and, on a first
# run (harbo-demo seed), the signed-in demo account, the simulated world with a phone on each road
# and the stand-in connection center's certificate and list. The built programs are taken from
# HARBO_BUILD_DIR (default build/normal). Safe to run again: what exists stays, the stand-ins are
# installed anew. It writes only into folders that harbo-demo made or judged first (harbo-demo
# state-folder, harbo-demo folder): none another account could change or steer with its link, the
# PC suite's folders that the registry names included.
set -euo pipefail
cd "$(dirname "$0")/.."
: "${HARBO_STATE_DIR:?the state folder to prepare}"
# The build's programs run here, and LinkGlance, copied for the service to run, are judged first:
# one that another account could change or choose is refused in one line (scripts/demo-programs.sh).
# Each step that runs a program is bounded, and one that does not end in time is named (demo_step).
demo_judged=(tools/harbo-reg/harbo-reg prompt-window/LinkGlance)
. scripts/demo-programs.sh
# The run plays the simulated world: the programs here then leave the machine's system services alone.
export HARBO_SIM_WORLD="${HARBO_SIM_WORLD:-$HARBO_STATE_DIR/sim-world.json}"
# Refused before anything is written when another account could change it (as harboService
# refuses it); made (0700) when missing.
demo_step "the state folder's check (harbo-demo state-folder)" "$demo_tool" state-folder || exit 1

appdata="$HARBO_STATE_DIR/tarnbox-data"
if ! demo_reg query 'HKLM\SOFTWARE\tarnbox' /v AppData /reg:32 >/dev/null 2>&1; then
  demo_step "the check of $appdata (harbo-demo folder)" "$demo_tool" folder "$appdata" || exit 1
  demo_reg add 'HKLM\SOFTWARE\tarnbox' /v AppData /t REG_SZ /d "$appdata" /reg:32 /f >/dev/null
fi
# The PC suite counts as installed (its programs are stand-ins): the service then runs LAN discovery.
install="$HARBO_STATE_DIR/tarnbox-install"
if ! demo_reg query 'HKLM\SOFTWARE\tarnbox' /v InstPath /reg:32 >/dev/null 2>&1; then
  demo_reg add 'HKLM\SOFTWARE\tarnbox' /v InstPath /t REG_SZ /d "$install" /reg:32 /f >/dev/null
fi
# Whoever registered it, the install folder is written into below: judged (and made) first, with
# the stand-ins' folder in it.
install="$(demo_reg query 'HKLM\SOFTWARE\tarnbox' /v InstPath /reg:32 | sed -n 's/^ *InstPath *REG_SZ *//p')"
demo_step "the check of $install (harbo-demo folder)" "$demo_tool" folder "$install" "$install/LinkGlance" || exit 1
# The emulated machine's own keys: the service's AppID (without "LocalService" it runs in the
# console) and the TCP/IP parameters it tunes.
demo_reg add 'HKCR\AppID\{5811d225-c215-4015-8f23-ac64d9a518a6}' /f >/dev/null
demo_reg add 'HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters' /f >/dev/null

# The product client: a stand-in kapo.exe that notes how it was started and reports the phone it
# was handed as connected, and the real LinkGlance as its prompt.
kapo="$HARBO_STATE_DIR/kapo-install"
demo="$HARBO_STATE_DIR/demo"
demo_step "the check of $kapo and $demo (harbo-demo folder)" "$demo_tool" folder "$kapo" "$demo" || exit 1
# Each stand-in is written under a new name, then renamed over its own: a leftover at the new
# name (of an earlier run that ended halfway) goes first, so nothing is written through it.
rm -f "$kapo/LinkGlance.exe.new" "$kapo/kapo.exe.new" "$install/tarnbox.exe.new" "$install/LinkGlance/LinkGlance.exe.new"
cp "$build/prompt-window/LinkGlance" "$kapo/LinkGlance.exe.new"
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
demo_reg add 'HKLM\SOFTWARE\kapo' /v InstPath /t REG_SZ /d "$kapo" /reg:32 /f >/dev/null

# The PC suite's side of the USB road: its program runs (a stand-in under its name, started by the
# run) and its USB prompt is a stand-in that notes how it was started; the user's answer is the
# "UsbAgree" / "UsbRefuse" command.
cp /bin/sleep "$install/tarnbox.exe.new"
mv -f "$install/tarnbox.exe.new" "$install/tarnbox.exe"
cat >"$install/LinkGlance/LinkGlance.exe.new" <<'SH'
#!/bin/sh
# Stand-in for the PC suite's USB prompt: notes its command line (mode, model, code, ..., type).
echo "$(date '+%F %T') LinkGlance.exe $*" >>"$HARBO_STATE_DIR/demo/usb-prompt.log"
SH
chmod 0755 "$install/LinkGlance/LinkGlance.exe.new"
mv -f "$install/LinkGlance/LinkGlance.exe.new" "$install/LinkGlance/LinkGlance.exe"

# The consent prompt without a display: LinkGlance runs offscreen and answers from its list of
# allowed devices, where the demo's classic phone (device key C1A5) is put when the list is made.
# The list is then the user's: a line removed stays removed (the prompt then times out).
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  allow="$HARBO_STATE_DIR/users/${HARBO_USER:-$(id -un)}/AppData/Roaming/LinkGlance"
  mkdir -p "$allow"
  [ -e "$allow/allow_devices" ] || printf 'C1A5\r\n' >"$allow/allow_devices"
fi

# The account, the world and the connection center: made once, then the run's own to edit.
demo_step "the seed of the account, the world and the center (harbo-demo seed)" "$demo_tool" seed
