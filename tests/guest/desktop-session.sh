#!/bin/sh
# The desktop of one of the guest's graphical sessions, run as its user by session.py inside the
# session logind registered (XDG_SESSION_TYPE, XDG_RUNTIME_DIR and, for X11, DISPLAY set):
# - x11: an X server of the test's (Xvfb) on DISPLAY, its cookie where GDM keeps one
#   ($XDG_RUNTIME_DIR/gdm/Xauthority, not ~/.Xauthority) and XAUTHORITY naming it; it never resets
#   while the session lasts (-noreset), as a desktop's does not, whose own programs stay its
#   clients: reset whenever its last client left (a road's look at its windows), it would close
#   the connections that come meanwhile unanswered;
# - wayland: weston's headless compositor on wayland-0 with Xwayland (started on the first X
#   client) on the display weston says it listens on; weston's log records every Wayland client's
#   requests (its windows' titles).
# As a desktop does, the user's service manager and session bus learn the display variables; the
# session's own processes (this one, at the end) carry them too; a variable this desktop does not
# have is taken out of the manager's (a runtime folder and a manager outlive a session for a
# while). The logs are in $XDG_RUNTIME_DIR/harbo-desktop-<session>/, the variables are written to
# $XDG_RUNTIME_DIR/harbo-desktop-<session>.env once the display answers.
set -u
logs=$XDG_RUNTIME_DIR/harbo-desktop-$XDG_SESSION_ID
out=$logs.env
mkdir -p "$logs"
wait_for() {
  tries=$1
  shift
  while ! "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.25
  done
}
case "$XDG_SESSION_TYPE" in
  x11)
    auth=$XDG_RUNTIME_DIR/gdm/Xauthority
    mkdir -p -m 700 "${auth%/*}"
    xauth -q -f "$auth" add "$DISPLAY" . "$(mcookie)" || exit 3
    Xvfb "$DISPLAY" -auth "$auth" -nolisten tcp -noreset -screen 0 1280x800x24 >"$logs/Xvfb.log" 2>&1 &
    export XAUTHORITY="$auth"
    wait_for 480 xdpyinfo -display "$DISPLAY" || { echo "desktop-session: Xvfb does not answer" >&2; exit 4; }
    vars="DISPLAY XAUTHORITY"
    systemctl --user unset-environment WAYLAND_DISPLAY >>"$logs/activation.log" 2>&1
    ;;
  wayland)
    weston --backend=headless-backend.so --xwayland --socket=wayland-0 --idle-time=0 --width=1280 --height=800 \
      --log="$logs/weston.log" --logger-scopes=log,proto &
    wait_for 480 test -S "$XDG_RUNTIME_DIR/wayland-0" || { echo "desktop-session: no wayland-0" >&2; exit 4; }
    # Xwayland's display: the one weston listens on ("xserver listening on display :0").
    wait_for 120 grep -q 'xserver listening on display :' "$logs/weston.log" ||
      { echo "desktop-session: weston has no X display" >&2; exit 4; }
    DISPLAY=$(sed -n 's/.*xserver listening on display \(:[0-9]*\).*/\1/p' "$logs/weston.log" | head -n 1)
    export WAYLAND_DISPLAY=wayland-0 DISPLAY
    vars="WAYLAND_DISPLAY DISPLAY"
    systemctl --user unset-environment XAUTHORITY >>"$logs/activation.log" 2>&1
    ;;
  *) echo "desktop-session: no desktop for session type '$XDG_SESSION_TYPE'" >&2; exit 2 ;;
esac
dbus-update-activation-environment --systemd $vars XDG_SESSION_TYPE XDG_SESSION_DESKTOP >>"$logs/activation.log" 2>&1
env | grep -E '^(DISPLAY|WAYLAND_DISPLAY|XAUTHORITY|XDG_[A-Z_]*)=' >"$out.new" && mv "$out.new" "$out"
# The session lives until it is ended (a logoff ends every process of it).
exec sleep infinity
