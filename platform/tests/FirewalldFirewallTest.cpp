// The firewall of the profile in force from a plain mock of firewalld's D-Bus interface.
#include <gtest/gtest.h>

#include <sdbus-c++/sdbus-c++.h>

#include "DbusTestBus.h"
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
    void setState(const std::string& state) {
        mock()->callMethod("Set").onInterface("org.freedesktop.DBus.Properties")
            .withArguments(std::string(kInterface), std::string("state"), sdbus::Variant(state));
    }
};

}  // namespace

TEST_F(Firewalld, OnWhileItRunsAndItsDefaultZoneDoesNotAcceptEverything) {
    testBus.startMock(kService, kPath, kInterface);
    mock()->callMethod("AddProperty").onInterface(kMock).withArguments(std::string(kInterface), std::string("state"),
                                                                       sdbus::Variant(std::string("RUNNING")));
    struct Case {
        const char* state;
        const char* zone;
        const char* target;  // nullptr: a firewalld without getZoneSettings2
        bool on;
    };
    const std::vector<Case> cases{
        {"RUNNING", "public", "default", true},
        {"RUNNING", "home", "%%REJECT%%", true},
        {"RUNNING", "drop", "DROP", true},
        {"RUNNING", "wide-open", "ACCEPT", false},
        {"FAILED", "public", "default", false},
        {"RUNNING", "trusted", nullptr, false},
        {"RUNNING", "public", nullptr, true},
    };
    FirewalldFirewall firewall(bus.get());
    for (const auto& c : cases) {
        setState(c.state);
        method(kInterface, "getDefaultZone", "", "s", std::string("ret = '") + c.zone + "'");
        method("org.fedoraproject.FirewallD1.zone", "getZoneSettings2", "s", "a{sv}",
               c.target ? std::string("ret = {'target': '") + c.target + "'}"
                        : std::string("raise dbus.exceptions.DBusException('no', name='org.freedesktop.DBus.Error.UnknownMethod')"));
        bool enabled = !c.on;
        const platform::CallResult r = firewall.currentProfileEnabled(enabled);
        ASSERT_TRUE(r.ok()) << c.zone << " " << r.message;
        EXPECT_EQ(enabled, c.on) << c.state << " " << c.zone;
    }
    // Nothing was asked to change.
    std::vector<sdbus::Struct<std::uint64_t, std::string, std::vector<sdbus::Variant>>> calls;
    mock()->callMethod("GetCalls").onInterface(kMock).storeResultsTo(calls);
    for (const auto& call : calls) {
        const std::string name = call.get<1>();
        EXPECT_TRUE(name == "Get" || name == "getDefaultZone" || name == "getZoneSettings2") << name;
    }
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
    const platform::CallResult r = firewall.currentProfileEnabled(enabled);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.message.find("AccessDenied"), std::string::npos) << r.message;
    EXPECT_FALSE(enabled);
}
