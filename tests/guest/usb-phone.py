#!/usr/bin/env python3
"""A phone with USB debugging on, plugged into the test guest's USB bus.

usb-phone.py --report FILE

Runs as root inside the guest: the kernel's dummy USB controller (dummy_hcd) joins a gadget of
its own to the guest's USB bus, as a cable would. The gadget (configfs) is the phone: the demo
ids 1234:5678 and one interface of the debugging class (vendor class 0xff, subclass 0x42,
protocol 1) from FunctionFS, whose descriptors this process writes and keeps open while the phone
is plugged in. SIGTERM unplugs it and removes the gadget. Its report: JSON objects a line
({"event": "plugged", "udc": ...}, {"event": "failed", "why": ...}).
"""
import argparse
import json
import os
import signal
import struct
import subprocess
import sys
import time

GADGET = "/sys/kernel/config/usb_gadget/harbo-phone"
FFS = "/run/harbo-phone-ffs"

report_file = None
ep0 = None


def report(obj):
    obj["t"] = round(time.monotonic(), 3)
    with open(report_file, "a") as f:
        f.write(json.dumps(obj) + "\n")


def write(path, value):
    with open(path, "w") as f:
        f.write(value)


def descriptors():
    # FunctionFS's descriptors, format 2: full and high speed, one interface with two bulk endpoints.
    def interface():
        return struct.pack("<BBBBBBBBB", 9, 4, 0, 0, 2, 0xFF, 0x42, 0x01, 1)

    def endpoint(address, size):
        return struct.pack("<BBBBHB", 7, 5, address, 2, size, 0)

    full = interface() + endpoint(0x81, 64) + endpoint(0x02, 64)
    high = interface() + endpoint(0x81, 512) + endpoint(0x02, 512)
    body = struct.pack("<II", 3, 3) + full + high
    head = struct.pack("<III", 3, 12 + len(body), 1 | 2)
    return head + body


def strings():
    text = b"ADB Interface\0"
    body = struct.pack("<H", 0x0409) + text
    return struct.pack("<IIII", 2, 16 + len(body), 1, 1) + body


def unplug():
    global ep0
    if ep0 is not None:
        os.close(ep0)
        ep0 = None
    try:
        write(GADGET + "/UDC", "\n")
    except OSError:
        pass
    for path in (GADGET + "/configs/c.1/ffs.adb",):
        if os.path.islink(path):
            os.unlink(path)
    for d in (GADGET + "/configs/c.1/strings/0x409", GADGET + "/configs/c.1", GADGET + "/functions/ffs.adb",
              GADGET + "/strings/0x409"):
        try:
            os.rmdir(d)
        except OSError:
            pass
    subprocess.run(["umount", FFS], stderr=subprocess.DEVNULL)
    try:
        os.rmdir(GADGET)
    except OSError:
        pass


def main():
    global report_file, ep0
    parser = argparse.ArgumentParser()
    parser.add_argument("--report", required=True)
    args = parser.parse_args()
    report_file = args.report
    try:
        for module in ("dummy_hcd", "libcomposite", "usb_f_fs"):
            subprocess.run(["modprobe", module], check=True)
        if not os.path.isdir("/sys/kernel/config/usb_gadget"):
            subprocess.run(["mount", "-t", "configfs", "none", "/sys/kernel/config"], check=True)
        os.makedirs(GADGET + "/strings/0x409", exist_ok=True)
        write(GADGET + "/idVendor", "0x1234")
        write(GADGET + "/idProduct", "0x5678")
        write(GADGET + "/strings/0x409/manufacturer", "Demo")
        write(GADGET + "/strings/0x409/product", "Demo Phone (USB)")
        write(GADGET + "/strings/0x409/serialnumber", "DEMO0001")
        os.makedirs(GADGET + "/functions/ffs.adb", exist_ok=True)
        os.makedirs(GADGET + "/configs/c.1/strings/0x409", exist_ok=True)
        write(GADGET + "/configs/c.1/strings/0x409/configuration", "adb")
        os.symlink(GADGET + "/functions/ffs.adb", GADGET + "/configs/c.1/ffs.adb")
        os.makedirs(FFS, exist_ok=True)
        subprocess.run(["mount", "-t", "functionfs", "adb", FFS], check=True)
        ep0 = os.open(FFS + "/ep0", os.O_RDWR)
        os.write(ep0, descriptors())
        os.write(ep0, strings())
        udc = sorted(os.listdir("/sys/class/udc"))[0]
        write(GADGET + "/UDC", udc)
    except (OSError, subprocess.CalledProcessError, IndexError) as e:
        report({"event": "failed", "why": str(e)})
        unplug()
        return 1
    report({"event": "plugged", "udc": udc})
    ended = []
    signal.signal(signal.SIGTERM, lambda *a: ended.append(1))
    while not ended:
        time.sleep(0.2)
    unplug()
    report({"event": "unplugged"})
    return 0


if __name__ == "__main__":
    sys.exit(main())
