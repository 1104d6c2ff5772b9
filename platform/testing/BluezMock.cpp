#include "BluezMock.h"

#include <sdbus-c++/sdbus-c++.h>

namespace platform::testing {
namespace {

constexpr const char* kMock = "org.freedesktop.DBus.Mock";
constexpr const char* kBluezMock = "org.bluez.Mock";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kCharacteristic = "org.bluez.GattCharacteristic1";

// The unique name of the process whose call the mock's code answers now (dbusmock does not hand
// it to the code: it is the message that dbus-python's dispatch holds further up the stack).
constexpr const char* kCaller = R"PY(
def caller():
    import inspect
    for f in inspect.stack():
        m = f.frame.f_locals.get('message')
        if m is not None and hasattr(m, 'get_sender'):
            return str(m.get_sender())
    return ''
)PY";

// Emits PropertiesChanged of one interface of a mock object after storing the values.
constexpr const char* kChanged = R"PY(
def changed(obj, iface, props):
    for k, v in props.items():
        obj.props.setdefault(iface, {})[k] = v
    obj.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as', [iface, props, []])
)PY";

std::unique_ptr<sdbus::IProxy> mockProxy(DbusTestBus& bus, const std::string& path) {
    auto proxy = sdbus::createProxy(bus.client(), "org.bluez", path);
    proxy->finishRegistration();
    return proxy;
}

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// A phone's answer to ConnectProfile: BlueZ hands the PC's client profile of the UUID one end of
// the link (and keeps its own, as bluetoothd keeps the connection's io). A device whose services
// BlueZ still looks up answers InProgress.
const std::string kConnectProfile =
    "if getattr(self, 'busy', 0) > 0:\n"
    "    self.busy -= 1\n"
    "    raise dbus.exceptions.DBusException('br-connection-busy', name='org.bluez.Error.InProgress')\n"
    "import socket\n"
    "uuid = str(args[0]).lower()\n"
    "failure = getattr(self, 'profile_failure', None)\n"
    "if failure:\n"
    "    raise dbus.exceptions.DBusException(str(failure[1]), name=str(failure[0]))\n"
    "profiles = getattr(objects['/org/bluez'], 'profiles', {})\n"
    "if uuid not in profiles:\n"
    "    raise dbus.exceptions.DBusException('Operation currently not available', name='org.bluez.Error.NotAvailable')\n"
    "owner, ppath = profiles[uuid][0], profiles[uuid][1]\n"
    "pc, phone = socket.socketpair()\n"
    "self.phone_end = phone\n"
    "self.connection.call_blocking(owner, ppath, 'org.bluez.Profile1', 'NewConnection', 'oha{sv}', "
    "[dbus.ObjectPath(self.path), dbus.types.UnixFd(pc), {}], timeout=5)\n"
    "self.kept = getattr(self, 'kept', []) + [pc]\n";

}  // namespace

