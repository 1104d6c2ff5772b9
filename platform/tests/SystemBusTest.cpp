// The shared system-bus connection of the D-Bus backends, against a private bus and a mock BlueZ.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include <sdbus-c++/sdbus-c++.h>

#include "DbusTestBus.h"
#include "dbus/SystemBus.h"

namespace {

using platform::dbus::SystemBus;
using platform::testing::DbusTestBus;

TEST(SystemBus, AnUnreachableBusIsAReasonNotAConnection) {
    platform::testing::TempDir dir;
    const std::string address = "unix:path=" + (dir.path() / "no-bus").string();
    std::string error;
    EXPECT_EQ(SystemBus::open(address, error), nullptr);
    EXPECT_NE(error.find(address), std::string::npos) << error;
}

TEST(SystemBus, SeesServicesComeAndGoAndDeliversTheirSignalsOnItsOwnThread) {
    DbusTestBus testBus;
    std::string error;
    auto bus = SystemBus::open(testBus.address(), error);
    ASSERT_NE(bus, nullptr) << error;
    EXPECT_FALSE(bus->hasOwner("org.bluez"));

    testBus.startTemplate("bluez5", "org.bluez");
    EXPECT_TRUE(bus->hasOwner("org.bluez"));

    std::mutex mutex;
    std::condition_variable changed;
    std::string added;
    std::thread::id handlerThread;
    auto slot = bus->connection().addMatch(
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
        [&](sdbus::Message& msg) {
            sdbus::ObjectPath path;
            msg >> path;
            std::lock_guard lock(mutex);
            added = path;
            handlerThread = std::this_thread::get_id();
            changed.notify_all();
        });
    // The template's own method adds an adapter object, announced with InterfacesAdded.
    auto mock = sdbus::createProxy(testBus.client(), "org.bluez", "/");
    mock->finishRegistration();
    std::string adapterPath;
    mock->callMethod("AddAdapter").onInterface("org.bluez.Mock").withArguments("hci0", "demo-pc").storeResultsTo(adapterPath);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return !added.empty(); }));
        EXPECT_EQ(added, adapterPath);
        EXPECT_NE(handlerThread, std::this_thread::get_id());
    }

    testBus.stopMock("org.bluez");
    EXPECT_FALSE(bus->hasOwner("org.bluez"));
    bus->stopEventLoop();
}

}  // namespace
