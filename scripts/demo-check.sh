#!/usr/bin/env bash
# demo-check.sh [--outside-the-folder | --in-the-folder]: whether the demo can run here, asked
# before anything is seeded or started (scripts/run.sh and scripts/demo-run.sh run it first). Ends
# non-zero, naming what stands in the way, when
# - a harboService already runs on the state folder (HARBO_STATE_DIR, default
#   ~/.local/state/harbo): its lock in the folder is held, or the lock the service takes under its
#   runtime folder for the folder's path (which stays when the folder was deleted under it);
# - a port the run uses is held by another program: the run's service listens on the command port,
#   the LAN port and LAN discovery's port, the stand-in PC suite on its port, and the service sends
#   to the product client's, the usage events' and the push query's ports, where the demo has no
#   program of its own (a program there would get the demo's calls). ss (iproute2) names the
#   holder's pid and program.
# --outside-the-folder (the default) asks all but the folder's own lock: nothing in the state folder
# is opened, so it may be asked before the folder is judged (scripts/run.sh and scripts/demo-run.sh
# ask it before anything else, so that a run that cannot go ahead ends at once; a service running
# on the folder holds the lock under the runtime folder too). --in-the-folder asks only the folder's
# own lock, once harbo-demo state-folder has judged the folder: opened before, a link another
# account planted there could have the lock's open make a file where it leads.
# Reads the same settings as the run; changes nothing.
set -euo pipefail
part=${1:---outside-the-folder}
case $part in
  --outside-the-folder | --in-the-folder) ;;
  *) echo "usage: demo-check.sh [--outside-the-folder | --in-the-folder]" >&2; exit 2 ;;
esac
if [ -z "${HARBO_STATE_DIR:-}" ]; then
  HARBO_STATE_DIR="${XDG_STATE_HOME:-$HOME/.local/state}/harbo"
fi
refused=0

already_runs() {
  echo "run.sh: harboService (pid ${1:-?}) already runs on $HARBO_STATE_DIR$2; stop it first, or set" \
       "HARBO_STATE_DIR to another folder" >&2
  refused=1
}

# The pid a held lock file names (its first line), or "?".
holder_of() {
  local pid
  pid=$(head -n 1 "$1" 2>/dev/null || true)
  case "$pid" in '' | *[!0-9]*) echo '?' ;; *) echo "$pid" ;; esac
}

# Whether the lock file is there (a plain file, not a link) and another process holds it.
lock_held() {
  [ -f "$1" ] && [ ! -L "$1" ] && ! flock -n "$1" true 2>/dev/null
}

# Whether the path is a folder (not a link) of this account's own that nobody else may write in.
own_folder() {
  [ -d "$1" ] && [ ! -L "$1" ] && [ "$(stat -c %u "$1")" = "$(id -u)" ] &&
    [ $(( 0$(stat -c %a "$1") & 022 )) = 0 ]
}

# The runtime folder of this account's locks, as the service chooses it: root's /run/harbo; else
# $XDG_RUNTIME_DIR/harbo when that is a folder of the account's own nobody else may write in, else
# /tmp/harbo-<uid>.
runtime_dir() {
  if [ "$(id -u)" = 0 ]; then echo /run/harbo; return; fi
  local x="${XDG_RUNTIME_DIR:-}"
  if [ "${x#/}" != "$x" ] && own_folder "$x"; then
    echo "$x/harbo"
  else
    echo "/tmp/harbo-$(id -u)"
  fi
}

# The name of the lock the service takes for a folder's path: "state-" and the 64-bit FNV-1a hash
# of the path's bytes in hexadecimal, ".lock" (bash's arithmetic wraps as the hash's does).
path_lock_name() {
  local h=-3750763034362895579 b  # the hash's offset basis, 14695981039346656037, as a signed number
  for b in $(printf '%s' "$1" | od -An -v -tu1); do
    h=$(( (h ^ b) * 1099511628211 ))
  done
  printf 'state-%016x.lock' "$h"
}