BluezMock::BluezMock(DbusTestBus& bus) : bus_(bus) {
    bus_.startTemplate("bluez5", "org.bluez");
    // Helpers on the root object: make an object with its interface (announced as BlueZ does),
    // a phone's advertisement, a Python attribute of any object.
    addMethod("/", kBluezMock, "Export", "osa{sv}", "",
              "path, iface, props = args\n"
              "self.AddObject(path, iface, props, [])\n"
              "self.EmitSignal('org.freedesktop.DBus.ObjectManager', 'InterfacesAdded', 'oa{sa{sv}}', "
              "[dbus.ObjectPath(path), {iface: props}])\n");
    // A phone advertises from now on; BlueZ hears it only while the adapter's radio is on and
    // something discovers. A phone not heard keeps a device object when BlueZ knows it from
    // before (the tests' phones were met once: the object is made as BlueZ's record of it, without
    // anything heard, so without RSSI).
    addMethod("/", kBluezMock, "PhoneAdvertises", "ssqayn", "o",
              "adapter, address, company, data, rssi = args\n"
              "apath = '/org/bluez/' + adapter\n"
              "path = apath + '/dev_' + address.replace(':', '_').upper()\n"
              "objects[apath].on_air[address] = (int(company), bytes(data), int(rssi))\n"
              "if not objects[apath].hear_phones(address) and path not in objects:\n"
              "    def quiet(iface, member, sig, sargs, emit=self.EmitSignal):\n"
              "        if member == 'InterfacesAdded':\n"
              "            for props in sargs[1].values():\n"
              "                props.pop('RSSI', None)\n"
              "        emit(iface, member, sig, sargs)\n"
              "    self.EmitSignal = quiet\n"
              "    try:\n"
              "        self.AddDevice(adapter, address, 'phone')\n"
              "    finally:\n"
              "        del self.EmitSignal\n"
              "    objects[path].props['org.bluez.Device1'].pop('RSSI', None)\n"
              "ret = dbus.ObjectPath(path)\n");
    // The phone stops advertising.
    addMethod("/", kBluezMock, "PhoneQuiet", "ss", "", "objects['/org/bluez/' + args[0]].on_air.pop(args[1], None)\n");
    // An attribute of an object BlueZ has not made yet (a phone's GATT objects before its services
    // were discovered) is set when it is made.
    addMethod("/", kBluezMock, "SetAttribute", "ssv", "",
              "if args[0] in objects:\n"
              "    setattr(objects[args[0]], args[1], args[2])\n"
              "else:\n"
              "    self.pending_attrs.setdefault(args[0], {})[args[1]] = args[2]\n");
    // A phone's GATT objects: BlueZ makes them when it discovers the phone's services (src/device.c,
    // gatt_client_ready_cb, then ServicesResolved), not before the first Connect; a bonded phone's
    // are there from BlueZ's cache.
    addMethod("/", kBluezMock, "PhoneNotifies", "oay", "",
              std::string(kChanged) +
                  "changed(objects[args[0]], 'org.bluez.GattCharacteristic1', "
                  "{'Value': dbus.Array([dbus.Byte(b) for b in bytes(args[1])], signature='y')})\n");
    // BlueZ's gdbus holds back the signals of objects it made and properties it changed, and sends
    // them when its main loop gets round to it, or at the latest before its next message (bluez
    // gdbus/object.c, g_dbus_send_message: "Flush pending signal to guarantee message order"). A
    // device whose record was already waiting to be signalled then has ServicesResolved signalled
    // before the InterfacesAdded of the GATT objects it resolved. The mock holds them (for a phone
    // told to announce late) until the next call it answers.
    addMethod("/", kBluezMock, "DefineGatt", "", "",
              "self.pending_attrs = {}\n"
              "self.held_signals = []\n"
              "import dbus.lowlevel\n"
              "def flush_held(connection, message, root=self, lowlevel=dbus.lowlevel):\n"
              "    if isinstance(message, lowlevel.MethodCallMessage):\n"
              "        held, root.held_signals = root.held_signals, []\n"
              "        for emit in held:\n"
              "            emit()\n"
              "    return lowlevel.HANDLER_RESULT_NOT_YET_HANDLED\n"
              "self.connection.add_message_filter(flush_held)\n"
              "def export_gatt(dev, root=self, objects=objects, dbus=dbus):\n"
              "    for path, iface, props, methods in getattr(dev, 'gatt_objects', []):\n"
              "        if str(path) in objects:\n"
              "            continue\n"
              "        root.AddObject(path, iface, props, [])\n"
              "        obj = objects[str(path)]\n"
              "        for name, in_sig, out_sig, code in methods:\n"
              "            obj.AddMethod(iface, name, in_sig, out_sig, code)\n"
              "        for k, v in root.pending_attrs.pop(str(path), {}).items():\n"
              "            setattr(obj, k, v)\n"
              "        emit = lambda path=path, iface=iface, props=props: root.EmitSignal("
              "'org.freedesktop.DBus.ObjectManager', 'InterfacesAdded', 'oa{sa{sv}}', "
              "[dbus.ObjectPath(path), {iface: props}])\n"
              "        if getattr(dev, 'announce_late', False):\n"
              "            root.held_signals.append(emit)\n"
              "        else:\n"
              "            emit()\n"
              "self.export_gatt = export_gatt\n");
    mockProxy(bus_, "/")->callMethod("DefineGatt").onInterface(kBluezMock);
    addMethod("/", kBluezMock, "GattObjects", "oa(osa{sv}a(ssss))b", "",
              "dev = objects[args[0]]\n"
              "dev.gatt_objects = list(args[1])\n"
              "if args[2]:\n"
              "    self.export_gatt(dev)\n");
    // An adapter leaves as bluetoothd removes it (src/adapter.c, adapter_remove): its devices with
    // their objects first; then its advertising manager goes (src/advertising.c,
    // btd_adv_manager_destroy) and every advertisement registered or being registered there is
    // told Release, a registration still under way answered "Failed to complete registration"
    // (client_free). gdbus sends the manager's InterfacesRemoved before the first of those
    // messages, so with any advertisement it comes alone, before them; Adapter1 goes last
    // (btd_adapter_unref), in the same InterfacesRemoved as the manager when nothing was sent
    // between.
    addMethod("/", kBluezMock, "RemoveAdapterAsBluez", "s", "",
              "apath = '/org/bluez/' + args[0]\n"
              "adapter = objects[apath]\n"
              "om = 'org.freedesktop.DBus.ObjectManager'\n"
              "manager = 'org.bluez.LEAdvertisingManager1'\n"
              "below = []\n"
              "for path in objects:\n"
              "    if path.startswith(apath + '/'):\n"
              "        below.append(path)\n"
              "for path in sorted(below, key=len, reverse=True):\n"
              "    interfaces = list(objects[path].props.keys())\n"
              "    self.RemoveObject(path)\n"
              "    self.EmitSignal(om, 'InterfacesRemoved', 'oas', [dbus.ObjectPath(path), interfaces])\n"
              "clients = list(adapter.ads.keys())\n"
              "held = getattr(adapter, 'held', None)\n"
              "adapter.held = None\n"
              "if held:\n"
              "    clients.append(held[0])\n"
              "gone = [manager] if adapter.props.pop(manager, None) is not None else []\n"
              "adapter.manager_up = False\n"
              "rest = list(adapter.props.keys())\n"
              "if clients and gone:\n"
              "    self.EmitSignal(om, 'InterfacesRemoved', 'oas', [dbus.ObjectPath(apath), gone])\n"
              "    gone = []\n"
              "adapter.ads.clear()\n"
              "for owner, path in clients:\n"
              "    msg = dbus.lowlevel.MethodCallMessage(owner, path, 'org.bluez.LEAdvertisement1', 'Release')\n"
              "    msg.set_no_reply(True)\n"
              "    self.connection.send_message(msg)\n"
              "if held:\n"
              "    held[1](dbus.exceptions.DBusException('Failed to complete registration', name='org.bluez.Error.Failed'))\n"
              "self.RemoveObject(apath)\n"
              "self.EmitSignal(om, 'InterfacesRemoved', 'oas', [dbus.ObjectPath(apath), gone + rest])\n");
    // An adapter as the template makes it, with the methods the caller adds, in one call (so
    // nothing is answered for it before it is whole). bluetoothd 5.66 aborts when the radio of an
    // adapter holding a registered advertisement goes off: the power-down clears Discoverable,
    // BlueZ refreshes the advertisement (src/adapter.c, settings_changed), the powered-down
    // controller rejects it, and add_client_complete (src/advertising.c) answers the rejection to a
    // registration call a refresh does not have, which libdbus aborts on. Seen every time in the
    // test guest (docs/REAL-DAEMONS.md): the mock's BlueZ leaves the bus the same way, after Powered
    // false was signalled.
    // The adapter is announced by the steps named (AnnounceAdapter), not by the template.
    addMethod("/", kBluezMock, "AddWholeAdapter", "ssa(sssss)s", "s",
              "name, address, methods, steps = args\n"
              "def quiet(iface, member, sig, sargs, emit=self.EmitSignal):\n"
              "    if member != 'InterfacesAdded':\n"
              "        emit(iface, member, sig, sargs)\n"
              "self.EmitSignal = quiet\n"
              "try:\n"
              "    path = self.AddAdapter(name, 'harbo-pc')\n"
              "finally:\n"
              "    del self.EmitSignal\n"
              "adapter = objects[path]\n"
              "adapter.AddProperty('org.bluez.Adapter1', 'Roles', dbus.Array(['central', 'peripheral'], signature='s'))\n"
              "for iface, method, in_sig, out_sig, code in methods:\n"
              "    adapter.AddMethod(iface, method, in_sig, out_sig, code)\n"
              // RegisterAdvertisement answers when it is done, which may be later (a held one).
              "adapter.methods['org.bluez.LEAdvertisingManager1']['RegisterAdvertisement'][3]._dbus_async_callbacks = "
              "('ok', 'err')\n"
              "if address:\n"
              "    adapter.props['org.bluez.Adapter1']['Address'] = dbus.String(address)\n"
              "import os\n"
              "from gi.repository import GLib\n"
              // The phones advertising near this adapter now, and BlueZ hearing them: only while the
              // radio is on and something discovers (src/adapter.c, device_found_callback, is fed by
              // the controller's scan).
              // Advertisements by their owner's unique name and path (src/advertising.c,
              // register_advertisement and manager_find_client), each dropped when its owner
              // leaves the bus (client_disconnect_cb).
              "adapter.ads = {}\n"
              "def owner_left(name, old, new, adapter=adapter):\n"
              "    if not new and name.startswith(':'):\n"
              "        for key in [k for k in adapter.ads if k[0] == name]:\n"
              "            del adapter.ads[key]\n"
              "adapter.connection.add_signal_receiver(owner_left, signal_name='NameOwnerChanged', "
              "dbus_interface='org.freedesktop.DBus', bus_name='org.freedesktop.DBus', path='/org/freedesktop/DBus')\n"
              "adapter.on_air = {}\n"
              "def hear_phones(only=None, adapter=adapter, objects=objects, dbus=dbus):\n"
              "    p = adapter.props['org.bluez.Adapter1']\n"
              "    if not (p['Powered'] and p['Discovering']):\n"
              "        return False\n"
              "    name = adapter.path.rsplit('/', 1)[1]\n"
              "    for address, (company, data, rssi) in list(adapter.on_air.items()):\n"
              "        if only is not None and address != only:\n"
              "            continue\n"
              "        path = adapter.path + '/dev_' + address.replace(':', '_').upper()\n"
              "        md = dbus.Dictionary({dbus.UInt16(company): dbus.Array([dbus.Byte(b) for b in data], "
              "signature='y', variant_level=1)}, signature='qv')\n"
              "        heard = {'ManufacturerData': md, 'RSSI': dbus.Int16(rssi)}\n"
              // A device heard for the first time is announced with what was heard, in its
              // InterfacesAdded alone: gdbus sends no PropertiesChanged of an interface it has not
              // announced yet, and the announcement carries the values the device holds when it goes
              // out (bluez gdbus/object.c, g_dbus_emit_property_changed_full and process_changes).
              "        if path not in objects:\n"
              "            root = objects['/']\n"
              "            def announced(iface, member, sig, sargs, emit=root.EmitSignal, heard=heard):\n"
              "                if member == 'InterfacesAdded':\n"
              "                    sargs[1]['org.bluez.Device1'].update(heard)\n"
              "                emit(iface, member, sig, sargs)\n"
              "            root.EmitSignal = announced\n"
              "            try:\n"
              "                root.AddDevice(name, address, 'phone')\n"
              "            finally:\n"
              "                del root.EmitSignal\n"
              "            objects[path].props['org.bluez.Device1'].update(heard)\n"
              "            continue\n"
              "        dev = objects[path]\n"
              "        dev.props['org.bluez.Device1'].update(heard)\n"
              "        dev.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as', "
              "['org.bluez.Device1', heard, []])\n"
              "    return True\n"
              "adapter.hear_phones = hear_phones\n"
              // Powering off (src/adapter.c, adapter_stop) drops every discovery session and
              // signals Discovering false with Powered false, in one PropertiesChanged.
              "def watched(iface, member, sig, sargs, emit=adapter.EmitSignal, adapter=adapter, os=os, GLib=GLib):\n"
              "    if member == 'PropertiesChanged' and sargs[0] == 'org.bluez.Adapter1' and "
              "sargs[1].get('Powered', True) == False:\n"
              "        adapter.discovery_clients = set()\n"
              "        if adapter.props['org.bluez.Adapter1'].get('Discovering'):\n"
              "            adapter.props['org.bluez.Adapter1']['Discovering'] = dbus.Boolean(False)\n"
              "            sargs[1]['Discovering'] = dbus.Boolean(False)\n"
              "    emit(iface, member, sig, sargs)\n"
              "    if member == 'PropertiesChanged' and sargs[0] == 'org.bluez.Adapter1' and "
              "sargs[1].get('Powered', True) == False and getattr(adapter, 'ads', {}):\n"
              // As soon as the call is done and what it sent (the signal, its answer) is out,
              // before anything else is answered: the abort follows the refresh at once.
              "        GLib.idle_add(lambda conn=adapter.connection: (conn.flush(), os._exit(134)), priority=GLib.PRIORITY_HIGH)\n"
              "adapter.EmitSignal = watched\n"
              // How bluetoothd announces an adapter (src/adapter.c, adapter_register; src/advertising.c,
              // read_adv_features_callback), step by step: its object with Adapter1 when it read the
              // controller, the radio off ("object") or on already ("powered-object"); its advertising
              // manager only once the controller answered its advertising features, alone ("manager")
              // or in the same InterfacesAdded when that answer came before gdbus sent it ("+manager");
              // Powered true when AutoEnable switched the radio on ("power"). Until its manager is
              // announced the adapter has none: a registration is answered as libdbus answers a
              // method of an interface the object lacks.
              "adapter.manager_up = False\n"
              "def announce(step, adapter=adapter, root=self, dbus=dbus):\n"
              "    manager = {'ActiveInstances': dbus.Byte(0), 'SupportedInstances': dbus.Byte(4), "
              "'SupportedIncludes': dbus.Array(['tx-power', 'appearance', 'local-name'], signature='s')}\n"
              "    interfaces = {}\n"
              "    if step.split('+')[0] in ('object', 'powered-object'):\n"
              "        adapter.props['org.bluez.Adapter1']['Powered'] = dbus.Boolean(step.startswith('powered'))\n"
              "        interfaces['org.bluez.Adapter1'] = adapter.props['org.bluez.Adapter1']\n"
              "    if step.endswith('manager'):\n"
              "        adapter.props['org.bluez.LEAdvertisingManager1'] = manager\n"
              "        adapter.manager_up = True\n"
              "        interfaces['org.bluez.LEAdvertisingManager1'] = manager\n"
              "    if interfaces:\n"
              "        root.EmitSignal('org.freedesktop.DBus.ObjectManager', 'InterfacesAdded', 'oa{sa{sv}}', "
              "[dbus.ObjectPath(adapter.path), interfaces])\n"
              "    elif step == 'power':\n"
              "        adapter.UpdateProperties('org.bluez.Adapter1', {'Powered': dbus.Boolean(True)})\n"
              "    else:\n"
              "        raise dbus.exceptions.DBusException('no such step: ' + step, name='org.bluez.Mock.Error')\n"
              "adapter.announce = announce\n"
              "for step in steps.split(','):\n"
              "    announce(step)\n"
              "ret = path\n");
    // BlueZ's profile manager keeps what was registered and by whom: a profile is its owner's
    // unique name and path (bluez src/profile.c, register_profile and find_ext_profile), dropped
    // when its owner leaves the bus (ext_exited).
    addMethod("/org/bluez", "org.bluez.ProfileManager1", "RegisterProfile", "osa{sv}", "",
              std::string(kCaller) +
                  "path, uuid, options = args\n"
                  "if not hasattr(self, 'profiles'):\n"
                  "    self.profiles = {}\n"
                  "    def owner_left(name, old, new, manager=self):\n"
                  "        if not new and name.startswith(':'):\n"
                  "            for k in [k for k, p in manager.profiles.items() if p[0] == name]:\n"
                  "                del manager.profiles[k]\n"
                  "    self.connection.add_signal_receiver(owner_left, signal_name='NameOwnerChanged', "
                  "dbus_interface='org.freedesktop.DBus', bus_name='org.freedesktop.DBus', path='/org/freedesktop/DBus')\n"
                  "for p in self.profiles.values():\n"
                  "    if p[0] == caller() and p[1] == path:\n"
                  "        raise dbus.exceptions.DBusException('already registered', name='org.bluez.Error.AlreadyExists')\n"
                  // BlueZ 5.60 and later (src/profile.c, register_profile and btd_profile_find_uuid):
                  // a UUID that any process registered already is refused, compared as the text it
                  // was given (g_strcmp0: the same UUID in other letter case is accepted).
                  "for p in self.profiles.values():\n"
                  "    if p[2] == str(uuid):\n"
                  "        raise dbus.exceptions.DBusException('UUID already registered', name='org.bluez.Error.NotPermitted')\n"
                  "self.profiles[str(uuid).lower()] = (caller(), path, str(uuid), options)\n");
    addMethod("/org/bluez", "org.bluez.ProfileManager1", "UnregisterProfile", "o", "",
              std::string(kCaller) +
              "profiles = getattr(self, 'profiles', {})\n"
              "sender, gone = caller(), []\n"
              "for k, p in profiles.items():\n"
              "    if p[0] == sender and p[1] == args[0]:\n"
              "        gone.append(k)\n"
              "if not gone:\n"
              "    raise dbus.exceptions.DBusException('Does Not Exist', name='org.bluez.Error.DoesNotExist')\n"
              "for k in gone:\n"
              "    del profiles[k]\n");
    addMethod("/org/bluez", kBluezMock, "Profiles", "", "a(sosa{sv})",
              "ret = [(p[0], p[1], p[2], p[3]) for p in getattr(self, 'profiles', {}).values()]\n");
    // A phone opens the PC's service: BlueZ hands the profile registered for the UUID one end of
    // the link; the other end is the test's.
    addMethod("/", kBluezMock, "IncomingPhone", "os", "h",
              "import socket\n"
              "device, uuid = args\n"
              "profile = getattr(objects['/org/bluez'], 'profiles', {})[str(uuid).lower()]\n"
              "pc, phone = socket.socketpair()\n"
              "self.connection.call_blocking(profile[0], profile[1], 'org.bluez.Profile1', 'NewConnection', 'oha{sv}', "
              "[dbus.ObjectPath(device), dbus.types.UnixFd(pc), {}], timeout=5)\n"
              // bluetoothd keeps its own end of every link it hands a profile (src/profile.c: the
              // connection's io stays until the link hangs up): so does the mock.
              "self.kept = getattr(self, 'kept', []) + [pc]\n"
              "ret = dbus.types.UnixFd(phone)\n"
              "phone.close()\n");
    // BlueZ (or what claims to be it) hands the profile a descriptor that is no stream socket: a pipe,
    // or a datagram socket. The error the profile answers with; empty when it took it.
    addMethod("/", kBluezMock, "IncomingOther", "oss", "s",
              "import os, socket\n"
              "device, uuid, kind = args\n"
              "profile = getattr(objects['/org/bluez'], 'profiles', {})[str(uuid).lower()]\n"
              "if kind == 'pipe':\n"
              "    mine, theirs = os.pipe()\n"
              "else:\n"
              "    a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
              "    mine, theirs = a.detach(), b.detach()\n"
              "ret = ''\n"
              "try:\n"
              "    self.connection.call_blocking(profile[0], profile[1], 'org.bluez.Profile1', 'NewConnection', 'oha{sv}', "
              "[dbus.ObjectPath(device), dbus.types.UnixFd(theirs), {}], timeout=5)\n"
              "except dbus.exceptions.DBusException as e:\n"
              "    ret = e.get_dbus_name()\n"
              "os.close(mine)\n"
              "os.close(theirs)\n");
    addMethod("/", kBluezMock, "RequestDisconnection", "os", "",
              "device, uuid = args\n"
              "profile = getattr(objects['/org/bluez'], 'profiles', {})[str(uuid).lower()]\n"
              "self.connection.call_blocking(profile[0], profile[1], 'org.bluez.Profile1', 'RequestDisconnection', 'o', "
              "[dbus.ObjectPath(device)], timeout=5)\n");
    setAttribute("/", "connect_profile_code", sdbus::Variant(kConnectProfile));
}

