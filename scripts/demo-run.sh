#!/usr/bin/env bash
# Runs the built harboService in the console on a state folder (HARBO_STATE_DIR, default
# ~/.local/state/harbo) with the demo around it: what scripts/run.sh does once it has built the
# programs (the end-to-end tests run it on their own build). HARBO_BUILD_DIR names the build
# (default build/normal). It prepares the state folder (scripts/demo-seed.sh), starts the stand-in
# PC suite and connection center, prints where the logs go and the commands to try, and becomes
# harboService (this script's pid is the service's). Every stand-in ends with the service, whatever
# signal ends it. One service runs on a state folder: a second run on the same folder is refused,
# as is a run whose ports another program holds (scripts/demo-check.sh). LAN discovery stays off
# this machine's real network adapters unless the caller names them in HARBO_ADAPTERS (for example
# HARBO_ADAPTERS=eth0).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${HARBO_STATE_DIR:-}" ]; then
  export HARBO_STATE_DIR="${XDG_STATE_HOME:-$HOME/.local/state}/harbo"
fi
# Each step up to the start of the first program is bounded, and one that does not end in time is
# named (scripts/demo-step.sh).
. scripts/demo-step.sh
# A service already running on this folder keeps it (this run would only disturb its demo), and a
# port the run uses that another program holds would take the demo's calls: refused first, before
# anything is judged, made or started (its lock in the folder is asked once the folder is judged).
demo_step "the check of the run's ports and of a service on its state folder (scripts/demo-check.sh)" \
  scripts/demo-check.sh --outside-the-folder || exit 1
# The build's programs this run starts (and those the seed runs or copies for the service to run)
# are judged before anything is made or started: one that another account could change or choose
# is refused in one line (scripts/demo-programs.sh).
demo_judged=(tools/harbo-reg/harbo-reg service/harboService prompt-window/LinkGlance)
. scripts/demo-programs.sh
bin=$build
# A state folder another account could change (or one reached through its link) would give it what
# this run trusts and runs: refused before anything is written, as harboService refuses it; a
# missing one is made (0700).
demo_step "the state folder's check (harbo-demo state-folder)" "$demo_tool" state-folder || exit 1
demo_step "the check of the state folder's own lock (scripts/demo-check.sh)" scripts/demo-check.sh --in-the-folder ||
  exit 1
export HARBO_ADAPTERS="${HARBO_ADAPTERS-none}"
# The demo's simulated PC and phones (seeded below), unless the caller names a world of its own.
export HARBO_SIM_WORLD="${HARBO_SIM_WORLD:-$HARBO_STATE_DIR/sim-world.json}"

HARBO_BUILD_DIR="$bin" scripts/demo-seed.sh
# The world the run plays (the demo's, or the caller's own): refused before anything starts when
# another account could change it or steer the way to it, as harboService refuses it.
demo_step "the world's check (harbo-demo world)" "$demo_tool" world || exit 1
demo="$HARBO_STATE_DIR/demo"
# The demo's notes append across runs: each run begins its lines with one that says so. This
# script becomes harboService below, so its pid is the service's.
for log in kapo.log usb-prompt.log; do
  echo "$(date '+%F %T') run started: harboService pid $$" >>"$demo/$log"
done

# The PC suite's program runs (a stand-in under its name). It ends with the run whatever ends the
# run: its parent is this process, which becomes harboService, and the kernel sends it SIGTERM when
# that ends (a signal to the whole process group included, which background programs of a script
# ignore when it is SIGINT).
install="$(demo_reg query 'HKLM\SOFTWARE\tarnbox' /v InstPath /reg:32 | sed -n 's/^ *InstPath *REG_SZ *//p')"
judge_programs "$install/tarnbox.exe"
setpriv --pdeathsig TERM -- "$install/tarnbox.exe" infinity </dev/null >/dev/null 2>&1 &

# The stand-in connection center and the PC suite's local server: it ends with this process (which
# becomes harboService) and names its address in the PC suite's switch_host.ini before the service
# starts. The service trusts its certificate through its own setting, nothing system-wide.
rm -f "$HARBO_STATE_DIR/demo-center/center.url"
"$demo_tool" center </dev/null >"$demo/center.out" 2>&1 &
for _ in $(seq 100); do
  [ -s "$HARBO_STATE_DIR/demo-center/center.url" ] && break
  kill -0 $! 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$HARBO_STATE_DIR/demo-center/center.url" ]; then
  echo "run.sh: the stand-in connection center did not start:" >&2
  cat "$demo/center.out" >&2
  exit 1
