#include "WifiMocks.h"

namespace platform::testing {
namespace {

// Writes go through this interface's Set, which changes a property and announces it with
// PropertiesChanged; the mock's own follow function waits for that signal to notice Managed
// turning false.
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kDevice = "org.freedesktop.NetworkManager.Device";
constexpr const char* kWireless = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr const char* kNm = "org.freedesktop.NetworkManager";
constexpr const char* kWpaInterface = "fi.w1.wpa_supplicant1.Interface";
// Sits on the same object paths as kWpaInterface: GroupAdd and the group signals are on the
// device's object, Disconnect on the group's interface object.
constexpr const char* kP2pDevice = "fi.w1.wpa_supplicant1.Interface.P2PDevice";

using Methods = std::vector<sdbus::Struct<std::string, std::string, std::string, std::string>>;
using Props = std::map<std::string, sdbus::Variant>;

// Gives a proxy without signal handlers, ready for calls once finishRegistration has run. Callers
// mostly use it as a temporary: it lives to the end of the full statement, and sdbus-c++ sends a
// call that has no storeResultsTo when the invoker is destroyed, which comes before the proxy's
// own end.
std::unique_ptr<sdbus::IProxy> proxyOf(sdbus::IConnection& c, const std::string& service, const std::string& path) {
    auto p = sdbus::createProxy(c, service, path);
    p->finishRegistration();
    return p;
}

// Reads the log dbusmock keeps for one object and one method name, and returns the arguments of
// each call in the order of the log. Two calls with three arguments each give two inner vectors of
// three variants; a method not called yet gives an empty result.
std::vector<std::vector<sdbus::Variant>> callsOf(sdbus::IConnection& c, const std::string& service,
                                                 const std::string& path, const std::string& method) {
    std::vector<sdbus::Struct<std::uint64_t, std::vector<sdbus::Variant>>> raw;
    proxyOf(c, service, path)->callMethod("GetMethodCalls").onInterface(DbusTestBus::kMockInterface).withArguments(method).storeResultsTo(raw);
    std::vector<std::vector<sdbus::Variant>> out;
    // Element 0 is the call's timestamp, which is dropped; element 1 holds the arguments.
    for (auto& call : raw) out.push_back(std::get<1>(call));
    return out;
}

// Python that makes the template's profiles and activations behave as NetworkManager's (1.42):
// - GetSettings never carries secrets, GetSecrets(setting) answers them as {setting: {key: value}}
//   (NetworkManager's D-Bus API: "GetSettings ... Secrets are not included"; GetSecrets returns
//   "the secrets belonging to this network configuration"), and Update replaces the settings
//   whole, keeping the stored secrets when the new settings carry none (NetworkManager's
//   settings-connection update). The template keeps the passphrase in GetSettings and merges.
// - ActivateConnection and AddAndActivateConnection answer at once with an active connection
//   that is activating; it is activated (or fails and goes, as NetworkManager removes an ended
//   activation) a moment later, as NetworkManager brings an access point up after its answer
//   (activation_outcome: "activates", "fails", "stays").
// (Functions made here see only the mock's own globals: what else they use comes as a default; the
// template's own functions look up these names in the template module's globals.)
constexpr const char* kNmBehaviour = R"(import sys
g = sys.modules['dbusmock.templates.networkmanager'].__dict__
SECRETS = ('psk', 'wep-key0', 'wep-key1', 'wep-key2', 'wep-key3', 'leap-password', 'password', 'pin')

def get_settings(self, SECRETS=SECRETS):
    return {n: {k: v for k, v in s.items() if k not in SECRETS} for n, s in self.settings.items()}

def get_secrets(self, setting, SECRETS=SECRETS):
    if setting not in self.settings:
        raise dbus.exceptions.DBusException("Connection didn't have requested setting '%s'." % setting,
                                            name='org.freedesktop.NetworkManager.Settings.InvalidSetting')
    return {setting: {k: v for k, v in self.settings[setting].items() if k in SECRETS}}

# What NetworkManager 1.42 checks of a profile it is given (AddConnection, AddAndActivateConnection,
# Update: NetworkManager src/libnm-core-impl/nm-setting-connection.c, nm-setting-wireless.c and
# nm-setting-wireless-security.c, verify), with its errors and texts, and the one profile of a UUID
# (src/core/settings/nm-settings.c, "a connection with this UUID already exists").
CHANNELS = {'bg': set(range(1, 15)),
            'a': {7, 8, 9, 11, 12, 16, 34, 36, 38, 40, 42, 44, 46, 48, 50, 52, 56, 58, 60, 64, 100, 104, 108, 112,
                  116, 120, 124, 128, 132, 136, 140, 149, 152, 153, 157, 160, 161, 165, 183, 184, 185, 187, 188,
                  192, 196}}

def verify(settings, CHANNELS=CHANNELS):
    import re
    def fail(kind, where, text):
        raise dbus.exceptions.DBusException(where + ': ' + text,
                                            name='org.freedesktop.NetworkManager.Settings.Connection.' + kind)
    c = settings.get('connection')
    if c is None:
        fail('MissingSetting', 'connection', 'setting not found')
    if not str(c.get('id', '')):
        fail('MissingProperty', 'connection.id', 'property is missing')
    if 'uuid' in c and not re.fullmatch('[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}', str(c['uuid'])):
        fail('InvalidProperty', 'connection.uuid', "'%s' is not a valid UUID" % str(c['uuid']))
    if not str(c.get('type', '')):
        fail('MissingProperty', 'connection.type', 'property is missing')
    if str(c['type']) != '802-11-wireless':
        return
    w = settings.get('802-11-wireless')
    if w is None:
        fail('MissingSetting', '802-11-wireless', 'setting not found')
    if 'ssid' not in w:
        fail('MissingProperty', '802-11-wireless.ssid', 'property is missing')
    if not 1 <= len(w['ssid']) <= 32:
        fail('InvalidProperty', '802-11-wireless.ssid', 'SSID length is out of range <1-32> bytes')
    mode, band, channel = str(w.get('mode', '')), str(w.get('band', '')), int(w.get('channel', 0))
    if mode and mode not in ('infrastructure', 'adhoc', 'ap', 'mesh'):
        fail('InvalidProperty', '802-11-wireless.mode', "'%s' is not a valid Wi-Fi mode" % mode)
    if band and band not in CHANNELS:
        fail('InvalidProperty', '802-11-wireless.band', "'%s' is not a valid band" % band)
    if channel and not band:
        fail('MissingProperty', '802-11-wireless.band', "'channel' requires setting 'band' property")
    if channel and channel not in CHANNELS[band]:
        fail('InvalidProperty', '802-11-wireless.channel', "'%d' is not a valid channel" % channel)
    security = settings.get('802-11-wireless-security')
    if security is not None and str(security.get('key-mgmt', '')) == 'wpa-psk' and 'psk' in security:
        psk = str(security['psk'])
        if not (8 <= len(psk) <= 63 or re.fullmatch('[0-9a-fA-F]{64}', psk)):
            fail('InvalidProperty', '802-11-wireless-security.psk', 'property is invalid')

def unique(settings):
    wanted = str(settings.get('connection', {}).get('uuid', ''))
    for o in list(objects.values()):
        if hasattr(o, 'settings') and hasattr(o, 'connection_path') and \
                str(o.settings.get('connection', {}).get('uuid', '')) == wanted:
            raise dbus.exceptions.DBusException('a connection with this UUID already exists',
                                                name='org.freedesktop.NetworkManager.Settings.UuidExists')

def add(settings, verify=verify, unique=unique):
    verify(settings)
    unique(settings)
    return objects['/org/freedesktop/NetworkManager/Settings'].SettingsAddConnection(settings)

self.harbo_add = add

def update(self, settings, SECRETS=SECRETS, verify=verify):
    verify(settings)
    kept = {n: {k: v for k, v in s.items() if k in SECRETS} for n, s in self.settings.items()}
    given = any(k in SECRETS for s in settings.values() for k in s)
    self.settings = {n: dict(s) for n, s in settings.items()}
    if not given:
        for n, s in kept.items():
            self.settings.setdefault(n, {}).update(s)
    self.EmitSignal('org.freedesktop.NetworkManager.Settings.Connection', 'Updated', '', [])

g['ConnectionGetSettings'] = get_settings
g['ConnectionGetSecrets'] = get_secrets
g['ConnectionUpdate'] = update
for o in list(objects.values()):
    if hasattr(o, 'settings') and hasattr(o, 'connection_path'):
        o.ConnectionGetSettings, o.ConnectionGetSecrets, o.ConnectionUpdate = get_settings, get_secrets, update

def settle(path, devices, outcome):
    if path not in objects:
        return False
    manager = objects['/org/freedesktop/NetworkManager']
    active_iface = 'org.freedesktop.NetworkManager.Connection.Active'
    device_iface = 'org.freedesktop.NetworkManager.Device'