int BluezMock::incomingPhone(const std::string& devicePath, const std::string& uuid) {
    sdbus::UnixFd fd;
    mockProxy(bus_, "/")
        ->callMethod("IncomingPhone")
        .onInterface(kBluezMock)
        .withArguments(sdbus::ObjectPath(devicePath), uuid)
        .storeResultsTo(fd);
    return fd.release();
}

std::string BluezMock::incomingOther(const std::string& devicePath, const std::string& uuid, const std::string& kind) {
    std::string error;
    mockProxy(bus_, "/")
        ->callMethod("IncomingOther")
        .onInterface(kBluezMock)
        .withArguments(sdbus::ObjectPath(devicePath), uuid, kind)
        .storeResultsTo(error);
    return error;
}

void BluezMock::requestDisconnection(const std::string& devicePath, const std::string& uuid) {
    mockProxy(bus_, "/")
        ->callMethod("RequestDisconnection")
        .onInterface(kBluezMock)
        .withArguments(sdbus::ObjectPath(devicePath), uuid);
}

void BluezMock::addMethod(const std::string& path, const std::string& interface, const std::string& name,
                          const std::string& in, const std::string& out, const std::string& code) {
    mockProxy(bus_, path)
        ->callMethod("AddMethod")
        .onInterface(kMock)
        .withArguments(interface, name, in, out, code);
}

