// The firewall of the profile in force from a plain mock of firewalld's D-Bus interface.
#include <gtest/gtest.h>

#include <sdbus-c++/sdbus-c++.h>

#include "DbusTestBus.h"
#include "TestPlatform.h"
#include "dbus/SystemBus.h"
#include "firewalld/FirewalldFirewall.h"

using platform::firewalld::FirewalldFirewall;
using platform::testing::DbusTestBus;

namespace {

constexpr const char* kService = "org.fedoraproject.FirewallD1";
constexpr const char* kPath = "/org/fedoraproject/FirewallD1";
constexpr const char* kInterface = "org.fedoraproject.FirewallD1";
constexpr const char* kMock = "org.freedesktop.DBus.Mock";

struct Firewalld : ::testing::Test {
    DbusTestBus testBus;
    std::unique_ptr<platform::dbus::SystemBus> bus;

    void SetUp() override {
        std::string error;
        bus = platform::dbus::SystemBus::open(testBus.address(), error);
        ASSERT_NE(bus, nullptr) << error;
    }
    void TearDown() override {
        if (bus) bus->stopEventLoop();
    }
    std::unique_ptr<sdbus::IProxy> mock() { return sdbus::createProxy(testBus.client(), kService, kPath); }
    void method(const std::string& interface, const std::string& name, const std::string& in, const std::string& out,
                const std::string& code) {
        mock()->callMethod("AddMethod").onInterface(kMock).withArguments(interface, name, in, out, code);
    }
    // firewalld as its start leaves it: running, its default zone "public", no interface bound to
    // a zone, no panic mode.
    void runningInPublic() {
        mock()->callMethod("AddProperty").onInterface(kMock).withArguments(std::string(kInterface), std::string("state"),
                                                                           sdbus::Variant(std::string("RUNNING")));
        method(kInterface, "getDefaultZone", "", "s", "ret = 'public'");
        method("org.fedoraproject.FirewallD1.zone", "getZoneSettings2", "s", "a{sv}", "ret = {'target': 'default'}");
        method("org.fedoraproject.FirewallD1.zone", "getActiveZones", "", "a{sa{sas}}", "ret = {}");
        method(kInterface, "queryPanicMode", "", "b", "ret = False");
    }
    void setState(const std::string& state) {
        mock()->callMethod("Set").onInterface("org.freedesktop.DBus.Properties")
            .withArguments(std::string(kInterface), std::string("state"), sdbus::Variant(state));
    }
    // One of firewalld's signals: it sends one for each change made at run time (DefaultZoneChanged,
    // PanicModeEnabled, zone.ZoneOfInterfaceChanged ...) and Reloaded after a reload that worked.
    void signal(const std::string& interface, const std::string& name, const std::vector<std::string>& args = {}) {
        std::vector<sdbus::Variant> values;
        for (const auto& a : args) values.emplace_back(a);
        mock()->callMethod("EmitSignal").onInterface(kMock).withArguments(interface, name, std::string(args.size(), 's'),
                                                                          values);
    }
    void reloaded() { signal(kInterface, "Reloaded"); }
    // The firewall as the backend answers once it read firewalld again.
    bool answers(FirewalldFirewall& firewall, bool expected, platform::CallResult& r) {
        return platform::testing::waitUntil([&] {
            bool enabled = !expected;
            r = firewall.currentProfileEnabled(enabled);
            return r.ok() && enabled == expected;
        }, std::chrono::seconds(20));
    }
};

}  // namespace