    def state(value):
        objects[path].Set(active_iface, 'State', dbus.UInt32(value))
        objects[path].EmitSignal(active_iface, 'StateChanged', 'uu', [dbus.UInt32(value), dbus.UInt32(0)])

    def device(value):
        for d in devices:
            old = objects[d].Get(device_iface, 'State')
            objects[d].Set(device_iface, 'State', dbus.UInt32(value))
            objects[d].EmitSignal(device_iface, 'StateChanged', 'uuu', [dbus.UInt32(value), old, dbus.UInt32(0)])

    if outcome == 'activates':
        device(100)
        state(2)
    elif outcome == 'fails':
        device(120)
        state(3)
        state(4)
        for d in devices:
            manager.RemoveActiveConnection(d, path)
    return False

# The access point's channel as the kernel's regulatory domain lets it start (wireless-regdb):
# the world domain, which a PC without a country set (and the test guest) has, lets an access
# point start on 2.4 GHz channels 1 to 11 only (12 and 13 are NO-IR, 5 GHz all NO-IR);
# wpa_supplicant then never brings it up and NetworkManager fails the activation ("as in the
# guest": docs/REAL-DAEMONS.md, finding 2). A profile without a channel gets one NetworkManager
# picks with no regard to the domain (src/core/devices/wifi/nm-wifi-utils.c, its list ending in
# 2472 MHz for "bg"): the mock picks that one, as NetworkManager did in the guest.
def ap_allowed(conn):
    settings = objects[str(conn)].settings if str(conn) in objects else {}
    w = settings.get('802-11-wireless', {})
    if str(w.get('mode', '')) != 'ap':
        return True
    band, channel = str(w.get('band', 'bg')) or 'bg', int(w.get('channel', 0))
    if not channel:
        channel = 13 if band == 'bg' else 36
    if getattr(objects['/org/freedesktop/NetworkManager'], 'harbo_country', '00') != '00':
        return (band == 'bg' and channel <= 13) or (band == 'a' and 36 <= channel <= 48)
    return band == 'bg' and channel <= 11

def activate(self, conn, dev, ap, settle=settle, ap_allowed=ap_allowed):
    from gi.repository import GLib
    present = self.Get('org.freedesktop.NetworkManager', 'ActiveConnections')
    n = 0
    while dbus.ObjectPath('/org/freedesktop/NetworkManager/ActiveConnection/' + str(n)) in present:
        n += 1
    devices = [dev] if str(dev) != '/' else []
    path = self.AddActiveConnection(devices, conn, ap, str(n), dbus.UInt32(1))
    for d in devices:
        objects[d].Set('org.freedesktop.NetworkManager.Device', 'State', dbus.UInt32(50))
    outcome = getattr(self, 'activation_outcome', 'activates')
    if outcome == 'activates' and not ap_allowed(conn):
        outcome = 'fails'
    GLib.timeout_add(300, settle, path, devices, outcome)
    return dbus.ObjectPath(path)

self.harbo_activate = activate

def follow(self, device, supplicant):
    device, supplicant = str(device), str(supplicant)

    def changed(interface, props, invalidated):
        # Told to leave the device alone: unmanaged, and its wpa_supplicant interface removed.
        if interface != 'org.freedesktop.NetworkManager.Device' or bool(props.get('Managed', True)):
            return
        if device not in objects:
            return
        d = objects[device]
        old = d.Get(interface, 'State')
        if old == 10:
            return
        d.Set(interface, 'State', dbus.UInt32(10))
        d.EmitSignal(interface, 'StateChanged', 'uuu', [dbus.UInt32(10), old, dbus.UInt32(2)])
        if supplicant:
            try:
                self.connection.call_blocking('fi.w1.wpa_supplicant1', '/fi/w1/wpa_supplicant1', 'fi.w1.wpa_supplicant1',
                                              'RemoveInterface', 'o', [dbus.ObjectPath(supplicant)])
            except dbus.exceptions.DBusException:
                pass

    self.connection.add_signal_receiver(changed, signal_name='PropertiesChanged',
                                        dbus_interface='org.freedesktop.DBus.Properties', path=device)

self.harbo_follow = follow
)";

// GetDeviceByIpIface as NetworkManager answers it: the device, or UnknownDevice (the template
// answers nothing it can send for an interface it has no device of).
constexpr const char* kDeviceByIpIface = R"(import sys
found = sys.modules['dbusmock.templates.networkmanager'].get_device_by_ip_iface(self, args[0])
if found is None:
    raise dbus.exceptions.DBusException('No device found for the requested iface.',
                                        name='org.freedesktop.NetworkManager.UnknownDevice')
ret = dbus.ObjectPath(found))";

// The device of an interface gone from the kernel goes (NetworkManager's DeviceRemoved).
constexpr const char* kLinkRemoved = R"(for p in [k for k in list(objects.keys()) if '/Devices/' in k]:
    if objects[p].Get('org.freedesktop.NetworkManager.Device', 'Interface') == args[0]:
        self.RemoveObject(p)
        left = list(filter(lambda d, gone=p: d != gone, self.Get('org.freedesktop.NetworkManager', 'Devices')))
        self.Set('org.freedesktop.NetworkManager', 'Devices', dbus.Array(left, signature='o'))
        self.EmitSignal('org.freedesktop.NetworkManager', 'DeviceRemoved', 'o', [dbus.ObjectPath(p)]))";