void BluezMock::announceServicesLate(const std::string& devicePath) {
    setAttribute(devicePath, "announce_late", sdbus::Variant(true));
}

void BluezMock::setAttribute(const std::string& path, const std::string& name, const sdbus::Variant& value) {
    mockProxy(bus_, "/")->callMethod("SetAttribute").onInterface(kBluezMock).withArguments(path, name, value);
}

std::string BluezMock::addAdapter(const std::string& name, const std::string& address, const std::string& announced) {
    // What the template leaves out: the LE roles and the advertising manager, which reads the
    // advertisement back from the process that registers it. Its answer is sent by the code (ok,
    // err): a held registration is answered only when the adapter goes.
    std::vector<sdbus::Struct<std::string, std::string, std::string, std::string, std::string>> methods;
    methods.push_back({"org.bluez.LEAdvertisingManager1", "RegisterAdvertisement", "oa{sv}", "",
              std::string(kCaller) +
                  "ok, err = _['ok'], _['err']\n"
                  "path, options = args\n"
                  "if not self.manager_up:\n"
                  "    raise dbus.exceptions.DBusException('Method RegisterAdvertisement with signature oa{sv} on interface "
                  "org.bluez.LEAdvertisingManager1 does not exist', name='org.freedesktop.DBus.Error.UnknownMethod')\n"
                  "refusal = getattr(self, 'refuse_ads', None)\n"
                  "if refusal:\n"
                  "    raise dbus.exceptions.DBusException(str(refusal[1]), name=str(refusal[0]))\n"
                  // The controller went down while BlueZ added the advertisement: the kernel rejects
                  // it and BlueZ answers "Failed to register advertisement" (add_client_complete).
                  "if getattr(self, 'power_down_on_register', False):\n"
                  "    self.power_down_on_register = False\n"
                  "    self.UpdateProperties('org.bluez.Adapter1', {'Powered': dbus.Boolean(False)})\n"
                  "    raise dbus.exceptions.DBusException('Failed to register advertisement', name='org.bluez.Error.Failed')\n"
                  "owner = caller()\n"
                  "if (owner, path) in self.ads:\n"
                  "    raise dbus.exceptions.DBusException('Already Exists', name='org.bluez.Error.AlreadyExists')\n"
                  // Taken, and waiting for the controller: bluetoothd keeps the call (and the client)
                  // until the controller answers, or answers it when the adapter goes.
                  "if getattr(self, 'hold_next', False):\n"
                  "    self.hold_next = False\n"
                  "    self.held = ((owner, path), err)\n"
                  "else:\n"
                  "    props = self.connection.call_blocking(owner, path, 'org.freedesktop.DBus.Properties', 'GetAll', "
                  "'s', ['org.bluez.LEAdvertisement1'], timeout=5)\n"
                  "    if str(props.get('Type', '')) not in ('broadcast', 'peripheral'):\n"
                  "        raise dbus.exceptions.DBusException('bad type', name='org.bluez.Error.InvalidArguments')\n"
                  "    self.ads[(owner, path)] = props\n"
                  "    if getattr(self, 'answer_late', False):\n"
                  "        self.answer_late = False\n"
                  "        raise dbus.exceptions.DBusException('Method call timed out', name='org.freedesktop.DBus.Error.NoReply')\n"
                  "    ok()\n"});
    methods.push_back({kBluezMock, "Announce", "s", "", "self.announce(args[0])\n"});
    methods.push_back({kBluezMock, "Held", "", "b", "ret = getattr(self, 'held', None) is not None\n"});
    methods.push_back({"org.bluez.LEAdvertisingManager1", "UnregisterAdvertisement", "o", "",
              std::string(kCaller) +
              "if (caller(), args[0]) not in self.ads:\n"
              "    raise dbus.exceptions.DBusException('Does Not Exist', name='org.bluez.Error.DoesNotExist')\n"
              "del self.ads[(caller(), args[0])]\n"});
    methods.push_back({kBluezMock, "Advertised", "", "a{qay}",
              "ret = {}\n"
              "for props in self.ads.values():\n"
              "    for company, data in props.get('ManufacturerData', {}).items():\n"
              "        ret[dbus.UInt16(company)] = dbus.ByteArray(bytes(data))\n"});
    methods.push_back({kBluezMock, "Forget", "o", "",
              "target = args[0]\n"
              "gone = []\n"
              "for k in self.ads:\n"
              "    if k[1] == target:\n"
              "        gone.append(k)\n"
              "for owner, path in gone:\n"
              "    del self.ads[(owner, path)]\n"
              "    msg = dbus.lowlevel.MethodCallMessage(owner, path, 'org.bluez.LEAdvertisement1', 'Release')\n"
              "    msg.set_no_reply(True)\n"
              "    self.connection.send_message(msg)\n"});
    methods.push_back({kBluezMock, "Advertisements", "", "ao", "ret = [dbus.ObjectPath(k[1]) for k in self.ads]\n"});
    // Discovery is a session of each client (bluez src/adapter.c, start_discovery, stop_discovery
    // and set_discovery_filter): a powered-off adapter answers NotReady; a client that holds a
    // session and asks for another is answered InProgress; the adapter discovers while any client
    // has one, and a client without one that asks to stop is refused ("No discovery started").
    // The phones on the air are heard once discovery is on, after StartDiscovery's answer.
    methods.push_back({kAdapter, "SetDiscoveryFilter", "a{sv}", "",
              "if getattr(self, 'power_down_on_filter', False):\n"
              "    self.power_down_on_filter = False\n"
              "    self.UpdateProperties('org.bluez.Adapter1', {'Powered': dbus.Boolean(False)})\n"
              "if not self.props['org.bluez.Adapter1']['Powered']:\n"
              "    raise dbus.exceptions.DBusException('Resource Not Ready', name='org.bluez.Error.NotReady')\n"});
    methods.push_back({kAdapter, "StartDiscovery", "", "",
              std::string(kCaller) + kChanged +
                  "if not self.props['org.bluez.Adapter1']['Powered']:\n"
                  "    raise dbus.exceptions.DBusException('Resource Not Ready', name='org.bluez.Error.NotReady')\n"
                  "self.discovery_clients = getattr(self, 'discovery_clients', set())\n"
                  "if caller() in self.discovery_clients:\n"
                  "    raise dbus.exceptions.DBusException('Operation already in progress', name='org.bluez.Error.InProgress')\n"
                  "self.discovery_clients.add(caller())\n"
                  "if not self.props['org.bluez.Adapter1']['Discovering']:\n"
                  "    changed(self, 'org.bluez.Adapter1', {'Discovering': dbus.Boolean(True)})\n"
                  "from gi.repository import GLib\n"
                  "GLib.idle_add(lambda hear=self.hear_phones: hear() and False)\n"
                  // A busy bluetoothd: the session is made, the caller stopped waiting for the answer.
                  "if getattr(self, 'answer_discovery_late', False):\n"
                  "    self.answer_discovery_late = False\n"
                  "    raise dbus.exceptions.DBusException('Method call timed out', name='org.freedesktop.DBus.Error.NoReply')\n"});
    methods.push_back({kAdapter, "StopDiscovery", "", "",
              std::string(kCaller) + kChanged +
                  "if not self.props['org.bluez.Adapter1']['Powered']:\n"
                  "    raise dbus.exceptions.DBusException('Resource Not Ready', name='org.bluez.Error.NotReady')\n"
                  "clients = getattr(self, 'discovery_clients', set())\n"
                  "if caller() not in clients:\n"
                  "    raise dbus.exceptions.DBusException('No discovery started', name='org.bluez.Error.Failed')\n"
                  "clients.discard(caller())\n"
                  "if not clients:\n"
                  "    changed(self, 'org.bluez.Adapter1', {'Discovering': dbus.Boolean(False)})\n"});
    // The adapter is made whole in one call of the mock, so BlueZ answers nothing for it before it
    // is (a registration at its first sight finds the advertising manager, as in bluetoothd).
    std::string path;
    mockProxy(bus_, "/")
        ->callMethod("AddWholeAdapter")
        .onInterface(kBluezMock)
        .withArguments(name, address, methods, announced)
        .storeResultsTo(path);
    return path;
}

