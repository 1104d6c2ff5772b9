#!/usr/bin/python3
"""The phones of the test guest, played on the guest's other Bluetooth controllers (hci1; the BLE
phone on hci2, a controller of its own that the PC meets over LE only) and the second Wi-Fi radio
(wlan1, in the network namespace "phone") through the real daemons only: BlueZ over D-Bus for
the advertisement, the GATT server and discovery, the kernel's RFCOMM sockets for the classic link,
wpa_supplicant and busybox's DHCP client for joining the network the PC hands out.

Python with python3-dbus: a phone exports D-Bus objects that BlueZ calls back (an advertisement, a
GATT application), which python3-dbus does in a few lines, as BlueZ's own test scripts do.

Each phone writes what happened to it as JSON lines to --report (never a passphrase), and runs
until its work is done, the test ends it (SIGTERM) or --lifetime seconds pass.

  phone.py ble      advertises the maker's data, serves the connect service; handed a network, joins
                    it on wlan1 and answers with the address it got, then reaches the PC over TCP
  phone.py listen   scans on hci1 and reports the maker's advertisements it hears (the PC's)
  phone.py classic  opens the PC's RFCOMM service and speaks the connect dialogue
  phone.py remembered  offers the remembered phone's RFCOMM service (a server profile in BlueZ) and
                    answers the PC's pre-connect and connect requests over it
"""

import argparse
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BLUEZ = "org.bluez"
PROPS = "org.freedesktop.DBus.Properties"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"
NETNS = "phone"
IFACE = "wlan1"


class Report:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def __call__(self, event, **fields):
        fields["event"] = event
        fields["t"] = round(time.monotonic(), 3)
        line = json.dumps(fields, sort_keys=True)
        with self.lock:
            with open(self.path, "a") as f:
                f.write(line + "\n")
        print(line, flush=True)


def in_netns(argv, timeout):
    return subprocess.run(["ip", "netns", "exec", NETNS] + argv, capture_output=True, text=True, timeout=timeout)