// harbo_activate is a plain function stored as an attribute of the object, so Python does not bind
// it and self has to be passed by hand. The same holds for the other harbo_ functions that take
// self.
constexpr const char* kActivate = "ret = self.harbo_activate(self, args[0], args[1], args[2])";
// AddAndActivateConnection as NetworkManager does it: the profile is saved with the settings given
// and activated on the device given (the template's own looks for an access point of the profile's
// name among scanned ones, which an access point of the PC's own never is).
constexpr const char* kAddAndActivate = R"(conn = self.harbo_add(args[0])
ret = (dbus.ObjectPath(conn), self.harbo_activate(self, conn, args[1], args[2])))";

// Python that makes wpa_supplicant's interfaces as 2.10 keeps them (dbus/dbus_new_handlers.c):
// GetInterface answers the object of a name it controls (else InterfaceUnknown); CreateInterface
// makes one for a name it does not control yet (else InterfaceExists), lists it in Interfaces and
// announces it (InterfaceAdded); RemoveInterface ends one (InterfaceRemoved). An interface made
// over the bus takes a network (AddNetwork) whose SelectNetwork brings its access point up a
// moment later (State "disconnected", "scanning", then "completed") unless the mock says otherwise.
constexpr const char* kWpaBehaviour = R"py(import dbus
SUPPLICANT = 'fi.w1.wpa_supplicant1'
self.harbo_names = @NAMES@
self.harbo_listed = list(map(dbus.ObjectPath, @LISTED@))
self.harbo_next = 10
self.harbo_ap_starts = @AP_STARTS@

def get(self, name, SUPPLICANT=SUPPLICANT):
    if str(name) not in self.harbo_names:
        raise dbus.exceptions.DBusException('wpa_supplicant knows nothing about this interface.',
                                            name=SUPPLICANT + '.InterfaceUnknown')
    return dbus.ObjectPath(self.harbo_names[str(name)])

def create(self, options, SUPPLICANT=SUPPLICANT):
    name = str(options.get('Ifname', ''))
    if not name or name in self.harbo_names:
        raise dbus.exceptions.DBusException('wpa_supplicant already controls this interface.',
                                            name=SUPPLICANT + '.InterfaceExists')
    path = dbus.ObjectPath('/fi/w1/wpa_supplicant1/Interfaces/' + str(self.harbo_next))
    self.harbo_next += 1
    # The way up passes through "disconnected" and "scanning" (announced) to "completed".
    select = ("from gi.repository import GLib\n"
              "def state(value, o=self):\n"
              "    o.Set('fi.w1.wpa_supplicant1.Interface', 'State', value)\n"
              "    return False\n"
              "state('disconnected')\n"
              "GLib.timeout_add(50, state, 'scanning')\n")
    if self.harbo_ap_starts:
        select += ("def up(state=state):\n"
                   "    if objects[DEVICE].Get('fi.w1.wpa_supplicant1.Interface', 'Scanning'):\n"
                   "        return True\n"
                   "    return state('completed')\n"
                   "GLib.timeout_add(150, up)\n").replace('DEVICE', repr(@DEVICE@))
    self.AddObject(path, SUPPLICANT + '.Interface',
                   {'Ifname': name, 'State': 'inactive', 'CurrentBSS': dbus.ObjectPath('/'),
                    'ApScan': dbus.UInt32(1)},
                   [('AddNetwork', 'a{sv}', 'o', "ret = dbus.ObjectPath(self.path + '/Networks/0')"),
                    ('SelectNetwork', 'o', '', select)])
    self.harbo_names[name] = path
    self.harbo_listed.insert(0, path)  # newest first, as wpa_supplicant lists them
    self.Set(SUPPLICANT, 'Interfaces', dbus.Array(self.harbo_listed, signature='o'))
    self.EmitSignal(SUPPLICANT, 'InterfaceAdded', 'oa{sv}', [path, dbus.Dictionary({}, signature='sv')])
    return path

def remove(self, path, SUPPLICANT=SUPPLICANT):
    path = dbus.ObjectPath(path)
    names = [n for n, p in self.harbo_names.items() if p == path]
    if not names:
        raise dbus.exceptions.DBusException('wpa_supplicant knows nothing about this interface.',
                                            name=SUPPLICANT + '.InterfaceUnknown')
    for n in names:
        del self.harbo_names[n]
    if path in self.harbo_listed:
        self.harbo_listed.remove(path)
        self.Set(SUPPLICANT, 'Interfaces', dbus.Array(self.harbo_listed, signature='o'))
    if path in objects:
        self.RemoveObject(path)
    self.EmitSignal(SUPPLICANT, 'InterfaceRemoved', 'o', [path])

self.harbo_get = get
self.harbo_create = create
self.harbo_remove = remove
)py";

}  // namespace

// ---- NetworkManager ----

NmMock::NmMock(DbusTestBus& bus, const std::string& parametersJson) : bus_(bus) {
    // The template comes first, because the behaviour script looks up its module in sys.modules
    // and replaces functions in it.
    bus_.startTemplate("networkmanager", kService, parametersJson);
    auto nm = proxyOf(client(), kService, kPath);
    // "/" is the D-Bus way to say that there is no such object: no primary connection until
    // addInternet sets one. The property is created here so that addInternet has something to
    // change.
    nm->callMethod("AddProperty").onInterface(DbusTestBus::kMockInterface).withArguments(std::string(kNm), std::string("PrimaryConnection"),
                                                                   sdbus::Variant(sdbus::ObjectPath("/")));
    // Adds a method to the manager object, or puts new code in place of the template's method of
    // that name. The code runs inside the mock with self and args at hand, and what it leaves in
    // ret is the answer.
    auto method = [&](const char* interface, const char* name, const char* in, const char* out, const char* code) {
        nm->callMethod("AddMethod")
            .onInterface(DbusTestBus::kMockInterface)
            .withArguments(std::string(interface), std::string(name), std::string(in), std::string(out), std::string(code));
    };
    // The script travels as the body of a method because that is how code gets into the running
    // mock. It replaces the template's profile functions in the module, for profiles made later,
    // and also on profile objects that already exist, so profiles created by the template's
    // parameters behave the same way.
    method(DbusTestBus::kMockInterface, "HarboBehaveAsNetworkManager", "", "", kNmBehaviour);
    // Runs the script, which leaves harbo_add, harbo_activate and harbo_follow on the manager
    // object. The methods added below look these up when called, so they work only after this
    // call.
    nm->callMethod("HarboBehaveAsNetworkManager").onInterface(DbusTestBus::kMockInterface);
    // The answer comes at once with an active connection in state 1, and settle decides about 300
    // ms later. On "activates" the device goes to 100 and the connection to 2; on "fails" the
    // device goes to 120, the connection through 3 and 4, and then it is removed. An access point
    // profile whose channel the regulatory domain forbids fails even when "activates" is set.
    method(kNm, "ActivateConnection", "ooo", "o", kActivate);
    // The profile is checked and stored before it is activated, so a profile that verify or unique
    // rejects answers its error and leaves neither a profile nor an active connection behind.
    method(kNm, "AddAndActivateConnection", "a{sa{sv}}oo", "oo", kAddAndActivate);
    // The interface name must belong to a device of the mock; otherwise the caller gets
    // UnknownDevice as a D-Bus error, not an empty path.
    method(kNm, "GetDeviceByIpIface", "s", "o", kDeviceByIpIface);
    // The settings' AddConnection checks the profile as NetworkManager does (kNmBehaviour).
    proxyOf(client(), kService, kSettingsPath)
        ->callMethod("AddMethod")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::string("org.freedesktop.NetworkManager.Settings"), std::string("AddConnection"),
                       std::string("a{sa{sv}}"), std::string("o"),
                       std::string("ret = objects['/org/freedesktop/NetworkManager'].harbo_add(args[0])"));
    // The second argument is a string and not an object path, because wifiLinkAdded passes an
    // empty one when no wpa_supplicant interface was made, and an object path cannot be empty. The
    // listener acts when Managed becomes false: state 10, StateChanged, then RemoveInterface. A
    // device already in state 10 is left alone, so a repeated false does not remove the interface
    // twice.
    method(DbusTestBus::kMockInterface, "HarboFollowManaged", "os", "", "self.harbo_follow(self, args[0], args[1])");
    // The device object and its entry in Devices go before DeviceRemoved is sent, so whoever
    // reacts to the signal no longer finds the device. A name without a device changes nothing.
    method(DbusTestBus::kMockInterface, "HarboLinkRemoved", "s", "", kLinkRemoved);
}