void BluezMock::announceAdapter(const std::string& adapterPath, const std::string& step) {
    mockProxy(bus_, adapterPath)->callMethod("Announce").onInterface(kBluezMock).withArguments(step);
}

void BluezMock::holdRegistration(const std::string& adapterPath) {
    setAttribute(adapterPath, "hold_next", sdbus::Variant(true));
}

bool BluezMock::holdsRegistration(const std::string& adapterPath) {
    bool held = false;
    mockProxy(bus_, adapterPath)->callMethod("Held").onInterface(kBluezMock).storeResultsTo(held);
    return held;
}

void BluezMock::removeAdapter(const std::string& name) {
    mockProxy(bus_, "/")->callMethod("RemoveAdapterAsBluez").onInterface(kBluezMock).withArguments(name);
}

void BluezMock::discoverableTimesOut(const std::string& adapterPath) {
    update(adapterPath, kAdapter, {{"Discoverable", sdbus::Variant(false)}});
}

void BluezMock::offerConnectDevice(const std::string& adapterPath) {
    // BlueZ's experimental Adapter1.ConnectDevice (src/adapter.c, connect_device): AddressType
    // takes "public" or "random" only (without it the address is BR/EDR); a device BlueZ has is
    // refused (AlreadyExists); otherwise the device is made, its path answered, and its services
    // looked up, during which ConnectProfile answers InProgress ("br-connection-busy").
    addMethod(adapterPath, kAdapter, "ConnectDevice", "a{sv}", "o",
              "props = args[0]\n"
              "kind = str(props.get('AddressType', ''))\n"
              "if kind not in ('', 'public', 'random') or 'Address' not in props:\n"
              "    raise dbus.exceptions.DBusException('Invalid arguments in method call', "
              "name='org.bluez.Error.InvalidArguments')\n"
              "address = str(props['Address'])\n"
              "name = self.path.rsplit('/', 1)[1]\n"
              "path = self.path + '/dev_' + address.replace(':', '_').upper()\n"
              "if path in objects:\n"
              "    raise dbus.exceptions.DBusException('Already Exists', name='org.bluez.Error.AlreadyExists')\n"
              "objects['/'].AddDevice(name, address, 'phone')\n"
              "dev = objects[path]\n"
              "dev.AddMethod('org.bluez.Device1', 'ConnectProfile', 's', '', str(objects['/'].connect_profile_code))\n"
              "dev.busy = 1\n"
              "ret = dbus.ObjectPath(path)\n");
}