TEST_F(Firewalld, OnWhileItRunsAndItsDefaultZoneDoesNotAcceptEverything) {
    testBus.startMock(kService, kPath, kInterface);
    mock()->callMethod("AddProperty").onInterface(kMock).withArguments(std::string(kInterface), std::string("state"),
                                                                       sdbus::Variant(std::string("RUNNING")));
    struct Case {
        const char* zone;
        const char* target;  // nullptr: a firewalld before 0.9, without getZoneSettings2
        bool on;
    };
    const std::vector<Case> cases{
        {"public", "default", true},
        {"home", "%%REJECT%%", true},
        {"drop", "DROP", true},
        {"wide-open", "ACCEPT", false},
        {"trusted", nullptr, false},
        {"public", nullptr, true},
    };
    // No interface bound to a zone yet, no panic: the default zone decides.
    method("org.fedoraproject.FirewallD1.zone", "getActiveZones", "", "a{sa{sas}}", "ret = {}");
    method(kInterface, "queryPanicMode", "", "b", "ret = False");
    FirewalldFirewall firewall(bus.get());
    for (const auto& c : cases) {
        method(kInterface, "getDefaultZone", "", "s", std::string("ret = '") + c.zone + "'");
        method("org.fedoraproject.FirewallD1.zone", "getZoneSettings2", "s", "a{sv}",
               c.target ? std::string("ret = {'target': '") + c.target + "'}"
                        : std::string("raise dbus.exceptions.DBusException('no', name='org.freedesktop.DBus.Error.UnknownMethod')"));
        signal(kInterface, "DefaultZoneChanged", {c.zone});
        platform::CallResult r;
        EXPECT_TRUE(answers(firewall, c.on, r)) << c.zone << " " << r.message;
    }
    // A firewalld that failed to set up its rules (at its start, or a reload that failed: it says
    // nothing then) is no firewall.
    setState("FAILED");
    FirewalldFirewall failed(bus.get());
    platform::CallResult r;
    EXPECT_TRUE(answers(failed, false, r)) << r.message;
    // Nothing was asked to change.
    std::vector<sdbus::Struct<std::uint64_t, std::string, std::vector<sdbus::Variant>>> calls;
    mock()->callMethod("GetCalls").onInterface(kMock).storeResultsTo(calls);
    for (const auto& call : calls) {
        const std::string name = call.get<1>();
        EXPECT_TRUE(name == "Get" || name == "getDefaultZone" || name == "getZoneSettings2" || name == "getActiveZones" ||
                    name == "queryPanicMode")
            << name;
    }
}

// The PC's interfaces may be in zones other than the default one (NetworkManager binds each
// connection's interface to the connection's zone; a shared connection's to "nm-shared"), and
// panic mode drops everything whatever the zones say.
TEST_F(Firewalld, TheZonesOfThePcsInterfacesAndPanicModeDecide) {
    testBus.startMock(kService, kPath, kInterface);
    mock()->callMethod("AddProperty").onInterface(kMock).withArguments(std::string(kInterface), std::string("state"),
                                                                       sdbus::Variant(std::string("RUNNING")));
    method(kInterface, "getDefaultZone", "", "s", "ret = 'trusted'");
    method("org.fedoraproject.FirewallD1.zone", "getZoneSettings2", "s", "a{sv}",
           "ret = {'target': {'trusted': 'ACCEPT', 'nm-shared': 'ACCEPT', 'public': 'default', 'block': '%%REJECT%%'}"
           ".get(args[0], 'default')}");
    struct Case {
        const char* what;
        const char* active;  // getActiveZones' answer
        bool panic;
        bool on;
        const char* signal;  // what firewalld says of the change
        std::vector<std::string> args;
    };
    const std::vector<Case> cases{
        {"nothing bound: the default zone", "{}", false, false, "ZoneOfInterfaceChanged", {"", "eth0"}},
        {"the wired interface in public", "{'public': {'interfaces': ['eth0']}, 'trusted': {'interfaces': ['wlan1']}}", false,
         true, "ZoneOfInterfaceChanged", {"public", "eth0"}},
        {"every interface in accepting zones", "{'trusted': {'interfaces': ['eth0']}, 'nm-shared': {'interfaces': ['wlan0']}}",
         false, false, "ZoneOfInterfaceChanged", {"trusted", "eth0"}},
        {"a zone bound to sources only", "{'block': {'sources': ['10.0.0.0/8']}, 'trusted': {'interfaces': ['eth0']}}",
         false, false, "SourceAdded", {"block", "10.0.0.0/8"}},
        {"panic mode", "{'trusted': {'interfaces': ['eth0']}}", true, true, "PanicModeEnabled", {}},
        {"panic mode ended", "{'trusted': {'interfaces': ['eth0']}}", false, false, "PanicModeDisabled", {}},
    };
    FirewalldFirewall firewall(bus.get());
    for (const auto& c : cases) {
        method("org.fedoraproject.FirewallD1.zone", "getActiveZones", "", "a{sa{sas}}", std::string("ret = ") + c.active);
        method(kInterface, "queryPanicMode", "", "b", c.panic ? "ret = True" : "ret = False");
        signal(c.args.empty() ? kInterface : "org.fedoraproject.FirewallD1.zone", c.signal, c.args);
        platform::CallResult r;
        EXPECT_TRUE(answers(firewall, c.on, r)) << c.what << " " << r.message;
    }
}

