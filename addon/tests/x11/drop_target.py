#!/usr/bin/python3
# A drop target of a real toolkit for the add-on's X11 tests: GTK 3 windows that take drops as an
# application does, and a report (JSON) of what each window was offered and received.
#
#   drop_target.py --windows JSON --save-to DIR --report FILE
#
# JSON is a list of windows {"title", "x", "y", "width", "height", "mode"}; modes:
#   files        takes "text/uri-list" and copies every file it names into DIR
#   filesLater   takes "text/uri-list", finishes the drop, and copies the files 1.5 s later (as a
#                file manager's copy job may)
#   filesNextTurn  the same, copying on the next turn of its main loop
#   text         takes text ("text/plain;charset=utf-8", "UTF8_STRING", "text/plain")
#   directSave   takes "XdndDirectSave0" (the file written into DIR by the source), else files
#   neverFinish  accepts the drop, then never asks for the data and never finishes
#   silent       has XdndAware but never answers anything (the whole process stops handling
#                events once its windows are up)
# "ready" goes to standard output once every window is on the screen.
import argparse
import ctypes
import json
import os
import shutil
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11, GLib, Gtk  # noqa: E402,F401

DIRECT_SAVE = "XdndDirectSave0"


class Report:
    def __init__(self, path):
        self.path = path
        self.windows = {}

    def window(self, title):
        return self.windows.setdefault(
            title, {"motions": 0, "leaves": 0, "drops": 0, "offered": [], "received": [], "finished": []})

    def write(self):
        tmp = self.path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump({"windows": self.windows}, f, ensure_ascii=False)
        os.replace(tmp, self.path)


def atom(name):
    return Gdk.Atom.intern(name, False)


class SourceProperty:
    """The direct-save property on the source's window, read and written through Xlib (GDK's own
    property calls cannot be reached from Python)."""

    def __init__(self):
        c = ctypes
        self.x = c.CDLL("libX11.so.6")
        self.x.XOpenDisplay.restype = c.c_void_p
        self.x.XOpenDisplay.argtypes = [c.c_char_p]
        self.x.XInternAtom.restype = c.c_ulong
        self.x.XInternAtom.argtypes = [c.c_void_p, c.c_char_p, c.c_int]
        self.x.XGetWindowProperty.argtypes = [
            c.c_void_p, c.c_ulong, c.c_ulong, c.c_long, c.c_long, c.c_int, c.c_ulong, c.POINTER(c.c_ulong),
            c.POINTER(c.c_int), c.POINTER(c.c_ulong), c.POINTER(c.c_ulong), c.POINTER(c.POINTER(c.c_ubyte))]
        self.x.XChangeProperty.argtypes = [
            c.c_void_p, c.c_ulong, c.c_ulong, c.c_ulong, c.c_int, c.c_int, c.c_char_p, c.c_int]
        self.x.XFree.argtypes = [c.c_void_p]
        self.x.XFlush.argtypes = [c.c_void_p]
        self.display = self.x.XOpenDisplay(None)
        self.name = self.x.XInternAtom(self.display, DIRECT_SAVE.encode(), 0)
        self.type = self.x.XInternAtom(self.display, b"text/plain", 0)

    def read(self, window):
        c = ctypes
        actual, fmt, items, after = c.c_ulong(), c.c_int(), c.c_ulong(), c.c_ulong()
        data = c.POINTER(c.c_ubyte)()
        if self.x.XGetWindowProperty(self.display, window, self.name, 0, 1024, 0, self.type, c.byref(actual),
                                     c.byref(fmt), c.byref(items), c.byref(after), c.byref(data)) != 0 or not data:
            return b""
        value = bytes(data[:items.value])
        self.x.XFree(data)
        return value

    def write(self, window, value):
        self.x.XChangeProperty(self.display, window, self.name, self.type, 8, 0, value, len(value))
        self.x.XFlush(self.display)


def target_names(context):
    return [t.name() for t in context.list_targets()]