void BluezMock::update(const std::string& path, const std::string& interface,
                       const std::map<std::string, sdbus::Variant>& props) {
    mockProxy(bus_, path)->callMethod("UpdateProperties").onInterface(kMock).withArguments(interface, props);
}

void BluezMock::setPowered(const std::string& adapterPath, bool on) {
    update(adapterPath, kAdapter, {{"Powered", sdbus::Variant(on)}});
}

std::map<std::uint16_t, std::vector<std::uint8_t>> BluezMock::advertised(const std::string& adapterPath) {
    std::map<std::uint16_t, std::vector<std::uint8_t>> out;
    mockProxy(bus_, adapterPath)->callMethod("Advertised").onInterface(kBluezMock).storeResultsTo(out);
    return out;
}

std::vector<std::string> BluezMock::advertisements(const std::string& adapterPath) {
    std::vector<sdbus::ObjectPath> paths;
    mockProxy(bus_, adapterPath)->callMethod("Advertisements").onInterface(kBluezMock).storeResultsTo(paths);
    return {paths.begin(), paths.end()};
}

void BluezMock::releaseAdvertisement(const std::string& adapterPath, const std::string& path) {
    mockProxy(bus_, adapterPath)->callMethod("Forget").onInterface(kBluezMock).withArguments(sdbus::ObjectPath(path));
}

