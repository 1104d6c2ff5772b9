#include "WifiMocks.h"

namespace platform::testing {
namespace {

constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kDevice = "org.freedesktop.NetworkManager.Device";
constexpr const char* kWireless = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr const char* kNm = "org.freedesktop.NetworkManager";
constexpr const char* kWpaInterface = "fi.w1.wpa_supplicant1.Interface";
constexpr const char* kP2pDevice = "fi.w1.wpa_supplicant1.Interface.P2PDevice";

using Methods = std::vector<sdbus::Struct<std::string, std::string, std::string, std::string>>;
using Props = std::map<std::string, sdbus::Variant>;

std::unique_ptr<sdbus::IProxy> proxyOf(sdbus::IConnection& c, const std::string& service, const std::string& path) {
    auto p = sdbus::createProxy(c, service, path);
    p->finishRegistration();
    return p;
}

std::vector<std::vector<sdbus::Variant>> callsOf(sdbus::IConnection& c, const std::string& service,
                                                 const std::string& path, const std::string& method) {
    std::vector<sdbus::Struct<std::uint64_t, std::vector<sdbus::Variant>>> raw;
    proxyOf(c, service, path)->callMethod("GetMethodCalls").onInterface(DbusTestBus::kMockInterface).withArguments(method).storeResultsTo(raw);
    std::vector<std::vector<sdbus::Variant>> out;
    for (auto& call : raw) out.push_back(std::get<1>(call));
    return out;
}

// Python for AddAndActivateConnection as NetworkManager does it: the profile is saved with the
// settings given and activated on the device given (the template's own looks for an access point
// of the profile's name among scanned ones, which an access point of the PC's own never is).
constexpr const char* kAddAndActivate = R"(conn = objects['/org/freedesktop/NetworkManager/Settings'].SettingsAddConnection(args[0])
active = self.activate_connection(self, conn, args[1], args[2])
ret = (dbus.ObjectPath(conn), dbus.ObjectPath(active)))";

}  // namespace

// ---- NetworkManager ----

NmMock::NmMock(DbusTestBus& bus, const std::string& parametersJson) : bus_(bus) {
    bus_.startTemplate("networkmanager", kService, parametersJson);
    auto nm = proxyOf(client(), kService, kPath);
    nm->callMethod("AddProperty").onInterface(DbusTestBus::kMockInterface).withArguments(std::string(kNm), std::string("PrimaryConnection"),
                                                                   sdbus::Variant(sdbus::ObjectPath("/")));
    nm->callMethod("AddMethod")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::string(kNm), std::string("AddAndActivateConnection"), std::string("a{sa{sv}}oo"),
                       std::string("oo"), std::string(kAddAndActivate));
}

std::string NmMock::addWifiDevice(const std::string& name, const std::string& interfaceName, std::uint32_t state,
                                  const std::string& permanentAddress) {
    std::string path;
    proxyOf(client(), kService, kPath)
        ->callMethod("AddWiFiDevice")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(name, interfaceName, static_cast<std::int32_t>(state))
        .storeResultsTo(path);
    auto device = proxyOf(client(), kService, path);
    device->callMethod("Set").onInterface(kProperties).withArguments(std::string(kWireless), std::string("PermHwAddress"),
                                                                     sdbus::Variant(permanentAddress));
    device->callMethod("AddProperty").onInterface(DbusTestBus::kMockInterface).withArguments(std::string(kWireless),
                                                                       std::string("ActiveAccessPoint"),
                                                                       sdbus::Variant(sdbus::ObjectPath("/")));
    return path;
}

std::string NmMock::addInternet(const std::string& interfaceName) {
    const std::string n = std::to_string(++names_);
    std::string device;
    proxyOf(client(), kService, kPath)
        ->callMethod("AddEthernetDevice")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments("wired" + n, interfaceName, std::int32_t{100})
        .storeResultsTo(device);
    MockSettings wired;
    wired["connection"]["id"] = sdbus::Variant(std::string("Wired ") + n);
    wired["connection"]["type"] = sdbus::Variant(std::string("802-3-ethernet"));
    wired["connection"]["uuid"] = sdbus::Variant(std::string("0e5a1d2c-0000-4000-8000-00000000000") + n);
    sdbus::ObjectPath profile;
    proxyOf(client(), kService, kSettingsPath)
        ->callMethod("AddConnection")
        .onInterface("org.freedesktop.NetworkManager.Settings")
        .withArguments(wired)
        .storeResultsTo(profile);
    std::string active;
    proxyOf(client(), kService, kPath)
        ->callMethod("AddActiveConnection")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::vector<std::string>{device}, std::string(profile), std::string("/"), "wired" + n,
                       std::uint32_t{2})
        .storeResultsTo(active);
    setProperty(kPath, kNm, "PrimaryConnection", sdbus::Variant(sdbus::ObjectPath(active)));
    return active;
}