// Plays NetworkManager noticing a new Wi-Fi interface: makes the device, asks the wpa_supplicant
// mock for an interface of the same name, and returns the device's path. With givesBack the device
// also reacts to being set unmanaged; without it, setting Managed to false changes the property
// and nothing else follows.
std::string NmMock::wifiLinkAdded(const std::string& interfaceName, bool givesBack) {
    // A connection of its own: the kernel's news comes on the thread of whoever made the interface.
    auto c = sdbus::createSessionBusConnectionWithAddress(bus_.address());
    // Template helpers on the mock interface return paths as plain strings, while the daemons' own
    // methods, such as CreateInterface below, return object paths; the type of the variable has to
    // match the reply or reading it fails.
    std::string device;
    proxyOf(*c, kService, kPath)
        ->callMethod("AddWiFiDevice")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments("link_" + std::to_string(++names_), interfaceName, std::int32_t{30})
        .storeResultsTo(device);
    // NetworkManager's own wpa_supplicant interface for the device.
    sdbus::ObjectPath supplicant;
    // The error is also the answer when wpa_supplicant already controls an interface of this name
    // (InterfaceExists). In both cases supplicant stays empty and the device is still returned.
    try {
        proxyOf(*c, WpaMock::kService, WpaMock::kPath)
            ->callMethod("CreateInterface")
            .onInterface(WpaMock::kService)
            .withArguments(std::map<std::string, sdbus::Variant>{{"Ifname", sdbus::Variant(interfaceName)}})
            .storeResultsTo(supplicant);
    } catch (const sdbus::Error&) {
        // No wpa_supplicant: the device waits for it.
    }
    // Comes after CreateInterface because the listener has to be told which wpa_supplicant
    // interface to remove. With an empty path it still moves the device to state 10 but makes no
    // RemoveInterface call.
    if (givesBack) {
        proxyOf(*c, kService, kPath)
            ->callMethod("HarboFollowManaged")
            .onInterface(DbusTestBus::kMockInterface)
            .withArguments(sdbus::ObjectPath(device), std::string(supplicant));
    }
    return device;
}

// A link that NetworkManager leaves alone from the start: its device begins in state 10 with
// Managed false, and wpa_supplicant is not asked for an interface. It uses a connection of its own
// for the same reason as wifiLinkAdded.
std::string NmMock::wifiLinkUnmanaged(const std::string& interfaceName) {
    auto c = sdbus::createSessionBusConnectionWithAddress(bus_.address());
    std::string device;
    proxyOf(*c, kService, kPath)
        ->callMethod("AddWiFiDevice")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments("link_" + std::to_string(++names_), interfaceName, std::int32_t{10})
        .storeResultsTo(device);
    // AddWiFiDevice takes a state but no Managed value, so that is set on the finished device. For
    // a moment the device is on the bus without it.
    proxyOf(*c, kService, device)
        ->callMethod("Set")
        .onInterface(kProperties)
        .withArguments(std::string(kDevice), std::string("Managed"), sdbus::Variant(false));
    return device;
}

// Takes away each device whose Interface property equals the name, over a separate connection as
// when the link was added. It does not touch wpa_supplicant's interface of that name;
// dropInterface does that.
void NmMock::wifiLinkRemoved(const std::string& interfaceName) {
    auto c = sdbus::createSessionBusConnectionWithAddress(bus_.address());
    proxyOf(*c, kService, kPath)->callMethod("HarboLinkRemoved").onInterface(DbusTestBus::kMockInterface).withArguments(interfaceName);
}

// Stages a race: the next GetConnectionByUuid is answered from the profiles as they stand, and the
// given profile is added right after the lookup, before the answer leaves. A caller that is told
// "no such profile" and then adds one with the same UUID meets UuidExists.
void NmMock::profileMadeAfterNextLookup(const MockSettings& settings) {
    auto profiles = proxyOf(client(), kService, kSettingsPath);
    // The pending settings are taken and cleared first, so this happens once and later lookups are
    // plain ones. The finally block matters because a lookup that finds nothing raises an error,
    // and the profile has to be added in that case too. The lookup calls the template's inner
    // function, which still exists after the bus method has been replaced.
    profiles->callMethod("AddMethod")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::string("org.freedesktop.NetworkManager.Settings"), std::string("GetConnectionByUuid"),
                       std::string("s"), std::string("o"),
                       std::string("pending = getattr(self, 'harbo_after_lookup', None)\n"
                                   "self.harbo_after_lookup = None\n"
                                   "try:\n"
                                   "    ret = self.SettingsGetConnectionByUuid(args[0])\n"
                                   "finally:\n"
                                   "    if pending is not None:\n"
                                   "        objects['/org/freedesktop/NetworkManager'].harbo_add(pending)\n"));
    // The settings are sent as a D-Bus argument and kept as a Python object, which spares turning
    // nested variants into Python source text.
    profiles->callMethod("AddMethod")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::string(DbusTestBus::kMockInterface), std::string("HarboAfterLookup"),
                       std::string("a{sa{sv}}"), std::string(""), std::string("self.harbo_after_lookup = args[0]"));
    // Arms the lookup, last of all, since both methods must be in place by now. Calling this again
    // before a lookup happens replaces the waiting profile.
    profiles->callMethod("HarboAfterLookup").onInterface(DbusTestBus::kMockInterface).withArguments(settings);
}