fi
export HARBO_CENTER_CA_FILE="$HARBO_STATE_DIR/demo-center/center.pem"

# The consent prompt: LinkGlance's window on a display; without one it runs offscreen and answers
# from its list of allowed devices, where the demo's classic phone stands (scripts/demo-seed.sh).
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM=offscreen
  prompt="automatic: LinkGlance runs offscreen and allows the demo phone listed in $HARBO_STATE_DIR/users/${HARBO_USER:-$(id -un)}/AppData/Roaming/LinkGlance/allow_devices"
else
  prompt="LinkGlance's window on your display"
fi

logdir="$(demo_reg query 'HKLM\SOFTWARE\tarnbox' /v AppData /reg:32 | sed -n 's/^ *AppData *REG_SZ *//p')/tarnbox/log/conn_service_log"
port="${HARBO_PORT_COMMAND:-9197}"
api="http://127.0.0.1:$port/"
echo "state folder: $HARBO_STATE_DIR"
echo "logs:         $logdir (ConnService_<date>.log, a file a day)"
echo "sim world:    $HARBO_SIM_WORLD"
echo "adapters:     $HARBO_ADAPTERS"
echo "prompt:       $prompt"
echo "center:       $(cat "$HARBO_STATE_DIR/demo-center/center.url") (the demo account is signed in)"
cat <<EOF

The demo's phones (README.md, "The demo"). In another terminal:
  # BLE: the phones heard nearby ("Demo Phone (BLE)" is listed as "Demo Phone", id 112233445566;
  # until the scan has heard its first advert, about a second after the start, startScan answers
  # -10007 "kapo no device found"), then connect it over the hotspot
  curl -sS -w '\n' --data-binary '{"cmd":"startScan","args":[],"app":"kapo"}' $api
  curl -sS -w '\n' --data-binary '{"cmd":"queryAll","args":[],"app":"kapo"}' $api
  curl -sS -w '\n' --data-binary '{"cmd":"connect","args":["112233445566"],"app":"kapo"}' $api
  # LAN: the phones found on the LAN ("Demo Tablet (LAN)" is listed under id 64656d6f, its name
  # masked: "Dem****AN)"), then connect it
  curl -sS -w '\n' --data-binary '{"event":"SSDPQueryAll"}' $api
  curl -sS -w '\n' --data-binary '{"event":"connectSSDP","args":["127.0.0.3"]}' $api
  # Remembered: the connection center lists "Demo Phone (remembered)" (id 6d656d6f) for the demo
  # account; the service pre-connects it, it asks to connect (the PC suite's stand-in agrees),
  # then the PC client connects it over the pre-connect channel, or drops and makes that channel
  cat "$demo/center.log" "$demo/suite.log"   # what the center and the PC suite were asked
  curl -sS -w '\n' --data-binary '{"cmd":"preconnect_connect","args":["6d656d6f"]}' $api
  curl -sS -w '\n' --data-binary '{"cmd":"preconnect_disconnect","args":["6d656d6f"]}' $api
  curl -sS -w '\n' --data-binary '{"cmd":"preconnect_preconnect","args":["6d656d6f"]}' $api
  # Classic Bluetooth: "Demo Phone (Bluetooth)" opens the PC's service by itself 5 s after start
  cat "$demo/kapo.log"        # the stand-in product client: its command line and its report
  cat "$demo/phones.jsonl"    # what each phone received from the PC
  grep -a 'QtAgree' "$logdir"/ConnService_*.log
  # USB: "Demo Phone (USB)" plugs in 20 s after start; the PC suite's prompt (a stand-in) opens at
  # once and waits 20 s for the user's answer (UsbAgree, or UsbRefuse: taken only meanwhile, from
  # your account): from about 20 s to 40 s after start. Missed it? Plug the phone in again: the
  # prompt opens again for 20 s.
  cat "$demo/usb-prompt.log"  # the prompt's command line: LinkGlance.exe 0 DEMO-0001 386525  0 phone
  curl -sS -w '\n' --data-binary '{"event":"UsbAgree","args":[]}' $api
  HARBO_STATE_DIR="$HARBO_STATE_DIR" HARBO_PORT_COMMAND=$port $bin/tools/harbo-demo/harbo-demo replug
  # later, without a prompt: the fast connection to the one phone plugged in
  curl -sS -w '\n' --data-binary '{"event":"usbFastConnect","args":[]}' $api
  grep -a 'usb fast connect' "$logdir"/ConnService_*.log

EOF
exec "$bin/service/harboService"