std::string NmMock::connectWifi(const std::string& device, const std::string& profile, const std::string& ssid,
                                std::uint32_t frequency) {
    const std::string n = std::to_string(++names_);
    auto nm = proxyOf(client(), kService, kPath);
    std::string ap;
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
    MockSettings rename;
    rename["connection"]["id"] = sdbus::Variant(profile);
    proxyOf(client(), kService, connection)
        ->callMethod("Update")
        .onInterface("org.freedesktop.NetworkManager.Settings.Connection")
        .withArguments(rename);
    std::string active;
    nm->callMethod("AddActiveConnection")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::vector<std::string>{device}, connection, ap, "wifi" + n, std::uint32_t{2})
        .storeResultsTo(active);
    setProperty(device, kWireless, "ActiveAccessPoint", sdbus::Variant(sdbus::ObjectPath(ap)));
    return active;
}

void NmMock::setProperty(const std::string& path, const std::string& interface, const std::string& name,
                         const sdbus::Variant& value) {
    proxyOf(client(), kService, path)->callMethod("Set").onInterface(kProperties).withArguments(interface, name, value);
}

void NmMock::setLegacyProperty(const std::string& path, const std::string& interface, const std::string& name,
                               const sdbus::Variant& value) {
    proxyOf(client(), kService, kPath)
        ->callMethod("SetProperty")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(path, interface, name, value);
}

void NmMock::setDeviceState(const std::string& device, std::uint32_t state) {
    const std::uint32_t old = property(device, kDevice, "State").get<std::uint32_t>();
    auto d = proxyOf(client(), kService, device);
    d->callMethod("Set").onInterface(kProperties).withArguments(std::string(kDevice), std::string("State"),
                                                                sdbus::Variant(state));
    d->callMethod("EmitSignal")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::string(kDevice), std::string("StateChanged"), std::string("uuu"),
                       std::vector<sdbus::Variant>{sdbus::Variant(state), sdbus::Variant(old),
                                                   sdbus::Variant(std::uint32_t{1})});
}

sdbus::Variant NmMock::property(const std::string& path, const std::string& interface, const std::string& name) {
    sdbus::Variant v;
    proxyOf(client(), kService, path)->callMethod("Get").onInterface(kProperties).withArguments(interface, name).storeResultsTo(v);
    return v;
}

std::vector<std::vector<sdbus::Variant>> NmMock::calls(const std::string& path, const std::string& method) {
    return callsOf(client(), kService, path, method);
}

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
        if (c == s.end() || !c->second.count("uuid") || c->second.at("uuid").get<std::string>() != uuid) continue;
        if (path) *path = p;
        return s;
    }
    return {};
}

std::vector<std::string> NmMock::activeConnections() {
    std::vector<std::string> out;
    for (const auto& p : property(kPath, kNm, "ActiveConnections").get<std::vector<sdbus::ObjectPath>>()) out.push_back(p);
    return out;
}

// ---- wpa_supplicant ----