class WifiStation:
    """The phone's Wi-Fi: a wpa_supplicant of its own on wlan1 in the phone's namespace (invisible
    to the PC's), then a DHCP lease from the network's server."""

    def __init__(self, workdir, report):
        self.workdir = workdir
        self.report = report
        self.pidfile = os.path.join(workdir, "phone-wpa.pid")

    def leave(self):
        try:
            with open(self.pidfile) as f:
                os.kill(int(f.read().strip()), signal.SIGTERM)
        except (OSError, ValueError):
            pass
        for _ in range(50):
            if not os.path.exists(self.pidfile):
                break
            time.sleep(0.1)
        in_netns(["ip", "addr", "flush", "dev", IFACE], 10)
        in_netns(["ip", "link", "set", IFACE, "down"], 10)

    def join(self, ssid, psk, seconds):
        """The address the network gave, and its router (the PC), or None."""
        self.leave()
        conf = os.path.join(self.workdir, "phone-wpa.conf")
        # The passphrase stays in this root-only file; the report and the log never carry it.
        fd = os.open(conf, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            # Only the 2.4 GHz channels are scanned (the PC's networks in the guest are there): a
            # scan of every channel takes seconds under emulation, of the PC's reply wait.
            f.write("freq_list=%s\nnetwork={\n  ssid=%s\n  psk=%s\n  key_mgmt=WPA-PSK\n  scan_ssid=1\n}\n"
                    % (" ".join(str(2407 + 5 * c) for c in range(1, 14)), json.dumps(ssid), json.dumps(psk)))
        in_netns(["ip", "link", "set", IFACE, "up"], 10)
        log = os.path.join(self.workdir, "phone-wpa.log")
        started = in_netns(["wpa_supplicant", "-B", "-i", IFACE, "-c", conf, "-P", self.pidfile, "-f", log, "-t"], 20)
        if started.returncode != 0:
            try:
                with open(log) as f:
                    why = f.read()[-400:]
            except OSError:
                why = ""
            self.report("wifi-failed", why="wpa_supplicant: " + (started.stdout + started.stderr + why).strip())
            return None
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            link = in_netns(["iw", "dev", IFACE, "link"], 10).stdout
            if link.startswith("Connected"):
                break
            time.sleep(0.5)
        else:
            self.report("wifi-failed", why="not associated within %d s" % seconds)
            return None
        self.report("associated", ssid=ssid)
        script = os.path.join(self.workdir, "phone-dhcp.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\ncase $1 in bound|renew)\n"
                    "  ip addr flush dev $interface\n  ip addr add $ip/${mask:-24} dev $interface\n"
                    "  echo \"$ip $router\" > %s.lease ;;\nesac\n" % script)
        os.chmod(script, 0o700)
        left = max(5, int(deadline - time.monotonic()))
        dhcp = self.dhcp_client(["busybox", "udhcpc", "-i", IFACE, "-n", "-q", "-f", "-t", str(max(3, left)),
                                 "-T", "1", "-s", script], left + 5)
        try:
            # A network that names no router (a Wi-Fi Direct group's) leaves the second field out.
            with open(script + ".lease") as f:
                fields = f.read().split()
            ip, router = fields[0], (fields[1:] or [""])[0]
        except (OSError, IndexError):
            self.report("wifi-failed", why="no DHCP lease: " + dhcp.strip()[-300:])
            return None
        os.unlink(script + ".lease")
        self.report("lease", ip=ip, router=router)
        return ip, router

    def dhcp_client(self, argv, seconds):
        """Runs the DHCP client in the phone's namespace: its output. Each line is also kept in
        phone-dhcp.log with the time it came (seconds since 1970, as in the daemons' logs, and the
        report's clock), where a road that failed shows when each request went out."""
        proc = subprocess.Popen(["ip", "netns", "exec", NETNS] + argv, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, errors="replace")
        lines = []

        def read():
            with open(os.path.join(self.workdir, "phone-dhcp.log"), "a") as log:
                log.write("%.3f (t %.3f): %s\n" % (time.time(), time.monotonic(), " ".join(argv)))
                for line in proc.stdout:
                    lines.append(line)
                    log.write("%.3f (t %.3f): %s" % (time.time(), time.monotonic(), line))
                    log.flush()

        reader = threading.Thread(target=read)
        reader.start()
        try:
            proc.wait(seconds)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        reader.join()
        return "".join(lines)

    def reach(self, host, port, message):
        """A TCP connection from the phone's namespace to the PC: what the PC answered."""
        code = ("import socket,sys\ns=socket.create_connection((sys.argv[1],int(sys.argv[2])),10)\n"
                "s.sendall(sys.argv[3].encode()+b'\\n')\nprint(s.recv(200).decode().strip())")
        r = in_netns([sys.executable, "-c", code, host, str(port), message], 30)
        return r.stdout.strip() if r.returncode == 0 else None


class Advertisement(dbus.service.Object):
    def __init__(self, bus, path, company, payload, kind):
        self.props = {
            "Type": kind,
            "ManufacturerData": dbus.Dictionary({dbus.UInt16(company): dbus.Array(payload, signature="y")},
                                                signature="qv"),
        }
        dbus.service.Object.__init__(self, bus, path)

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.props

    @dbus.service.method("org.bluez.LEAdvertisement1")
    def Release(self):
        pass


class Characteristic(dbus.service.Object):
    def __init__(self, bus, path, service, uuid, flags, on_write=None):
        self.path = path
        self.props = {"UUID": uuid, "Service": dbus.ObjectPath(service), "Flags": dbus.Array(flags, signature="s")}
        self.on_write = on_write
        self.notifying = False
        dbus.service.Object.__init__(self, bus, path)

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.props

    @dbus.service.method("org.bluez.GattCharacteristic1", in_signature="aya{sv}")
    def WriteValue(self, value, options):
        if self.on_write:
            self.on_write(bytes(value))

    @dbus.service.method("org.bluez.GattCharacteristic1", in_signature="a{sv}", out_signature="ay")
    def ReadValue(self, options):
        return dbus.Array([], signature="y")

    @dbus.service.method("org.bluez.GattCharacteristic1")
    def StartNotify(self):
        self.notifying = True

    @dbus.service.method("org.bluez.GattCharacteristic1")
    def StopNotify(self):
        self.notifying = False

    def notify(self, text):
        value = dbus.Array(text.encode(), signature="y")
        self.PropertiesChanged("org.bluez.GattCharacteristic1", {"Value": value}, [])

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


class Application(dbus.service.Object):
    """A GATT application: one primary service and its characteristics."""

    def __init__(self, bus, path, uuid):
        self.path = path
        self.service_path = path + "/service0"
        self.uuid = uuid
        self.characteristics = []
        dbus.service.Object.__init__(self, bus, path)
        self.service = dbus.service.Object(bus, self.service_path)

    def add(self, uuid, flags, on_write=None):
        c = Characteristic(dbus.SystemBus(), "%s/char%d" % (self.service_path, len(self.characteristics)),
                           self.service_path, uuid, flags, on_write)
        self.characteristics.append(c)
        return c

    @dbus.service.method(OBJECT_MANAGER, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        out = {dbus.ObjectPath(self.service_path): {"org.bluez.GattService1": {"UUID": self.uuid, "Primary": True}}}
        for c in self.characteristics:
            out[dbus.ObjectPath(c.path)] = {"org.bluez.GattCharacteristic1": c.props}
        return out


def adapter_path(bus, name):
    path = "/org/bluez/" + name
    props = dbus.Interface(bus.get_object(BLUEZ, path), PROPS)
    return path, str(props.Get("org.bluez.Adapter1", "Address"))


def without_secure_connections(adapter, report):
    """The classic phones' host runs without Secure Connections, so its kernel offers no SMP
    channel over BR/EDR. Otherwise the PC's kernel follows every new BR/EDR pairing with SMP over
    the link (cross-transport keys), and under emulation that request reaches the phone's kernel
    before its own read of the link's key size is answered: it fails the pairing ("Encryption key
    size") and the RFCOMM connect with it (EACCES). A real controller answers that read long
    before the other side's request can come over the air. Set through the kernel's management
    channel (Set Secure Connections, off)."""
    import ctypes
    import select
    af_bluetooth, btproto_hci, hci_channel_control, set_secure_conn = 31, 1, 3, 0x002D
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.socket(af_bluetooth, socket.SOCK_RAW | socket.SOCK_CLOEXEC, btproto_hci)
    why = ""
    try:
        if fd < 0:
            why = "socket: " + os.strerror(ctypes.get_errno())
            return
        addr = struct.pack("<HHH", af_bluetooth, 0xFFFF, hci_channel_control)
        if libc.bind(fd, addr, len(addr)) != 0:
            why = "bind: " + os.strerror(ctypes.get_errno())
            return
        index = int(adapter[3:])
        os.write(fd, struct.pack("<HHHB", set_secure_conn, index, 1, 0))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if not select.select([fd], [], [], max(0.0, deadline - time.monotonic()))[0]:
                break
            event = os.read(fd, 1024)
            code, at, _ = struct.unpack_from("<HHH", event)
            # Command Complete (1) or Command Status (2): the opcode answered and its status.
            if code in (1, 2) and at == index and struct.unpack_from("<H", event, 6)[0] == set_secure_conn:
                status = event[8]
                if status != 0:
                    why = "status %d" % status
                return
        why = "no answer"
    finally:
        if fd >= 0:
            os.close(fd)
        if why:
            report("failed", what="Secure Connections off on " + adapter, message=why)


def not_discoverable(bus, path):
    """A phone's LE side is not discoverable over BR/EDR; the PC's service may have left this
    controller discoverable while it was the PC's default for a moment (bluetoothd lists the
    highest index first when it starts), and the flags of a discoverable adapter's advertisement
    leave BR/EDR open, so BlueZ would dial the phone over BR/EDR. BlueZ's own time-out ends it:
    Discoverable false would make the controller unconnectable too."""
    props = dbus.Interface(bus.get_object(BLUEZ, path), PROPS)
    if not bool(props.Get("org.bluez.Adapter1", "Discoverable")):
        return
    timeout = props.Get("org.bluez.Adapter1", "DiscoverableTimeout")
    props.Set("org.bluez.Adapter1", "DiscoverableTimeout", dbus.UInt32(1))
    for _ in range(100):
        if not bool(props.Get("org.bluez.Adapter1", "Discoverable")):
            break
        time.sleep(0.1)
    props.Set("org.bluez.Adapter1", "DiscoverableTimeout", timeout)


def said_ip(args, ip):
    """The address the phone tells the PC it got: its own, none, or a wrong one (where the PC is to
    look the phone up itself, whatever the phone says)."""
    return {"own": ip, "none": "", "wrong": WRONG_IP}[args.says_ip]


WRONG_IP = "192.168.49.254"


def ble_phone(args, report):
    bus = dbus.SystemBus()
    path, address = adapter_path(bus, args.adapter)
    not_discoverable(bus, path)
    loop = GLib.MainLoop()
    station = WifiStation(args.workdir, report)
    app = Application(bus, "/harbo/phone", args.service)
    state = {"busy": False}

    def joined(network):
        # On a thread of its own: joining takes seconds; the answers go out on the main loop.
        ssid, psk = network.get("ssid", ""), network.get("psk", "")
        got = station.join(ssid, psk, args.join_seconds) if args.join else ("192.168.137.20", "")
        if not got:
            GLib.idle_add(notify, json.dumps({"response_code": 2, "ssid": "", "state": 0}))
            return
        ip, router = got
        GLib.idle_add(notify, json.dumps({"response_code": 2, "ssid": said_ip(args, ip), "state": 0}))
        if args.tcp_port and router:
            answer = station.reach(router, args.tcp_port, "phone " + ip)
            report("tcp", host=router, port=args.tcp_port, answer=answer)

    def notify(text):
        notifier.notify(text)
        report("notified", text=text)
        return False

    def written(value):
        text = value.split(b"\0", 1)[0].decode("utf-8", "replace")
        try:
            network = json.loads(text)
        except ValueError:
            report("written", bad=text[:80])
            return
        shown = {k: ("***" if k == "psk" else v) for k, v in network.items()}
        report("written", network=shown)
        if state["busy"]:
            return
        state["busy"] = True
        GLib.idle_add(notify, json.dumps({"response_code": 0, "state": 0}))
        threading.Thread(target=joined, args=(network,), daemon=False).start()

    notifier = app.add(args.notify, ["notify"])
    app.add(args.write, ["write", "write-without-response"], written)
    app.add(args.cancel, ["write", "write-without-response"], lambda v: report("cancelled"))
    gatt = dbus.Interface(bus.get_object(BLUEZ, path), "org.bluez.GattManager1")
    advertising = dbus.Interface(bus.get_object(BLUEZ, path), "org.bluez.LEAdvertisingManager1")
    advert = Advertisement(bus, "/harbo/phone/advert", args.company, bytes.fromhex(args.advert), "peripheral")

    def failed(what):
        def handler(error):
            report("failed", what=what, error=error.get_dbus_name(), message=str(error))
            loop.quit()
        return handler

    if args.service:
        # The connect service, only for a phone that is to be connected.
        gatt.RegisterApplication(app.path, {}, reply_handler=lambda: report("gatt-registered"),
                                 error_handler=failed("RegisterApplication"))
    advertising.RegisterAdvertisement(advert._object_path, {},
                                      reply_handler=lambda: report("advertising", address=address),
                                      error_handler=failed("RegisterAdvertisement"))
    return loop, station.leave


def listen_phone(args, report):
    """Reports each manufacturer data item of the maker's id that hci1 hears, once per payload."""
    bus = dbus.SystemBus()
    path, address = adapter_path(bus, args.adapter)
    loop = GLib.MainLoop()
    heard = set()

    def seen(device, props):
        data = props.get("ManufacturerData")
        if not data or not device.startswith(path + "/"):
            return
        for company, value in data.items():
            payload = bytes(value).hex()
            if int(company) == args.company and (device, payload) not in heard:
                heard.add((device, payload))
                report("heard", device=device, payload=payload)

    def added(obj, interfaces):
        if "org.bluez.Device1" in interfaces:
            seen(str(obj), interfaces["org.bluez.Device1"])

    def changed(interface, props, invalidated, path=None):
        if interface == "org.bluez.Device1":
            seen(str(path), props)

    bus.add_signal_receiver(added, "InterfacesAdded", OBJECT_MANAGER, BLUEZ)
    bus.add_signal_receiver(changed, "PropertiesChanged", PROPS, BLUEZ, path_keyword="path")
    adapter = dbus.Interface(bus.get_object(BLUEZ, path), "org.bluez.Adapter1")
    adapter.SetDiscoveryFilter({"Transport": "le", "DuplicateData": True})
    adapter.StartDiscovery()
    report("listening", address=address)
    manager = dbus.Interface(bus.get_object(BLUEZ, "/"), OBJECT_MANAGER)
    for obj, interfaces in manager.GetManagedObjects().items():
        added(obj, interfaces)
    return loop, lambda: None


def tvl(tag, value):
    data = value.encode()
    return struct.pack(">BI", tag, len(data)) + data


def recv_exactly(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise EOFError("the PC closed the link")
        out += chunk
    return out


def read_frame(sock):
    tag, n = struct.unpack(">BI", recv_exactly(sock, 5))
    if n > 65536:
        raise ValueError("frame of %d bytes" % n)
    return tag, recv_exactly(sock, n).decode("utf-8", "replace") if n else ""


def classic_phone(args, report):
    """The classic phone's dialogue: versions, the connect request, the network, its address."""
    bus = dbus.SystemBus()
    path, address = adapter_path(bus, args.adapter)
    station = WifiStation(args.workdir, report)
    sock = None
    try:
        # BlueZ drops an RFCOMM link from a phone it has no device record for yet when the link
        # outruns the kernel's report of the new connection ("device ... not found"): the phone
        # dials again, as a phone does. The drop can come before the phone's own connect has
        # returned (a busy phone wakes after the PC's DISC), so it reads as the connect's reset.
        for attempt in range(3):
            sock = socket.socket(socket.AF_BLUETOOTH, socket.SOCK_STREAM, socket.BTPROTO_RFCOMM)
            sock.settimeout(args.lifetime)
            sock.bind((address, 0))
            try:
                sock.connect((args.pc, args.channel))
                report("linked", pc=args.pc, channel=args.channel, attempt=attempt + 1)
                sock.sendall(tvl(1, json.dumps({"appsource": 3, "max": 15, "min": 1, "version": args.version})))
                report("frame", tag=read_frame(sock)[0])
                break
            except (ConnectionResetError, EOFError) as e:
                report("dropped", attempt=attempt + 1, error=type(e).__name__)
                sock.close()
                sock = None
                time.sleep(2)
        if sock is None:
            raise EOFError("the PC dropped every link")
        request = {"connect_mode": "ap", "host_id": args.host_id, "hostname": args.name, "open_id": "",
                   "username": ""}
        sock.sendall(tvl(2, json.dumps(request)))
        tag, text = read_frame(sock)
        network = json.loads(text) if tag == 2 else {}
        report("network", tag=tag, ssid=network.get("ssid"), mode=network.get("connect_mode"),
               psk_given=bool(network.get("psk")))
        if tag != 2:
            return None, station.leave
        got = station.join(network.get("ssid", ""), network.get("psk", ""), args.join_seconds) if args.join else None
        ip = got[0] if got else "192.168.137.30"
        request.pop("connect_mode")
        request.update({"phone_ip": said_ip(args, ip), "extra_info": "{}"})
        sock.sendall(tvl(2, json.dumps(request)))
        report("answered", ip=ip)
        tag, _ = read_frame(sock)
        report("frame", tag=tag)
    except (OSError, EOFError, ValueError) as e:
        report("failed", what="classic", error=type(e).__name__, message=str(e))
    finally:
        if sock:
            sock.close()
    return None, station.leave


PHONE_SERVICE_CLASS = "8FA9C715-BD1F-596C-A1B0-13162B15C892"


def read_pc_frame(sock):
    """One PC frame of the pre-connect channel: "PAY_LOAD_1", a 4-byte length, "#pcc", the JSON."""
    head = recv_exactly(sock, 14)
    if head[:10] != b"PAY_LOAD_1":
        raise ValueError("not a frame: %r" % head[:10])
    n = struct.unpack(">I", head[10:])[0]
    if n < 4 or n > 4096:
        raise ValueError("frame of %d bytes" % n)
    body = recv_exactly(sock, n)
    return json.loads(body[4:].decode("utf-8"))


def send_phone_frame(sock, message):
    text = json.dumps(message, separators=(",", ":")).encode()
    sock.sendall(b"PAY_LOAD_1" + struct.pack(">I", len(text)) + text)


class PhoneProfile(dbus.service.Object):
    """The remembered phone's RFCOMM service: BlueZ listens for it and hands each link over."""

    def __init__(self, bus, path, on_link):
        self.on_link = on_link
        dbus.service.Object.__init__(self, bus, path)

    @dbus.service.method("org.bluez.Profile1", in_signature="oha{sv}")
    def NewConnection(self, device, fd, properties):
        sock = socket.socket(socket.AF_BLUETOOTH, socket.SOCK_STREAM, socket.BTPROTO_RFCOMM, fileno=fd.take())
        threading.Thread(target=self.on_link, args=(str(device), sock), daemon=False).start()

    @dbus.service.method("org.bluez.Profile1", in_signature="o")
    def RequestDisconnection(self, device):
        pass

    @dbus.service.method("org.bluez.Profile1")
    def Release(self):
        pass


def remembered_phone(args, report):
    """Offers the phone's service class (upper case: the PC's client profile of the same class,
    registered in the same bluetoothd in lower case, is another registration to BlueZ), answers
    the PC's "device_info" as the account's phone and its "connect_primary" with --answer. A phone
    that accepts with --join joins the group first, as its answer means it is on the network: the
    PC looks it up among the group's stations once the answer came."""
    bus = dbus.SystemBus()
    path, address = adapter_path(bus, args.adapter)
    loop = GLib.MainLoop()
    station = WifiStation(args.workdir, report)

    def link(device, sock):
        report("linked", device=device)
        try:
            sock.settimeout(args.lifetime)
            while True:
                request = read_pc_frame(sock)
                cmd = request.get("cmd")
                param = request.get("param") if isinstance(request.get("param"), dict) else {}
                if cmd == "device_info":
                    report("device-info", deviceType=param.get("deviceType"), isConnectNow=param.get("isConnectNow"),
                           sameAccount=param.get("openId") == args.open_id)
                    send_phone_frame(sock, {"code": "0000", "data": {"connectCount": 0, "openId": args.open_id}})
                elif cmd == "connect_primary":
                    # Never the passphrase in the report: only whether one came.
                    report("connect-primary", ssid=param.get("ssid"), password_given=bool(param.get("password")),
                           connect_type=param.get("connect_type"))
                    got = None
                    if args.answer == "accept" and args.join:
                        got = station.join(param.get("ssid", ""), param.get("password", ""), args.join_seconds)
                    data = {"userDialogSelectResult": args.answer}
                    if got:
                        data["ip"] = got[0]
                    send_phone_frame(sock, {"cmd": "connect_primary", "code": "0000", "reqId": request.get("reqId"),
                                            "data": data})
                    report("answered", answer=args.answer, ip=got[0] if got else "")
                else:
                    report("request", cmd=cmd)
        except (OSError, EOFError, ValueError) as e:
            report("unlinked", error=type(e).__name__, message=str(e))
        finally:
            sock.close()

    profile = PhoneProfile(bus, "/harbo/phone/remembered", link)
    manager = dbus.Interface(bus.get_object(BLUEZ, "/org/bluez"), "org.bluez.ProfileManager1")

    def failed(error):
        report("failed", what="RegisterProfile", error=error.get_dbus_name(), message=str(error))
        loop.quit()

    # A phone answers pages from the PC it knows; BlueZ turns page scanning on for an adapter that
    # is connectable, which it makes discoverable ones (timeout 0: for as long as the phone runs).
    adapter = dbus.Interface(bus.get_object(BLUEZ, path), PROPS)
    before = {k: adapter.Get("org.bluez.Adapter1", k) for k in ("Discoverable", "DiscoverableTimeout")}
    adapter.Set("org.bluez.Adapter1", "DiscoverableTimeout", dbus.UInt32(0))
    adapter.Set("org.bluez.Adapter1", "Discoverable", True)

    def restore():
        station.leave()
        try:
            manager.UnregisterProfile(profile)
        except dbus.DBusException:
            pass
        # Not Discoverable false: bluetoothd makes that the kernel's Set Connectable off, which
        # would leave the controller refusing every page after the phone. BlueZ's own time-out
        # ends discoverability and leaves it connectable, as it was.
        try:
            if not bool(before["Discoverable"]):
                not_discoverable(bus, path)
            adapter.Set("org.bluez.Adapter1", "DiscoverableTimeout", before["DiscoverableTimeout"])
        except dbus.DBusException:
            pass

    options = {"Role": "server", "Channel": dbus.UInt16(args.channel), "Name": "remembered phone",
               "RequireAuthentication": False, "RequireAuthorization": False}
    manager.RegisterProfile(profile, PHONE_SERVICE_CLASS, options,
                            reply_handler=lambda: report("registered", address=address),
                            error_handler=failed)
    return loop, restore


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("role", choices=["ble", "listen", "classic", "remembered"])
    parser.add_argument("--report", required=True)
    parser.add_argument("--workdir", default="/tmp")
    parser.add_argument("--adapter", default="", help="hci2 for the BLE phone, hci1 for the others")
    parser.add_argument("--company", type=lambda t: int(t, 0), default=0xFFFF)
    parser.add_argument("--advert", default="")
    parser.add_argument("--service", default="")
    parser.add_argument("--notify", default="")
    parser.add_argument("--write", default="")
    parser.add_argument("--cancel", default="")
    parser.add_argument("--join", action="store_true", help="join the network handed over on wlan1")
    parser.add_argument("--join-seconds", type=int, default=60)
    parser.add_argument("--says-ip", choices=["own", "none", "wrong"], default="own",
                        help="the address the phone reports to the PC once it joined")
    parser.add_argument("--tcp-port", type=int, default=0)
    parser.add_argument("--pc", default="")
    parser.add_argument("--channel", type=int, default=22)
    parser.add_argument("--version", type=int, default=1,
                        help="the classic phone's version: 1 asks for the hotspot, 2 for a Wi-Fi Direct group")
    parser.add_argument("--host-id", default="A10000000001")
    parser.add_argument("--name", default="demo-phone")
    parser.add_argument("--lifetime", type=int, default=300)
    parser.add_argument("--open-id", default="")
    parser.add_argument("--answer", default="refuse", help="the user's choice on the phone: accept, busy, refuse")
    args = parser.parse_args()
    args.adapter = args.adapter or ("hci2" if args.role == "ble" else "hci1")
    report = Report(args.report)
    if args.role in ("classic", "remembered"):
        without_secure_connections(args.adapter, report)
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    loop, cleanup = {"ble": ble_phone, "listen": listen_phone, "classic": classic_phone,
                     "remembered": remembered_phone}[args.role](args, report)
    if loop:
        GLib.timeout_add_seconds(args.lifetime, loop.quit)
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
        loop.run()
    cleanup()
    report("ended")


if __name__ == "__main__":
    main()
