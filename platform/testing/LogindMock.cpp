#include "LogindMock.h"

#include <sdbus-c++/sdbus-c++.h>

namespace platform::testing {
namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kSession = "org.freedesktop.login1.Session";

std::unique_ptr<sdbus::IProxy> proxyOf(DbusTestBus& bus, const std::string& path) {
    return sdbus::createProxy(bus.client(), kService, path);
}

}  // namespace

LogindMock::LogindMock(DbusTestBus& bus) : bus_(bus) {
    if (!bus_.hasOwner(kService)) bus_.startTemplate("logind", kService);
}

std::string LogindMock::addSession(const MockSession& s, bool announce) {
    std::string path;
    proxyOf(bus_, "/org/freedesktop/login1")
        ->callMethod("AddSession")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(s.id, s.seat.empty() ? std::string("seat0") : s.seat, s.uid, s.user, s.active)
        .storeResultsTo(path);
    std::map<std::string, sdbus::Variant> props{
        {"Type", sdbus::Variant(s.type)},
        {"Class", sdbus::Variant(s.cls)},
        {"Display", sdbus::Variant(s.display)},
        {"State", sdbus::Variant(s.state.empty() ? std::string(s.active ? "active" : "online") : s.state)}};
    auto session = proxyOf(bus_, path);
    session->callMethod("UpdateProperties").onInterface(DbusTestBus::kMockInterface).withArguments(std::string(kSession), props);
    if (s.seat.empty()) {
        // The mock's UpdateProperties cannot carry a structure; Set can.
        session->callMethod("Set").onInterface("org.freedesktop.DBus.Properties").withArguments(
            std::string(kSession), std::string("Seat"),
            sdbus::Variant(sdbus::Struct<std::string, sdbus::ObjectPath>(std::string(), sdbus::ObjectPath("/"))));
        session->callMethod("Set").onInterface("org.freedesktop.DBus.Properties").withArguments(
            std::string(kSession), std::string("Remote"), sdbus::Variant(true));
    }
    session->callMethod("AddProperty").onInterface(DbusTestBus::kMockInterface).withArguments(std::string(kSession), std::string("Desktop"),
                                                                        sdbus::Variant(s.desktop));
    if (!s.runtimePath.empty()) setRuntimePath(s.uid, s.runtimePath);
    if (announce) emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "SessionNew", "so", {s.id, path});
    return path;
}

void LogindMock::setSessionProperty(const std::string& id, const std::string& name, bool value) {
    proxyOf(bus_, sessionPath(id))
        ->callMethod("UpdateProperties")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::string(kSession), std::map<std::string, sdbus::Variant>{{name, sdbus::Variant(value)}});
}

void LogindMock::setSessionProperty(const std::string& id, const std::string& name, const std::string& value) {
    proxyOf(bus_, sessionPath(id))
        ->callMethod("UpdateProperties")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::string(kSession), std::map<std::string, sdbus::Variant>{{name, sdbus::Variant(value)}});
}

void LogindMock::requestLock(const std::string& id, bool lock) {
    emit(sessionPath(id), kSession, lock ? "Lock" : "Unlock", "", {});
}

void LogindMock::setStateQuietly(const std::string& id, const std::string& state) {
    auto session = proxyOf(bus_, sessionPath(id));
    session->callMethod("AddMethod")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::string(DbusTestBus::kMockInterface), std::string("HarboSetStateQuietly"), std::string("s"),
                       std::string(""), std::string("self.props['") + kSession + "']['State'] = dbus.String(args[0])");
    session->callMethod("HarboSetStateQuietly").onInterface(DbusTestBus::kMockInterface).withArguments(state);
}

void LogindMock::logOff(const std::string& id, bool keepClosing) {
    // logind marks the session stopping before the seat lets it go: State is "closing" by the
    // time Active false is told.
    setStateQuietly(id, "closing");
    setSessionProperty(id, "Active", false);
    if (keepClosing) return;
    proxyOf(bus_, "/org/freedesktop/login1")->callMethod("RemoveObject").onInterface(DbusTestBus::kMockInterface).withArguments(sessionPath(id));
    emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "SessionRemoved", "so", {id, sessionPath(id)});
}

void LogindMock::setRuntimePath(std::uint32_t uid, const std::string& path) {
    proxyOf(bus_, "/org/freedesktop/login1/user/" + std::to_string(uid))
        ->callMethod("UpdateProperties")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::string("org.freedesktop.login1.User"),
                       std::map<std::string, sdbus::Variant>{{"RuntimePath", sdbus::Variant(path)}});
}

void LogindMock::emit(const std::string& path, const std::string& interface, const std::string& name,
                      const std::string& signature, const std::vector<std::string>& texts) {
    // The mock converts each value to the signature's type ("o" from a text).
    std::vector<sdbus::Variant> args;
    for (const auto& t : texts) args.emplace_back(t);
    proxyOf(bus_, path)->callMethod("EmitSignal").onInterface(DbusTestBus::kMockInterface).withArguments(interface, name, signature, args);
}

}  // namespace platform::testing