if [ "$part" = --in-the-folder ]; then
  lock="$HARBO_STATE_DIR/harboService.lock"
  if lock_held "$lock"; then already_runs "$(holder_of "$lock")" ""; fi
  exit "$refused"
fi
# The service names this lock after the folder's full path, links resolved; it uses (and so this
# asks) only a runtime folder of the account's own, which no other account can plant a held lock
# in. Its line says why a folder that is gone is still in use; where the folder is there, the
# service runs on it.
runtime="$(runtime_dir)"
path_lock="$runtime/$(path_lock_name "$(realpath -m "$HARBO_STATE_DIR")")"
if own_folder "$runtime" && lock_held "$path_lock"; then
  why=" (also when its folder was deleted under it)"
  [ ! -e "$HARBO_STATE_DIR" ] || why=""
  already_runs "$(holder_of "$path_lock")" "$why"
fi

if ! command -v ss >/dev/null 2>&1; then
  echo "run.sh: ss (iproute2) is missing, so the run's ports cannot be checked; scripts/install-deps.sh" \
       "installs it" >&2
  exit 1
fi
# protocol, setting, default, what the port is for
ports=(
  "tcp HARBO_PORT_COMMAND 9197 the command API"
  "tcp HARBO_PORT_KAPO 9198 the product client's server, which the service calls"
  "tcp HARBO_PORT_TARNBOX 9199 the stand-in PC suite's server"
  "tcp HARBO_PORT_LAN 10191 the LAN connect listener and the remembered phone"
  "udp HARBO_PORT_SSDP 2200 LAN discovery"
  "udp HARBO_PORT_USAGE 9997 where the service sends its usage events"
  "udp HARBO_PORT_PUSH 13601 where the service sends its push query"
)
# The sockets that hold a port, all read at once (ss names each one's program by looking through
# every process's descriptors, which takes a while on a busy machine): TCP's listeners, and every
# UDP socket bound to a port. One that ss cannot list leaves the ports unchecked: said, and refused.
if ! sockets=$(ss -Hanp -t -u 2>&1); then
  echo "run.sh: ss (iproute2) could not list the sockets, so the run's ports cannot be checked: $sockets" >&2
  exit 1
fi
for entry in "${ports[@]}"; do
  read -r proto setting default what <<<"$entry"
  port="${!setting:-$default}"
  case "$port" in '' | *[!0-9]*) continue ;; esac  # the service itself says what is wrong with it
  [ "$port" != 0 ] || continue
  # TCP: the listeners; UDP: every socket bound to the port. A program may hold the port with
  # several sockets, on one address (a sender and a listener) or on several: one line names each
  # holder once, with each of its addresses once.
  holders=()
  declare -A places=()
  while read -r netid state _ _ address _ process; do
    if [ "$netid" != "$proto" ] || [ "${address##*:}" != "$port" ]; then continue; fi
    [ "$proto" = udp ] || [ "$state" = LISTEN ] || continue
    holder="a program ss shows no process of (another account's, seen without root)"
    if [[ "${process:-}" =~ \(\"([^\"]*)\",pid=([0-9]+) ]]; then
      holder="pid ${BASH_REMATCH[2]} (${BASH_REMATCH[1]})"
    fi
    if [ -z "${places[$holder]+set}" ]; then
      holders+=("$holder")
      places[$holder]="$address"
    else
      case ", ${places[$holder]}, " in
        *", $address, "*) ;;
        *) places[$holder]+=", $address" ;;
      esac
    fi
  done <<<"$sockets"
  for holder in "${holders[@]}"; do
    echo "run.sh: port $port/$proto ($setting: $what) is held by $holder on ${places[$holder]}; stop that" \
         "program, or give the run ports of its own (docs/DEMO.md)" >&2
    refused=1
  done
  unset places
done
exit "$refused"