// firewalld takes its name on the bus first and answers only once it has set the firewall up
// (seconds: the reading made when its name came fails); the end of its start is a burst of
// signals of its configuration object (ZoneAdded, ServiceAdded ...) right before it answers,
// and one of them brings the reading.
TEST_F(Firewalld, AFirewalldThatIsStartingIsReadOnceItsStartEnds) {
    FirewalldFirewall firewall(bus.get());
    platform::CallResult r;
    ASSERT_TRUE(answers(firewall, false, r)) << r.message;
    testBus.startMock(kService, kPath, kInterface);
    // Not ready yet: nothing it answers is of use.
    ASSERT_TRUE(platform::testing::waitUntil([&] {
        bool enabled = true;
        return !firewall.currentProfileEnabled(enabled).ok();
    }, std::chrono::seconds(20)));
    runningInPublic();
    const std::string config = std::string(kPath) + "/config";
    mock()->callMethod("AddObject").onInterface(kMock).withArguments(
        config, std::string("org.fedoraproject.FirewallD1.config"), std::map<std::string, sdbus::Variant>{},
        std::vector<sdbus::Struct<std::string, std::string, std::string, std::string>>{});
    sdbus::createProxy(testBus.client(), kService, config)
        ->callMethod("EmitSignal")
        .onInterface(kMock)
        .withArguments(std::string("org.fedoraproject.FirewallD1.config"), std::string("ZoneAdded"), std::string("s"),
                       std::vector<sdbus::Variant>{sdbus::Variant(std::string("public"))});
    // answers() gives up before the failed reading is old enough to be made again anyway.
    EXPECT_TRUE(answers(firewall, true, r)) << r.message;
}

TEST_F(Firewalld, WithoutFirewalldThereIsNoFirewallAndAFirewalldThatFailsIsAFailure) {
    FirewalldFirewall firewall(bus.get());
    bool enabled = true;
    EXPECT_TRUE(firewall.currentProfileEnabled(enabled).ok());
    EXPECT_FALSE(enabled);
    FirewalldFirewall noBus(nullptr);
    enabled = true;
    EXPECT_TRUE(noBus.currentProfileEnabled(enabled).ok());
    EXPECT_FALSE(enabled);

    testBus.startMock(kService, kPath, kInterface);
    mock()->callMethod("AddProperty").onInterface(kMock).withArguments(std::string(kInterface), std::string("state"),
                                                                       sdbus::Variant(std::string("RUNNING")));
    method(kInterface, "getDefaultZone", "", "s",
           "raise dbus.exceptions.DBusException('not authorized', name='org.freedesktop.DBus.Error.AccessDenied')");
    reloaded();
    platform::CallResult r;
    ASSERT_TRUE(platform::testing::waitUntil([&] {
        r = firewall.currentProfileEnabled(enabled);
        return r.message.find("AccessDenied") != std::string::npos;
    }, std::chrono::seconds(20))) << r.message;
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(enabled);
}

TEST_F(Firewalld, AFirewalldThatHangsHoldsUpNoCaller) {
    testBus.startMock(kService, kPath, kInterface);
    runningInPublic();
    FirewalldFirewall firewall(bus.get());
    platform::CallResult r;
    ASSERT_TRUE(answers(firewall, true, r)) << r.message;
    // firewalld says something and stops answering (the reading it asks for waits): every question
    // is answered at once from the last reading.
    reloaded();
    testBus.pauseMock(kService);
    const auto asked = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        bool enabled = false;
        EXPECT_TRUE(firewall.currentProfileEnabled(enabled).ok());
        EXPECT_TRUE(enabled);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - asked, FirewalldFirewall::kCallTimeout);
    testBus.resumeMock(kService);
}