WpaMock::WpaMock(DbusTestBus& bus, Options options) : bus_(bus) {
    bus_.startMock(kService, kPath, kService);
    auto& c = bus_.client();
    auto root = proxyOf(c, kService, kPath);
    std::vector<sdbus::ObjectPath> interfaces{sdbus::ObjectPath(kDevicePath)};
    if (options.hotspotStations >= 0) {
        interfaces.emplace_back(kHotspotInterfacePath);
        std::vector<sdbus::ObjectPath> stations;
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
    root->callMethod("AddProperty").onInterface(DbusTestBus::kMockInterface).withArguments(std::string(kService), std::string("Interfaces"),
                                                                     sdbus::Variant(interfaces));
    const std::string lookup = "known = {'" + options.hotspotInterface + "': '" + kHotspotInterfacePath + "'}\n" +
                               (options.hotspotStations >= 0 ? "" : "known = {}\n") +
                               "if args[0] not in known:\n"
                               "    raise dbus.exceptions.DBusException('no such interface', "
                               "name='fi.w1.wpa_supplicant1.InterfaceUnknown')\n"
                               "ret = dbus.ObjectPath(known[args[0]])";
    root->callMethod("AddMethod").onInterface(DbusTestBus::kMockInterface).withArguments(std::string(kService), std::string("GetInterface"),
                                                                   std::string("s"), std::string("o"), lookup);

    const std::string started = std::string("self.EmitSignal('") + kP2pDevice + "', 'GroupStarted', 'a{sv}', [{" +
                                "'interface_object': dbus.ObjectPath('" + kGroupInterfacePath + "'), " +
                                "'role': 'GO', 'group_object': dbus.ObjectPath('" + kGroupPath + "')}])";
    const std::string failed =
        std::string("self.EmitSignal('") + kP2pDevice + "', 'GroupFormationFailure', 's', ['no channel'])";
    std::string onAdd = options.onGroupAdd == "starts" ? started : options.onGroupAdd == "fails" ? failed : "";
    if (options.groupAddSeconds > 0) onAdd += "\nimport time\ntime.sleep(" + std::to_string(options.groupAddSeconds) + ")";
    root->callMethod("AddObject")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::string(kDevicePath), std::string(kWpaInterface),
                       Props{{"Ifname", sdbus::Variant(std::string("p2p-dev-wlan0"))},
                             {"MACAddress", sdbus::Variant(options.deviceAddress)}},
                       Methods{});
    auto device = proxyOf(c, kService, kDevicePath);
    device->callMethod("AddMethod").onInterface(DbusTestBus::kMockInterface).withArguments(std::string(kP2pDevice), std::string("GroupAdd"),
                                                                     std::string("a{sv}"), std::string(""), onAdd);
    device->callMethod("AddMethod").onInterface(DbusTestBus::kMockInterface).withArguments(std::string(kP2pDevice), std::string("RemoveClient"),
                                                                     std::string("a{sv}"), std::string(""), std::string(""));

    root->callMethod("AddObject")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::string(kGroupInterfacePath), std::string(kWpaInterface),
                       Props{{"Ifname", sdbus::Variant(std::string("p2p-wlan0-0"))}}, Methods{});
    const std::string finished = std::string("objects['") + kDevicePath + "'].EmitSignal('" + kP2pDevice +
                                 "', 'GroupFinished', 'a{sv}', [{'interface_object': dbus.ObjectPath('" +
                                 kGroupInterfacePath + "'), 'role': 'GO', 'group_object': dbus.ObjectPath('" +
                                 kGroupPath + "')}])";
    proxyOf(c, kService, kGroupInterfacePath)
        ->callMethod("AddMethod")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::string(kP2pDevice), std::string("Disconnect"), std::string(""), std::string(""), finished);
    root->callMethod("AddObject")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::string(kGroupPath), std::string("fi.w1.wpa_supplicant1.Group"),
                       Props{{"SSID", sdbus::Variant(std::vector<std::uint8_t>(options.ssid.begin(), options.ssid.end()))},
                             {"Passphrase", sdbus::Variant(options.passphrase)},
                             {"Role", sdbus::Variant(std::string("GO"))}},
                       Methods{});
}

void WpaMock::stationJoins(const std::string& mac) {
    proxyOf(bus_.client(), kService, kGroupInterfacePath)
        ->callMethod("EmitSignal")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::string(kWpaInterface), std::string("StaAuthorized"), std::string("s"),
                       std::vector<sdbus::Variant>{sdbus::Variant(mac)});
}

void WpaMock::stationLeaves(const std::string& mac) {
    proxyOf(bus_.client(), kService, kGroupInterfacePath)
        ->callMethod("EmitSignal")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::string(kWpaInterface), std::string("StaDeauthorized"), std::string("s"),
                       std::vector<sdbus::Variant>{sdbus::Variant(mac)});
}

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

std::vector<std::vector<sdbus::Variant>> WpaMock::calls(const std::string& path, const std::string& method) {
    return callsOf(bus_.client(), kService, path, method);
}

}  // namespace platform::testing