void BluezMock::refuseAsPoweredDown(const std::string& adapterPath) {
    setAttribute(adapterPath, "power_down_on_register", sdbus::Variant(true));
}

void BluezMock::answerAdvertisementLate(const std::string& adapterPath) {
    setAttribute(adapterPath, "answer_late", sdbus::Variant(true));
}

void BluezMock::refuseDiscoveryAsPoweredDown(const std::string& adapterPath) {
    setAttribute(adapterPath, "power_down_on_filter", sdbus::Variant(true));
}

void BluezMock::answerDiscoveryLate(const std::string& adapterPath) {
    setAttribute(adapterPath, "answer_discovery_late", sdbus::Variant(true));
}

void BluezMock::stopAdvertising(const std::string& adapterName, const std::string& address) {
    mockProxy(bus_, "/")->callMethod("PhoneQuiet").onInterface(kBluezMock).withArguments(adapterName, address);
}

void BluezMock::refuseAdvertisements(const std::string& adapterPath, const std::string& errorName,
                                     const std::string& message) {
    if (errorName.empty()) {
        setAttribute(adapterPath, "refuse_ads", sdbus::Variant(std::vector<std::string>{}));
    } else {
        setAttribute(adapterPath, "refuse_ads", sdbus::Variant(std::vector<std::string>{errorName, message}));
    }
}

std::string BluezMock::advertise(const std::string& adapterName, const std::string& address, std::uint16_t company,
                                 const std::vector<std::uint8_t>& payload, std::int16_t rssi) {
    sdbus::ObjectPath path;
    mockProxy(bus_, "/")
        ->callMethod("PhoneAdvertises")
        .onInterface(kBluezMock)
        .withArguments(adapterName, address, company, payload, rssi)
        .storeResultsTo(path);
    if (!phones_.insert(path).second) return path;
    // The phone answers as one does: Connect brings the link up and BlueZ resolves its services;
    // ConnectProfile hands the PC's client profile one end of a socket pair.
    // BlueZ 5.66 (src/device.c): the LE link's ATT channel marks the device connected before mgmt's
    // Device Connected event, whose handler (device_add_connection) then finds it "already
    // connected" and returns before signalling Connected. So Connect answers, Connected reads true
    // but is never signalled, and ServicesResolved true follows the answer once the services are
    // resolved; Connected false is signalled when the link goes.
    addMethod(path, kDevice, "Connect", "", "",
              std::string(kChanged) +
                  "if getattr(self, 'refuse_connect', None):\n"
                  "    raise dbus.exceptions.DBusException('le-connection-abort-by-local', name='org.bluez.Error.Failed')\n"
                  "from gi.repository import GLib\n"
                  "self.connected = True\n"
                  "self.props['org.bluez.Device1']['Connected'] = dbus.Boolean(True)\n"
                  "def resolved(self=self, changed=changed, export=objects['/'].export_gatt):\n"
                  "    if self.connected:\n"
                  "        export(self)\n"
                  "        changed(self, 'org.bluez.Device1', {'ServicesResolved': dbus.Boolean(True)})\n"
                  "    return False\n"
                  "GLib.timeout_add(int(getattr(self, 'resolve_after_ms', 20)), resolved)\n");
    addMethod(path, kDevice, "Disconnect", "", "",
              std::string(kChanged) +
                  "self.connected = False\n"
                  "changed(self, 'org.bluez.Device1', {'Connected': dbus.Boolean(False), 'ServicesResolved': dbus.Boolean(False)})\n");
    addMethod(path, kDevice, "ConnectProfile", "s", "", kConnectProfile);
    addMethod(path, kBluezMock, "PhoneReads", "", "ay",
              "self.phone_end.settimeout(5)\n"
              "try:\n"
              "    ret = dbus.ByteArray(self.phone_end.recv(65536))\n"
              "except OSError:\n"
              "    ret = dbus.ByteArray(b'')\n");
    addMethod(path, kBluezMock, "PhoneWrites", "ay", "", "self.phone_end.sendall(bytes(args[0]))\n");
    return path;
}