// Sets the regulatory domain that ap_allowed reads when an activation begins; "00", also the
// default, is the world domain. A "bg" access point profile without a channel gets 13: under "00"
// the limit is 11 and the activation fails, while under another code the limit is 13 and it may
// start. Band "a" without a channel gets 36, which is refused under "00" and allowed otherwise.
void NmMock::setCountry(const std::string& country) {
    auto nm = proxyOf(client(), kService, kPath);
    nm->callMethod("AddMethod")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::string(DbusTestBus::kMockInterface), std::string("HarboCountry"), std::string("s"),
                       std::string(""), std::string("self.harbo_country = str(args[0])"));
    nm->callMethod("HarboCountry").onInterface(DbusTestBus::kMockInterface).withArguments(country);
}

// Chooses how later activations end. The value is read when an activation starts and handed to its
// timer, so one already under way keeps its outcome. "stays" works because settle does nothing for
// a value other than "activates" or "fails": the connection remains activating.
void NmMock::setActivationOutcome(const std::string& outcome) {
    auto nm = proxyOf(client(), kService, kPath);
    nm->callMethod("AddMethod")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::string(DbusTestBus::kMockInterface), std::string("HarboActivationOutcome"), std::string("s"),
                       std::string(""), std::string("self.activation_outcome = str(args[0])"));
    nm->callMethod("HarboActivationOutcome").onInterface(DbusTestBus::kMockInterface).withArguments(outcome);
}

// Makes a device in the given state and fills in what AddWiFiDevice has no argument for: the
// permanent address and the capabilities. Returns the object path, which connectWifi,
// setDeviceState and the property methods take.
std::string NmMock::addWifiDevice(const std::string& name, const std::string& interfaceName, std::uint32_t state,
                                  const std::string& permanentAddress) {
    std::string path;
    // The D-Bus signature of a call is built from the C++ argument types, and the helper wants a
    // signed integer for the state, hence the cast.
    proxyOf(client(), kService, kPath)
        ->callMethod("AddWiFiDevice")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(name, interfaceName, static_cast<std::int32_t>(state))
        .storeResultsTo(path);
    auto device = proxyOf(client(), kService, path);
    device->callMethod("Set").onInterface(kProperties).withArguments(std::string(kWireless), std::string("PermHwAddress"),
                                                                     sdbus::Variant(permanentAddress));
    device->callMethod("Set").onInterface(kProperties).withArguments(std::string(kWireless),
                                                                     std::string("WirelessCapabilities"),
                                                                     sdbus::Variant(kWifiCapabilities));
    // Added, where the two properties above are set, and "/" again means none. connectWifi later
    // points it at the access point it makes.
    device->callMethod("AddProperty").onInterface(DbusTestBus::kMockInterface).withArguments(std::string(kWireless),
                                                                       std::string("ActiveAccessPoint"),
                                                                       sdbus::Variant(sdbus::ObjectPath("/")));
    return path;
}

// Gives the PC a working wired connection and makes it the primary one. It builds from the bottom
// up, since each step needs the path from the one before: device, profile, active connection, then
// PrimaryConnection. Returns the active connection's path.
std::string NmMock::addInternet(const std::string& interfaceName) {
    const std::string n = std::to_string(++names_);
    std::string device;
    // State 100 is the state settle gives a device whose activation succeeded, so the device
    // counts as connected from the start.
    proxyOf(client(), kService, kPath)
        ->callMethod("AddEthernetDevice")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments("wired" + n, interfaceName, std::int32_t{100})
        .storeResultsTo(device);
    // AddConnection runs the checks of the behaviour script, so id, type and a well-formed uuid
    // are needed. As the type is not 802-11-wireless, verify returns before the Wi-Fi checks.
    MockSettings wired;
    wired["connection"]["id"] = sdbus::Variant(std::string("Wired ") + n);
    wired["connection"]["type"] = sdbus::Variant(std::string("802-3-ethernet"));
    // The text ends in eleven zeros and n supplies the twelfth digit of the last group: n = 3 ends
    // in 0003. verify accepts exactly twelve, so this relies on names_ having one digit here. The
    // counter is shared with the link methods and connectWifi, which use it up as well.
    wired["connection"]["uuid"] = sdbus::Variant(std::string("0e5a1d2c-0000-4000-8000-00000000000") + n);
    sdbus::ObjectPath profile;
    proxyOf(client(), kService, kSettingsPath)
        ->callMethod("AddConnection")
        .onInterface("org.freedesktop.NetworkManager.Settings")
        .withArguments(wired)
        .storeResultsTo(profile);
    std::string active;
    // The connection is made directly in state 2, activated, and does not pass through
    // harbo_activate, so there is no delay and the configured outcome plays no part.
    proxyOf(client(), kService, kPath)
        ->callMethod("AddActiveConnection")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::vector<std::string>{device}, std::string(profile), std::string("/"), "wired" + n,
                       std::uint32_t{2})
        .storeResultsTo(active);
    // Set last, so that the path it announces already leads to an object.
    setProperty(kPath, kNm, "PrimaryConnection", sdbus::Variant(sdbus::ObjectPath(active)));
    return active;
}

// Puts a device on a network in one go: access point, profile, activated connection. The device
// should come from addWifiDevice, which creates the ActiveAccessPoint property set at the end.
// Returns the path of the active connection.
std::string NmMock::connectWifi(const std::string& device, const std::string& profile, const std::string& ssid,
                                std::uint32_t frequency) {
    const std::string n = std::to_string(++names_);
    auto nm = proxyOf(client(), kService, kPath);
    std::string ap;
    // The integer widths are written out because they decide the D-Bus signature: a plain int
    // would be sent as signed 32 bit and not match. n also becomes the last digit of the hardware
    // address, which keeps access points apart and, like the uuid in addInternet, counts on a
    // single digit.
    nm->callMethod("AddAccessPoint")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(device, "ap" + n, ssid, std::string("02:00:5e:00:00:0") + n, std::uint32_t{2}, frequency,
                       std::uint32_t{54000}, std::uint8_t{80}, std::uint32_t{0})
        .storeResultsTo(ap);
    std::string connection;
    nm->callMethod("AddWiFiConnection")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(device, "wifi" + n, ssid, std::string())
        .storeResultsTo(connection);
    // The template names the profile after the network; a user's profile has a name of its own.
    // Update replaces the settings whole, as NetworkManager's does: all of them go back.
    MockSettings rename;
    // The renaming uses the profile's own bus methods, so it passes through the replaced
    // GetSettings and Update and their rules.
    auto profileObject = proxyOf(client(), kService, connection);
    profileObject->callMethod("GetSettings")
        .onInterface("org.freedesktop.NetworkManager.Settings.Connection")
        .storeResultsTo(rename);
    // Only the id changes; everything else goes back as it was read. GetSettings leaves the
    // secrets out, and Update, finding none in what it is given, keeps those it has stored.
    rename["connection"]["id"] = sdbus::Variant(profile);
    profileObject->callMethod("Update")
        .onInterface("org.freedesktop.NetworkManager.Settings.Connection")
        .withArguments(rename);
    std::string active;
    // State 2 again means connected at once, without the timer of ActivateConnection.
    nm->callMethod("AddActiveConnection")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::vector<std::string>{device}, connection, ap, "wifi" + n, std::uint32_t{2})
        .storeResultsTo(active);
    // Done after the connection exists, so a listener woken by this change can already find the
    // active connection.
    setProperty(device, kWireless, "ActiveAccessPoint", sdbus::Variant(sdbus::ObjectPath(ap)));
    return active;
}

