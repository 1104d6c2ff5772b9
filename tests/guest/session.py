#!/usr/bin/env python3
"""A user's graphical session in the test guest, opened as a display manager opens one.

session.py --user NAME --type x11|wayland --vt N [--display :N] [--desktop NAME] -- COMMAND...

Runs as root: opens a PAM session of the service "harbo-guest-session" (whose pam_systemd
registers it with logind: class user, seat0, virtual terminal N, the type and display given), then
runs COMMAND as the user (the user's groups, home and runtime folder, the session's variables) and
waits for it. SIGTERM or SIGINT is passed on to the command; when the command has ended the PAM
session is closed and this ends with the command's exit status. On stdout: one JSON line
{"session": id, "runtime": folder} once the session is open, or {"failed": why}.

libpam is called through ctypes: the guest has the library, not its headers.
"""
import argparse
import ctypes
import ctypes.util
import json
import os
import pwd
import signal
import sys

PAM_SUCCESS = 0
PAM_CONV_ERR = 19
PAM_XDISPLAY = 11


class PamMessage(ctypes.Structure):
    _fields_ = [("msg_style", ctypes.c_int), ("msg", ctypes.c_char_p)]


class PamResponse(ctypes.Structure):
    _fields_ = [("resp", ctypes.c_char_p), ("resp_retcode", ctypes.c_int)]


CONV_FUNC = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.POINTER(PamMessage)),
                             ctypes.POINTER(ctypes.POINTER(PamResponse)), ctypes.c_void_p)


class PamConv(ctypes.Structure):
    _fields_ = [("conv", CONV_FUNC), ("appdata_ptr", ctypes.c_void_p)]


def no_conversation(n, messages, responses, data):
    # The session's stack asks nothing (pam_permit, pam_systemd): any question is refused.
    return PAM_CONV_ERR


def say(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--user", required=True)
    parser.add_argument("--type", required=True, choices=["x11", "wayland"])
    parser.add_argument("--vt", type=int, required=True)
    parser.add_argument("--display", default="")
    parser.add_argument("--desktop", default="")
    parser.add_argument("--service", default="harbo-guest-session")
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()
    account = pwd.getpwnam(args.user)

    pam = ctypes.CDLL(ctypes.util.find_library("pam") or "libpam.so.0")
    pam.pam_start.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(PamConv), ctypes.POINTER(ctypes.c_void_p)]
    pam.pam_set_item.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
    pam.pam_putenv.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    pam.pam_open_session.argtypes = [ctypes.c_void_p, ctypes.c_int]
    pam.pam_close_session.argtypes = [ctypes.c_void_p, ctypes.c_int]
    pam.pam_end.argtypes = [ctypes.c_void_p, ctypes.c_int]
    pam.pam_strerror.argtypes = [ctypes.c_void_p, ctypes.c_int]
    pam.pam_strerror.restype = ctypes.c_char_p
    pam.pam_getenvlist.argtypes = [ctypes.c_void_p]
    pam.pam_getenvlist.restype = ctypes.POINTER(ctypes.c_char_p)

    conv = PamConv(CONV_FUNC(no_conversation), None)
    handle = ctypes.c_void_p()
    rc = pam.pam_start(args.service.encode(), args.user.encode(), ctypes.byref(conv), ctypes.byref(handle))
    if rc != PAM_SUCCESS:
        say({"failed": "pam_start: %d" % rc})
        return 2

    def check(what, rc):
        if rc != PAM_SUCCESS:
            say({"failed": "%s: %s" % (what, pam.pam_strerror(handle, rc).decode())})
            pam.pam_end(handle, rc)
            sys.exit(2)

    # What pam_systemd hands logind: a user's graphical session at seat0's virtual terminal.
    variables = {"XDG_SESSION_TYPE": args.type, "XDG_SESSION_CLASS": "user", "XDG_SEAT": "seat0",
                 "XDG_VTNR": str(args.vt)}
    if args.desktop:
        variables["XDG_SESSION_DESKTOP"] = args.desktop
    for name, value in variables.items():
        check("pam_putenv " + name, pam.pam_putenv(handle, ("%s=%s" % (name, value)).encode()))
    if args.display:
        display = ctypes.create_string_buffer(args.display.encode())
        check("PAM_XDISPLAY", pam.pam_set_item(handle, PAM_XDISPLAY, ctypes.cast(display, ctypes.c_void_p)))
    check("pam_open_session", pam.pam_open_session(handle, 0))

    env = {}
    listing = pam.pam_getenvlist(handle)
    i = 0
    while listing and listing[i]:
        name, _, value = listing[i].decode().partition("=")
        env[name] = value
        i += 1
    env.update({"HOME": account.pw_dir, "USER": account.pw_name, "LOGNAME": account.pw_name,
                "SHELL": account.pw_shell or "/bin/sh", "PATH": "/usr/local/bin:/usr/bin:/bin"})
    if args.display:
        env["DISPLAY"] = args.display
    say({"session": env.get("XDG_SESSION_ID", ""), "runtime": env.get("XDG_RUNTIME_DIR", "")})

    child = os.fork()
    if child == 0:
        try:
            os.setsid()
            os.initgroups(account.pw_name, account.pw_gid)
            os.setgid(account.pw_gid)
            os.setuid(account.pw_uid)
            os.chdir(account.pw_dir)
            os.execvpe(args.command[0], args.command, env)
        except OSError as e:
            sys.stderr.write("session.py: %s: %s\n" % (args.command[0], e))
        os._exit(127)

    def pass_on(signum, frame):
        try:
            os.killpg(child, signum)
        except ProcessLookupError:
            pass

    signal.signal(signal.SIGTERM, pass_on)
    signal.signal(signal.SIGINT, pass_on)
    while True:
        try:
            _, status = os.waitpid(child, 0)
            break
        except InterruptedError:
            continue
    pam.pam_close_session(handle, 0)
    pam.pam_end(handle, PAM_SUCCESS)
    return os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode") else status >> 8


if __name__ == "__main__":
    sys.exit(main())