BluezMock::GattPhone BluezMock::addGattPhone(const std::string& devicePath, const std::string& serviceUuid,
                                             const std::string& notifyUuid, const std::string& writeUuid,
                                             const std::string& cancelUuid, bool resolvedBefore) {
    GattPhone phone;
    phone.device = devicePath;
    phone.service = devicePath + "/service0010";
    phone.notify = phone.service + "/char0011";
    phone.write = phone.service + "/char0014";
    phone.cancel = phone.service + "/char0016";
    using Props = std::map<std::string, sdbus::Variant>;
    using Methods = std::vector<sdbus::Struct<std::string, std::string, std::string, std::string>>;
    std::vector<sdbus::Struct<sdbus::ObjectPath, std::string, Props, Methods>> objects;
    objects.push_back({sdbus::ObjectPath(phone.service), "org.bluez.GattService1",
                       Props{{"UUID", sdbus::Variant(serviceUuid)},
                             {"Primary", sdbus::Variant(true)},
                             {"Device", sdbus::Variant(sdbus::ObjectPath(devicePath))}},
                       Methods{}});
    auto characteristic = [&](const std::string& path, const std::string& uuid, std::vector<std::string> flags) {
        Methods methods;
        // BlueZ answers a write once the phone acknowledged it (src/gatt-client.c, write_cb); what
        // the phone notifies because of it arrives after that answer.
        methods.push_back({"WriteValue", "aya{sv}", "",
                           std::string(kChanged) +
                               "service = objects[str(self.props['org.bluez.GattCharacteristic1']['Service'])]\n"
                               "device = objects[str(service.props['org.bluez.GattService1']['Device'])]\n"
                               "if not getattr(device, 'connected', False):\n"
                               "    raise dbus.exceptions.DBusException('Not connected', name='org.bluez.Error.Failed')\n"
                               "notify_path = getattr(self, 'notify_path', None)\n"
                               "if notify_path:\n"
                               "    from gi.repository import GLib\n"
                               "    def answer(n=objects[notify_path], replies=list(getattr(self, 'replies', [])), "
                               "changed=changed, dbus=dbus):\n"
                               "        if n.props['org.bluez.GattCharacteristic1']['Notifying']:\n"
                               "            for r in replies:\n"
                               "                changed(n, 'org.bluez.GattCharacteristic1', {'Value': dbus.Array("
                               "[dbus.Byte(b) for b in bytes(r)], signature='y')})\n"
                               "        return False\n"
                               "    GLib.idle_add(answer)\n"});
        // BlueZ (src/gatt-client.c, chrc_read_cb) stores the value read and signals it as
        // PropertiesChanged(Value) before it answers the read.
        methods.push_back({"ReadValue", "a{sv}", "ay",
                           std::string(kChanged) +
                               "value = bytes(self.props['org.bluez.GattCharacteristic1'].get('Value', []))\n"
                               "changed(self, 'org.bluez.GattCharacteristic1', {'Value': dbus.Array([dbus.Byte(b) for b in "
                               "value], signature='y')})\n"
                               "ret = dbus.ByteArray(value)\n"});
        methods.push_back({"StartNotify", "", "",
                           std::string(kChanged) +
                               "changed(self, 'org.bluez.GattCharacteristic1', {'Notifying': dbus.Boolean(True)})\n"});
        methods.push_back({"StopNotify", "", "",
                           std::string(kChanged) +
                               "if not self.props['org.bluez.GattCharacteristic1']['Notifying']:\n"
                               "    raise dbus.exceptions.DBusException('No notify session started', "
                               "name='org.bluez.Error.Failed')\n"
                               "changed(self, 'org.bluez.GattCharacteristic1', {'Notifying': dbus.Boolean(False)})\n"});
        // No Value before anything was read or notified (src/gatt-client.c,
        // characteristic_value_exists).
        objects.push_back({sdbus::ObjectPath(path), kCharacteristic,
                           Props{{"UUID", sdbus::Variant(uuid)},
                                 {"Service", sdbus::Variant(sdbus::ObjectPath(phone.service))},
                                 {"Notifying", sdbus::Variant(false)},
                                 {"Flags", sdbus::Variant(std::move(flags))}},
                           std::move(methods)});
    };
    characteristic(phone.notify, notifyUuid, {"notify"});
    characteristic(phone.write, writeUuid, {"write", "write-without-response"});
    characteristic(phone.cancel, cancelUuid, {"write"});
    mockProxy(bus_, "/")
        ->callMethod("GattObjects")
        .onInterface(kBluezMock)
        .withArguments(sdbus::ObjectPath(devicePath), objects, resolvedBefore);
    setAttribute(phone.write, "notify_path", sdbus::Variant(phone.notify));
    // The mock's Device1.Connect marks the link: the template's own stays as it is for others.
    setAttribute(devicePath, "connected", sdbus::Variant(false));
    return phone;
}

void BluezMock::setReplies(const GattPhone& phone, const std::vector<std::string>& replies) {
    std::vector<std::vector<std::uint8_t>> raw;
    for (const auto& r : replies) raw.push_back(bytesOf(r));
    setAttribute(phone.write, "replies", sdbus::Variant(raw));
}

std::vector<std::vector<sdbus::Variant>> BluezMock::callArguments(const std::string& path, const std::string& method) {
    std::vector<sdbus::Struct<std::uint64_t, std::vector<sdbus::Variant>>> calls;
    mockProxy(bus_, path)->callMethod("GetMethodCalls").onInterface(kMock).withArguments(method).storeResultsTo(calls);
    std::vector<std::vector<sdbus::Variant>> out;
    for (auto& c : calls) out.push_back(std::get<1>(c));
    return out;
}

std::vector<std::string> BluezMock::writes(const std::string& characteristicPath) {
    std::vector<std::string> out;
    for (const auto& args : callArguments(characteristicPath, "WriteValue")) {
        if (args.empty()) continue;
        const auto bytes = args[0].get<std::vector<std::uint8_t>>();
        out.emplace_back(bytes.begin(), bytes.end());
    }
    return out;
}

std::vector<std::string> BluezMock::writeTypes(const std::string& characteristicPath) {
    std::vector<std::string> out;
    for (const auto& args : callArguments(characteristicPath, "WriteValue")) {
        if (args.size() < 2) continue;
        const auto options = args[1].get<std::map<std::string, sdbus::Variant>>();
        const auto it = options.find("type");
        out.push_back(it == options.end() ? std::string() : it->second.get<std::string>());
    }
    return out;
}

void BluezMock::notify(const std::string& characteristicPath, const std::string& value) {
    // (Value may not exist yet: a characteristic nothing was read or notified from has none.)
    mockProxy(bus_, "/")
        ->callMethod("PhoneNotifies")
        .onInterface(kBluezMock)
        .withArguments(sdbus::ObjectPath(characteristicPath), bytesOf(value));
}

void BluezMock::dropLink(const std::string& devicePath) {
    setAttribute(devicePath, "connected", sdbus::Variant(false));
    update(devicePath, kDevice, {{"Connected", sdbus::Variant(false)}, {"ServicesResolved", sdbus::Variant(false)}});
}

std::vector<BluezMock::Profile> BluezMock::profiles() {
    std::vector<sdbus::Struct<std::string, sdbus::ObjectPath, std::string, std::map<std::string, sdbus::Variant>>> raw;
    mockProxy(bus_, "/org/bluez")->callMethod("Profiles").onInterface(kBluezMock).storeResultsTo(raw);
    std::vector<Profile> out;
    for (auto& r : raw) out.push_back({std::get<0>(r), std::get<1>(r), std::get<2>(r), std::get<3>(r)});
    return out;
}

void BluezMock::failConnectProfile(const std::string& devicePath, const std::string& errorName,
                                   const std::string& message) {
    setAttribute(devicePath, "profile_failure",
                 sdbus::Variant(errorName.empty() ? std::vector<std::string>{}
                                                  : std::vector<std::string>{errorName, message}));
}

std::string BluezMock::phoneReads(const std::string& devicePath) {
    std::vector<std::uint8_t> bytes;
    auto proxy = mockProxy(bus_, devicePath);
    proxy->callMethod("PhoneReads").onInterface(kBluezMock).withTimeout(std::chrono::seconds(10)).storeResultsTo(bytes);
    return {bytes.begin(), bytes.end()};
}

void BluezMock::phoneWrites(const std::string& devicePath, const std::string& bytes) {
    mockProxy(bus_, devicePath)->callMethod("PhoneWrites").onInterface(kBluezMock).withArguments(bytesOf(bytes));
}

int BluezMock::calls(const std::string& path, const std::string& method) {
    return static_cast<int>(callArguments(path, method).size());
}

}  // namespace platform::testing