// Sets the property on the object itself, through the standard Properties interface. The variant
// must hold the type the reader expects: property() callers unpack it with an exact type.
void NmMock::setProperty(const std::string& path, const std::string& interface, const std::string& name,
                         const sdbus::Variant& value) {
    proxyOf(client(), kService, path)->callMethod("Set").onInterface(kProperties).withArguments(interface, name, value);
}

// Takes another road than setProperty: the call goes to the manager's mock interface and names the
// object by path as an argument, where setProperty calls Set on that object.
void NmMock::setLegacyProperty(const std::string& path, const std::string& interface, const std::string& name,
                               const sdbus::Variant& value) {
    proxyOf(client(), kService, kPath)
        ->callMethod("SetProperty")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(path, interface, name, value);
}

// Moves a device to a state as NetworkManager would report it, with both the property change and
// the StateChanged signal. Nothing else follows: active connections and wpa_supplicant are left as
// they are.
void NmMock::setDeviceState(const std::string& device, std::uint32_t state) {
    // Read before the Set, because the signal carries the new state, the old one and a reason.
    // Going from 100 to 30 sends 30, 100, 1, and after the Set the 100 would be lost.
    const std::uint32_t old = property(device, kDevice, "State").get<std::uint32_t>();
    auto d = proxyOf(client(), kService, device);
    d->callMethod("Set").onInterface(kProperties).withArguments(std::string(kDevice), std::string("State"),
                                                                sdbus::Variant(state));
    // Sent after the property is set, so a listener that reads State on this signal sees the new
    // value. The variants hold 32-bit unsigned values to fit the signature "uuu".
    d->callMethod("EmitSignal")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::string(kDevice), std::string("StateChanged"), std::string("uuu"),
                       std::vector<sdbus::Variant>{sdbus::Variant(state), sdbus::Variant(old),
                                                   sdbus::Variant(std::uint32_t{1})});
}

// Returns the value still wrapped, so the caller has to name its exact D-Bus type to unpack it. An
// unknown path or property comes out as an sdbus::Error.
sdbus::Variant NmMock::property(const std::string& path, const std::string& interface, const std::string& name) {
    sdbus::Variant v;
    proxyOf(client(), kService, path)->callMethod("Get").onInterface(kProperties).withArguments(interface, name).storeResultsTo(v);
    return v;
}

// Each object has its own log, so the path decides what is found: ActivateConnection is recorded
// on the manager, AddConnection on the settings object, Update on the profile.
std::vector<std::vector<sdbus::Variant>> NmMock::calls(const std::string& path, const std::string& method) {
    return callsOf(client(), kService, path, method);
}

// Asks the profiles one by one for their settings until the uuid matches. Without a match the
// result is an empty map and *path keeps its old value; path may be null when only the settings
// matter. The passphrase is never in the result, as GetSettings strips secrets; passphraseOf
// fetches it.
MockSettings NmMock::settingsOf(const std::string& uuid, std::string* path) {
    std::vector<sdbus::ObjectPath> profiles;
    proxyOf(client(), kService, kSettingsPath)
        ->callMethod("ListConnections")
        .onInterface("org.freedesktop.NetworkManager.Settings")
        .storeResultsTo(profiles);
    for (const auto& p : profiles) {
        MockSettings s;
        proxyOf(client(), kService, p)
            ->callMethod("GetSettings")
            .onInterface("org.freedesktop.NetworkManager.Settings.Connection")
            .storeResultsTo(s);
        const auto c = s.find("connection");
        // The checks run from left to right and protect one another: at() is reached only when the
        // connection section and its uuid exist. Profiles without a uuid are skipped.
        if (c == s.end() || !c->second.count("uuid") || c->second.at("uuid").get<std::string>() != uuid) continue;
        if (path) *path = p;
        return s;
    }
    return {};
}

// Takes a profile path, such as the one settingsOf stores. A profile with a security section but
// no psk gives an empty string, while one without that section makes GetSecrets raise
// InvalidSetting, which reaches the caller as an sdbus::Error.
std::string NmMock::passphraseOf(const std::string& profilePath) {
    MockSettings secrets;
    proxyOf(client(), kService, profilePath)
        ->callMethod("GetSecrets")
        .onInterface("org.freedesktop.NetworkManager.Settings.Connection")
        .withArguments(std::string("802-11-wireless-security"))
        .storeResultsTo(secrets);
    const auto security = secrets.find("802-11-wireless-security");
    // GetSecrets answers with the section that was asked for, even when it holds no secrets, so
    // the key has to be looked for separately.
    if (security == secrets.end() || !security->second.count("psk")) return {};
    return security->second.at("psk").get<std::string>();
}

// Lists the paths in the order the property holds them. It shows the moment: an activation that is
// going to fail on a device is still in the list until its timer fires, about 300 ms after it
// began.
std::vector<std::string> NmMock::activeConnections() {
    std::vector<std::string> out;
    for (const auto& p : property(kPath, kNm, "ActiveConnections").get<std::vector<sdbus::ObjectPath>>()) out.push_back(p);
    return out;
}

// ---- wpa_supplicant ----