def make_window(layout, save_to, report):
    title = layout["title"]
    mode = layout["mode"]
    record = report.window(title)
    window = Gtk.Window(title=title)
    window.set_default_size(layout["width"], layout["height"])
    window.move(layout["x"], layout["y"])
    window.add(Gtk.Label(label=title))

    if mode in ("files", "filesLater", "filesNextTurn"):
        targets, flags = [Gtk.TargetEntry.new("text/uri-list", 0, 1)], Gtk.DestDefaults.ALL
    elif mode == "text":
        targets = [Gtk.TargetEntry.new(name, 0, i) for i, name in
                   enumerate(["text/plain;charset=utf-8", "UTF8_STRING", "text/plain"])]
        flags = Gtk.DestDefaults.ALL
    elif mode == "directSave":
        targets = [Gtk.TargetEntry.new(DIRECT_SAVE, 0, 1), Gtk.TargetEntry.new("text/uri-list", 0, 2)]
        flags = Gtk.DestDefaults.MOTION | Gtk.DestDefaults.HIGHLIGHT
    else:  # neverFinish, silent
        targets = [Gtk.TargetEntry.new("text/uri-list", 0, 1)]
        flags = Gtk.DestDefaults.MOTION | Gtk.DestDefaults.HIGHLIGHT
    window.drag_dest_set(flags, targets, Gdk.DragAction.COPY)

    def on_motion(widget, context, x, y, time_):
        record["motions"] += 1
        record["offered"] = target_names(context)
        report.write()
        return False

    def on_leave(widget, context, time_):
        record["leaves"] += 1
        report.write()

    def on_drop(widget, context, x, y, time_):
        record["drops"] += 1
        report.write()
        if mode == "neverFinish":
            return True
        if mode != "directSave":
            return False  # the default drop asks for the data
        if DIRECT_SAVE in target_names(context):
            # Tell the source where the file goes: its suggested name, in our folder.
            source = context.get_source_window().get_xid()
            prop = SourceProperty()
            name = prop.read(source).decode("utf-8")
            prop.write(source, GLib.filename_to_uri(os.path.join(save_to, name), None).encode("utf-8"))
            record["directSaveName"] = name
            widget.drag_get_data(context, atom(DIRECT_SAVE), time_)
        else:
            widget.drag_get_data(context, atom("text/uri-list"), time_)
        return True

    def on_received(widget, context, x, y, data, info, time_):
        entry = {"type": data.get_data_type().name(), "length": data.get_length()}
        success = data.get_length() >= 0
        if entry["type"] == "text/uri-list":
            entry["uris"] = list(data.get_uris() or [])
            entry["copied"] = []

            def copy():
                for uri in entry["uris"]:
                    path = GLib.filename_from_uri(uri)[0]
                    dest = os.path.join(save_to, os.path.basename(path))
                    try:
                        shutil.copyfile(path, dest)
                        entry["copied"].append({"name": os.path.basename(path), "bytes": os.path.getsize(dest)})
                    except OSError as e:
                        entry["copied"].append({"name": os.path.basename(path), "error": e.strerror})
                entry["copyDone"] = True
                report.write()
                return False

            # The drop is finished when this handler returns; these modes copy only afterwards.
            if mode == "filesLater":
                GLib.timeout_add(1500, copy)
            elif mode == "filesNextTurn":
                GLib.idle_add(copy)
            else:
                copy()
        elif entry["type"] == DIRECT_SAVE:
            entry["answer"] = bytes(data.get_data() or b"").decode("latin-1")
            success = entry["answer"] == "S"
        else:
            entry["text"] = data.get_text()
        record["received"].append(entry)
        report.write()
        if mode == "directSave":
            Gtk.drag_finish(context, success, False, time_)
        record["finished"].append(success)
        report.write()

    window.connect("drag-motion", on_motion)
    window.connect("drag-leave", on_leave)
    window.connect("drag-drop", on_drop)
    window.connect("drag-data-received", on_received)
    window.connect("destroy", Gtk.main_quit)
    return window


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--windows", required=True)
    parser.add_argument("--save-to", required=True)
    parser.add_argument("--report", required=True)
    args = parser.parse_args()
    layouts = json.loads(args.windows)
    report = Report(args.report)
    windows = [make_window(layout, args.save_to, report) for layout in layouts]
    for w in windows:
        w.show_all()
    report.write()
    deadline = time.monotonic() + 10
    while not all(w.get_window() is not None and w.get_window().is_viewable() for w in windows):
        if time.monotonic() > deadline:
            print("windows not shown", flush=True)
            return 1
        Gtk.main_iteration_do(False)
        time.sleep(0.005)
    while Gtk.events_pending():
        Gtk.main_iteration()
    Gdk.Display.get_default().sync()
    print("ready", flush=True)
    if any(layout["mode"] == "silent" for layout in layouts):
        while True:  # ended by the test
            time.sleep(60)
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