WpaMock::WpaMock(DbusTestBus& bus, Options options) : bus_(bus) {
    // Creates the root object that everything below is added to. There is no template for it, so
    // its properties, methods and further objects are all made by hand here.
    bus_.startMock(kService, kPath, kService);
    auto& c = bus_.client();
    auto root = proxyOf(c, kService, kPath);
    std::vector<sdbus::ObjectPath> interfaces{sdbus::ObjectPath(kDevicePath)};
    // A negative count means there is no hotspot interface at all; 0 means there is one with
    // nobody connected.
    if (options.hotspotStations >= 0) {
        interfaces.emplace_back(kHotspotInterfacePath);
        std::vector<sdbus::ObjectPath> stations;
        // Two stations give paths ending in /Stations/0 and /Stations/1. These are entries in the
        // Stations property; no objects are made behind them.
        for (int i = 0; i < options.hotspotStations; ++i) {
            stations.emplace_back(std::string(kHotspotInterfacePath) + "/Stations/" + std::to_string(i));
        }
        root->callMethod("AddObject")
            .onInterface(DbusTestBus::kMockInterface)
            .withArguments(std::string(kHotspotInterfacePath), std::string(kWpaInterface),
                           Props{{"Ifname", sdbus::Variant(options.hotspotInterface)}, {"Stations", sdbus::Variant(stations)}},
                           Methods{});
    }
    root->callMethod("AddProperty").onInterface(DbusTestBus::kMockInterface).withArguments(std::string(kService), std::string("Capabilities"),
                                                                     sdbus::Variant(std::vector<std::string>{"ap", "p2p"}));
    // Must exist before CreateInterface or RemoveInterface is used, because both rewrite it from
    // the script's own list. The starting value here and harbo_listed below therefore have to name
    // the same interfaces in the same order.
    root->callMethod("AddProperty").onInterface(DbusTestBus::kMockInterface).withArguments(std::string(kService), std::string("Interfaces"),
                                                                     sdbus::Variant(interfaces));
    // The interfaces wpa_supplicant knows by name, and those it makes and removes over the bus.
    std::string names = "{'" + options.deviceInterface + "': '" + kDevicePath + "'";
    // These texts become Python source, a dictionary from interface name to object path. The names
    // go between single quotes as they are, so a name may hold neither a quote nor a backslash.
    if (options.hotspotStations >= 0) names += ", '" + options.hotspotInterface + "': '" + kHotspotInterfacePath + "'";
    names += "}";
    // The same paths as in interfaces, written as a Python list for harbo_listed. Interfaces
    // created later are put in front of them.
    std::string listed = "['" + std::string(kDevicePath) + "'";
    if (options.hotspotStations >= 0) listed += ", '" + std::string(kHotspotInterfacePath) + "'";
    listed += "]";
    std::string behaviour = kWpaBehaviour;
    // Replaces the first place where the key stands, and each marker occurs once in the script. A
    // key that is not there makes find return npos, and replace then throws std::out_of_range, so
    // renaming a marker on one side shows up at once.
    auto put = [&behaviour](const std::string& key, const std::string& value) {
        behaviour.replace(behaviour.find(key), key.size(), value);
    };
    put("@NAMES@", names);
    put("@LISTED@", listed);
    // With True, a created interface goes to "disconnected" at once, to "scanning" after 50 ms and
    // to "completed" after 150 ms at the earliest: while the device is scanning, the last step
    // tries again every 150 ms. With False it stays at "scanning".
    put("@AP_STARTS@", options.accessPointsStart ? "True" : "False");
    // Filled in twice: here the path becomes a Python string literal, and when the script runs,
    // its own replace puts that literal where DEVICE stands in the code of SelectNetwork.
    put("@DEVICE@", "'" + std::string(kDevicePath) + "'");
    auto mockMethod = [&](const std::string& interface, const std::string& name, const std::string& in,
                          const std::string& out, const std::string& code) {
        root->callMethod("AddMethod").onInterface(DbusTestBus::kMockInterface).withArguments(interface, name, in, out, code);
    };
    mockMethod(DbusTestBus::kMockInterface, "HarboBehaveAsWpaSupplicant", "", "", behaviour);
    // Has to run before the three methods below are called, as they rely on the functions and
    // tables it stores on the root object.
    root->callMethod("HarboBehaveAsWpaSupplicant").onInterface(DbusTestBus::kMockInterface);
    mockMethod(kService, "GetInterface", "s", "o", "ret = self.harbo_get(self, args[0])");
    // The first interface made over the bus gets the path number 10, the next 11, and numbers are
    // not used again after a removal. A missing or empty Ifname is refused with the same
    // InterfaceExists error as a name already in use.
    mockMethod(kService, "CreateInterface", "a{sv}", "o", "ret = self.harbo_create(self, args[0])");
    // Works for the interfaces listed at the start as well as for created ones, since all of them
    // are in harbo_names. The name is free again afterwards, so a later CreateInterface with it
    // succeeds.
    mockMethod(kService, "RemoveInterface", "o", "", "self.harbo_remove(self, args[0])");

    // GroupAdd as 2.10 answers it (hostap wpa_supplicant/dbus/dbus_new_handlers_p2p.c,
    // wpas_dbus_handler_p2p_group_add): the answer goes out when wpas_p2p_group_add has set the
    // group owner up, and GroupStarted follows from the event loop once its access point runs; a
    // group that cannot start (wpas_p2p_group_add failing: no channel it may use) is answered
    // InvalidArgs, with no signal.
    std::string onAdd;
    // onAdd becomes the Python body of GroupAdd. "starts" answers at once and announces the group
    // later, "fails" answers an error, and with another value the body stays empty: GroupAdd
    // succeeds and no signal follows.
    if (options.onGroupAdd == "starts") {
        // device, root and GLib are bound as default arguments because a function defined in a
        // method body cannot see that body's local names later, when the timer calls it.
        onAdd = std::string("from gi.repository import GLib\n") +
                "def started(device=self, root=objects['" + kPath + "'], GLib=GLib):\n"
                "    group = {'interface_object': dbus.ObjectPath('" + kGroupInterfacePath + "'), 'role': 'GO', "
                "'group_object': dbus.ObjectPath('" + kGroupPath + "')}\n"
                "    device.EmitSignal('" + kP2pDevice + "', 'GroupStarted', 'a{sv}', [group])\n";
        // Plays a group that is torn down right after it began: 60 ms after GroupStarted come
        // GroupFinished on the device and InterfaceRemoved on the root. These lines belong to the
        // body of started, hence the four spaces, and dropped can use device, root and group as a
        // nested function.
        if (options.networkManagerDropsGroups) {
            onAdd += std::string("    def dropped():\n") +
                     "        device.EmitSignal('" + kP2pDevice + "', 'GroupFinished', 'a{sv}', [group])\n"
                     "        root.EmitSignal('" + kService + "', 'InterfaceRemoved', 'o', [dbus.ObjectPath('" +
                     kGroupInterfacePath + "')])\n"
                     "        return False\n"
                     "    GLib.timeout_add(60, dropped)\n";
        }
        // The return closes started, so it has to follow the optional lines above. when_free
        // checks every 20 ms: True keeps the timer going while the device scans, and the False
        // handed on from started ends it. With an idle radio GroupStarted comes about 20 ms after
        // the answer, and with a scan going on it waits until AbortScan or the test clears
        // Scanning.
        onAdd += "    return False\n"
                 "def when_free(device=self, started=started):\n"
                 "    if device.Get('" + std::string(kWpaInterface) + "', 'Scanning'):\n"
                 "        return True\n"
                 "    return started()\n"
                 "GLib.timeout_add(20, when_free)\n";
    } else if (options.onGroupAdd == "fails") {
        onAdd = "raise dbus.exceptions.DBusException('Did not receive correct message arguments.', "
                "name='fi.w1.wpa_supplicant1.InvalidArgs')\n";
    }
    // The sleep is put in front, so it delays the answer itself, whether success or error. It also
    // holds up the whole mock, which serves no other call and fires no timer meanwhile; a caller's
    // timeout must allow for that.
    if (options.groupAddSeconds > 0) onAdd = "import time\ntime.sleep(" + std::to_string(options.groupAddSeconds) + ")\n" + onAdd;
    // The device's object is made here; the calls on it below, and the scripts that look it up in
    // objects, depend on it.
    root->callMethod("AddObject")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::string(kDevicePath), std::string(kWpaInterface),
                       Props{{"Ifname", sdbus::Variant(options.deviceInterface)}}, Methods{});
    auto device = proxyOf(c, kService, kDevicePath);
    device->callMethod("AddProperty")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::string(kP2pDevice), std::string("P2PDeviceConfig"),
                       sdbus::Variant(Props{{"DeviceName", sdbus::Variant(std::string("DEMO-PC"))}}));
    // The options of the call are not looked at by the script; a test checks them afterwards
    // through calls().
    device->callMethod("AddMethod").onInterface(DbusTestBus::kMockInterface).withArguments(std::string(kP2pDevice), std::string("GroupAdd"),
                                                                     std::string("a{sv}"), std::string(""), onAdd);
    // An empty body accepts the call and does nothing, yet the call is still logged, so a test can
    // see which client was to be removed.
    device->callMethod("AddMethod").onInterface(DbusTestBus::kMockInterface).withArguments(std::string(kP2pDevice), std::string("RemoveClient"),
                                                                     std::string("a{sv}"), std::string(""), std::string(""));
    // The station's scan (2.10: AbortScan answers an error when none is under way).
    device->callMethod("AddProperty")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::string(kWpaInterface), std::string("Scanning"), sdbus::Variant(options.radioScans));
    // Clearing Scanning is what releases the two waiting timers, the one of GroupAdd and the one
    // of SelectNetwork: each sees it on its next round. A second AbortScan then gets ScanError.
    device->callMethod("AddMethod")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::string(kWpaInterface), std::string("AbortScan"), std::string(""), std::string(""),
                       std::string("if not self.Get('") + kWpaInterface + "', 'Scanning'):\n"
                       "    raise dbus.exceptions.DBusException('Abort failed or no scan in progress', "
                       "name='fi.w1.wpa_supplicant1.Interface.ScanError')\n"
                       "self.Set('" + kWpaInterface + "', 'Scanning', False)\n");

    // The group's interface and the group itself exist from the start, so their properties can be
    // read as soon as GroupStarted names them. This interface is not in Interfaces or harbo_names,
    // so GetInterface answers InterfaceUnknown for its name.
    root->callMethod("AddObject")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::string(kGroupInterfacePath), std::string(kWpaInterface),
                       Props{{"Ifname", sdbus::Variant(std::string("p2p-wlan0-0"))}}, Methods{});
    // Disconnect is called on the group's interface, but GroupFinished is sent from the device's
    // object, the same one that sends GroupStarted, so a listener needs to watch just that object.
    const std::string finished = std::string("objects['") + kDevicePath + "'].EmitSignal('" + kP2pDevice +
                                 "', 'GroupFinished', 'a{sv}', [{'interface_object': dbus.ObjectPath('" +
                                 kGroupInterfacePath + "'), 'role': 'GO', 'group_object': dbus.ObjectPath('" +
                                 kGroupPath + "')}])";
    proxyOf(c, kService, kGroupInterfacePath)
        ->callMethod("AddMethod")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::string(kP2pDevice), std::string("Disconnect"), std::string(""), std::string(""), finished);
    // The SSID goes out as bytes, since an SSID is a byte string and need not be valid text,
    // whereas the passphrase is a D-Bus string. Both come from the options and do not depend on
    // what GroupAdd was given.
    root->callMethod("AddObject")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::string(kGroupPath), std::string("fi.w1.wpa_supplicant1.Group"),
                       Props{{"SSID", sdbus::Variant(std::vector<std::uint8_t>(options.ssid.begin(), options.ssid.end()))},
                             {"Passphrase", sdbus::Variant(options.passphrase)},
                             {"Role", sdbus::Variant(std::string("GO"))}},
                       Methods{});
}

// Sends StaAuthorized from the interface object whose path is given, which may be the group's or
// the hotspot's. Just the signal is sent: the Stations property does not change, so code that
// reads the property sees the old list.
void WpaMock::stationJoins(const std::string& mac, const std::string& interface) {
    proxyOf(bus_.client(), kService, interface)
        ->callMethod("EmitSignal")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::string(kWpaInterface), std::string("StaAuthorized"), std::string("s"),
                       std::vector<sdbus::Variant>{sdbus::Variant(mac)});
}

// The counterpart of stationJoins, with the same limits: no check that the station ever joined,
// and no change to Stations.
void WpaMock::stationLeaves(const std::string& mac, const std::string& interface) {
    proxyOf(bus_.client(), kService, interface)
        ->callMethod("EmitSignal")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::string(kWpaInterface), std::string("StaDeauthorized"), std::string("s"),
                       std::vector<sdbus::Variant>{sdbus::Variant(mac)});
}

// Ends the group from the daemon's side, without a Disconnect call. The signal has the same three
// entries as the one Disconnect sends, so a listener cannot tell the two apart by content. The
// objects stay on the bus.
void WpaMock::groupEnds() {
    Props props{{"interface_object", sdbus::Variant(sdbus::ObjectPath(kGroupInterfacePath))},
                {"role", sdbus::Variant(std::string("GO"))},
                {"group_object", sdbus::Variant(sdbus::ObjectPath(kGroupPath))}};
    proxyOf(bus_.client(), kService, kDevicePath)
        ->callMethod("EmitSignal")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::string(kP2pDevice), std::string("GroupFinished"), std::string("a{sv}"),
                       std::vector<sdbus::Variant>{sdbus::Variant(props)});
}

// The path picks the log: CreateInterface and RemoveInterface are on the root object, GroupAdd,
// RemoveClient and AbortScan on the device, Disconnect on the group's interface.
std::vector<std::vector<sdbus::Variant>> WpaMock::calls(const std::string& path, const std::string& method) {
    return callsOf(bus_.client(), kService, path, method);
}

// Asks by name and turns any D-Bus error into an empty string, so an interface that is not there
// reads as a plain answer. A mock that cannot be reached gives the same empty result.
std::string WpaMock::interfaceOf(const std::string& interfaceName) {
    try {
        sdbus::ObjectPath path;
        proxyOf(bus_.client(), kService, kPath)
            ->callMethod("GetInterface")
            .onInterface(kService)
            .withArguments(interfaceName)
            .storeResultsTo(path);
        return path;
    } catch (const sdbus::Error&) {
        return {};
    }
}

// Goes through the public RemoveInterface, so the list is updated and InterfaceRemoved is sent as
// for a client's call. It is logged as well and counts in calls() for RemoveInterface. An unknown
// path, or the same path a second time, throws an sdbus::Error.
void WpaMock::dropInterface(const std::string& path) {
    proxyOf(bus_.client(), kService, kPath)->callMethod("RemoveInterface").onInterface(kService).withArguments(sdbus::ObjectPath(path));
}

// Changes a property of the main interface at that path. Setting Scanning to false on the device
// lets a waiting GroupAdd or SelectNetwork go on, and setting it to true beforehand holds them
// back.
void WpaMock::setInterfaceProperty(const std::string& path, const std::string& name, const sdbus::Variant& value) {
    proxyOf(bus_.client(), kService, path)->callMethod("Set").onInterface(kProperties).withArguments(std::string(kWpaInterface), name, value);
}

}  // namespace platform::testing
