/*
 * Follows USB phone interfaces from a udev event to the notification a client receives. The first
 * tests turn recorded event text into records and check the event type, interface class, id and
 * name derived from them. The later ones register callbacks for an interface class with a
 * simulated bus, with a backend that joins a real and a simulated source, and with the udev
 * backend of the machine itself. Throughout, a registration id of 0 means failure, and a callback
 * may be called until its id is unregistered.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "LinuxUsbDeviceNotifications.h"
#include "LiveDeviceNotifications.h"
#include "TestPlatform.h"
#include "UdevUsbInterfaces.h"
#include "platform/sim_world.h"
#include "platform/usb.h"
#include "UdevProbe.h"

using platform::DeviceInterface;
using platform::kDeviceArrival;
using platform::kDeviceRemoveComplete;
namespace usb = platform::usb;
namespace udev = platform::udev;

namespace {

// One device as `udevadm monitor --udev --property` prints its event (the header line, then
// KEY=value lines), followed by the attributes `udevadm info --attribute-walk` shows for it: its own
// ATTR{interface} and its parent device's ATTRS{product}. A removal has no attributes.
udev::InterfaceRecord recorded(const std::string& dump) {
    udev::InterfaceRecord r;
    std::istringstream in(dump);
    std::string line;
    while (std::getline(in, line)) {
        // The attribute lines are tested before the general case because they contain '=' too and
        // would otherwise end up among the properties. The 18 skipped characters are the 17 of the
        // key and "==" plus the opening quote, and taking 19 off the length drops the closing
        // quote as well: the 22 characters of the "MTP" line leave 3.
        if (line.rfind("ATTR{interface}==", 0) == 0) {
            r.interfaceName = line.substr(18, line.size() - 19);
        } else if (line.rfind("ATTRS{product}==", 0) == 0) {
            // Same cut with a key one character shorter: the 28 characters of the "Demo Phone"
            // line leave 10.
            r.productName = line.substr(17, line.size() - 18);
        } else if (const auto eq = line.find('='); eq != std::string::npos && line.rfind("UDEV", 0) != 0) {
            // Splits at the first '=', so a value may itself contain more of them.
            r.properties[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    r.action = r.properties["ACTION"];
    const std::string& path = r.properties["DEVPATH"];
    // The last part of the path is the kernel's name for the interface, such as 1-2.3:1.0. Without
    // a slash, rfind gives npos, adding 1 wraps to 0, and the whole path is kept.
    r.sysname = path.substr(path.rfind('/') + 1);
    return r;
}

// A phone with USB debugging on, at port 2.3 of bus 1: its MTP interface 0 and debug interface 1.
const char* kPhoneMtpAdd = R"(UDEV  [8127.402113] add      /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.3/1-2.3:1.0 (usb)
ACTION=add
DEVPATH=/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.3/1-2.3:1.0
SUBSYSTEM=usb
DEVTYPE=usb_interface
PRODUCT=1234/5678/299
TYPE=0/0/0
INTERFACE=255/255/0
MODALIAS=usb:v1234p5678d0299dc00dsc00dp00icFFiscFFip00in00
SEQNUM=5121
USEC_INITIALIZED=8127401920
ATTR{interface}=="MTP"
ATTRS{product}=="Demo Phone")";

// The second interface of the same phone; the path differs from the first only in its last part,
// 1-2.3:1.1. INTERFACE is decimal while MODALIAS is hexadecimal, so 255/66/1 here and
// icFFisc42ip01 there are the same three numbers.
const char* kPhoneAdbAdd = R"(UDEV  [8127.405870] add      /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.3/1-2.3:1.1 (usb)
ACTION=add
DEVPATH=/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.3/1-2.3:1.1
SUBSYSTEM=usb
DEVTYPE=usb_interface
PRODUCT=1234/5678/299
TYPE=0/0/0
INTERFACE=255/66/1
MODALIAS=usb:v1234p5678d0299dc00dsc00dp00icFFisc42ip01in01
SEQNUM=5124
USEC_INITIALIZED=8127405711
ATTR{interface}=="ADB Interface"
ATTRS{product}=="Demo Phone")";

// Carries no interface or product name, so the class has to be settled without the "MTP" text that
// the arrival had. The id must still equal the arrival's, or a client could not tell which device
// left.
const char* kPhoneMtpRemove = R"(UDEV  [8311.778052] remove   /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.3/1-2.3:1.0 (usb)
ACTION=remove
DEVPATH=/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.3/1-2.3:1.0
SUBSYSTEM=usb
DEVTYPE=usb_interface
PRODUCT=1234/5678/299
TYPE=0/0/0
INTERFACE=255/255/0
MODALIAS=usb:v1234p5678d0299dc00dsc00dp00icFFiscFFip00in00
SEQNUM=5190)";

// A camera-style phone: its MTP interface in the still-image class, on a root port.
const char* kStillImageAdd = R"(UDEV  [9001.001001] add      /devices/pci0000:00/0000:00:14.0/usb3/3-1/3-1:1.0 (usb)
ACTION=add
DEVPATH=/devices/pci0000:00/0000:00:14.0/usb3/3-1/3-1:1.0
SUBSYSTEM=usb
DEVTYPE=usb_interface
PRODUCT=1234/5678/2ff
TYPE=0/0/0
INTERFACE=6/1/1
SEQNUM=6001
ATTR{interface}=="MTP"
ATTRS{product}=="Demo Phone 2")";

// The phone's device itself (not an interface), and a keyboard's interface.
const char* kPhoneDeviceAdd = R"(UDEV  [8127.399001] add      /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.3 (usb)
ACTION=add
DEVPATH=/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.3
SUBSYSTEM=usb
DEVTYPE=usb_device
PRODUCT=1234/5678/299
TYPE=0/0/0
BUSNUM=001
DEVNUM=014
SEQNUM=5120)";

// Has the phone's vendor and product numbers, so those cannot be what rules it out; its interface
// class is 3 rather than 255 or 6.
const char* kKeyboardAdd = R"(UDEV  [7001.100200] add      /devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0 (usb)
ACTION=add
DEVPATH=/devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0
SUBSYSTEM=usb
DEVTYPE=usb_interface
PRODUCT=1234/5678/6400
TYPE=0/0/0
INTERFACE=3/1/1
SEQNUM=4001
ATTR{interface}=="USB Keyboard")";

// Gives the id expected of an MTP interface with number 0, the number in each MTP recording here.
// It goes through toString itself, so it cannot catch a wrong format; the two ids written out in
// the table below do that.
std::string mtpId(const char* device, std::uint16_t vid, std::uint16_t pid) {
    return usb::InterfacePath{vid, pid, 0, device, std::string(usb::kMtpInterfaceClass)}.toString();
}

}  // namespace

TEST(UdevUsbInterfaces, RecordedEventsOfPhoneInterfacesGiveTheirIdsAndNames) {
    // In a written-out id, VID and PID come from PRODUCT, and the kernel's name 1-2.3:1.0 gives
    // both the place 1-2.3 and the interface number in MI_00. The last two cases have a valid
    // arrival event but no phone interface: event type and classification are separate questions,
    // and a caller needs both answers.
    const struct {
        const char* what;
        const char* dump;
        std::optional<std::uint32_t> event;
        std::string interfaceClass;  // empty: not a phone interface
        std::string id;
        std::string name;
    } cases[] = {
        {"vendor-class MTP arrives", kPhoneMtpAdd, kDeviceArrival, std::string(usb::kMtpInterfaceClass),
         R"(\\?\USB#VID_1234&PID_5678&MI_00#1&1-2.3&0&0000#{6ac27878-a6fa-4155-ba85-f98f491d4f33})", "Demo Phone"},
        {"debug interface arrives", kPhoneAdbAdd, kDeviceArrival, std::string(usb::kAdbInterfaceClass),
         R"(\\?\USB#VID_1234&PID_5678&MI_01#1&1-2.3&0&0001#{f72fe0d4-cbcb-407d-8814-9ed673d0dd6b})", "Demo Phone"},
        {"MTP removed (no attributes left)", kPhoneMtpRemove, kDeviceRemoveComplete,
         std::string(usb::kMtpInterfaceClass), mtpId("1-2.3", 0x1234, 0x5678), ""},
        {"still-image MTP", kStillImageAdd, kDeviceArrival, std::string(usb::kMtpInterfaceClass),
         mtpId("3-1", 0x1234, 0x5678), "Demo Phone 2"},
        {"the device, not an interface", kPhoneDeviceAdd, kDeviceArrival, "", "", ""},
        {"a keyboard", kKeyboardAdd, kDeviceArrival, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto record = recorded(c.dump);
        EXPECT_EQ(udev::eventTypeOf(record.action), c.event);
        const auto phone = udev::classifyInterface(record);
        if (c.interfaceClass.empty()) {
            // The remaining checks read the result, so a case that expects none has to stop here.
            EXPECT_FALSE(phone);
            continue;
        }
        ASSERT_TRUE(phone);
        EXPECT_EQ(phone->interfaceClass, c.interfaceClass);
        EXPECT_EQ(phone->device.id, c.id);
        EXPECT_EQ(phone->device.name, c.name);
        // The id reads back as the portable-device backend reads it, at the device's place.
        const auto path = usb::InterfacePath::parse(phone->device.id);
        ASSERT_TRUE(path);
        EXPECT_EQ(path->interfaceClass, c.interfaceClass);
    }
    // Both interfaces of the composite phone name one device instance.
    const auto mtp = usb::InterfacePath::parse(udev::classifyInterface(recorded(kPhoneMtpAdd))->device.id);
    const auto adb = usb::InterfacePath::parse(udev::classifyInterface(recorded(kPhoneAdbAdd))->device.id);
    // Both ids hold the place 1-2.3; only the interface number and the class tell them apart. This
    // lets a client match the debug interface to the MTP one.
    EXPECT_EQ(mtp->deviceName, adb->deviceName);
}

TEST(UdevUsbInterfaces, ADevicesNameThatIsNotUtf8IsMadeValid) {
    auto record = recorded(kPhoneMtpAdd);
    // 0xFF can never occur in UTF-8, and 0xE4 0xB8 is a three-byte character cut off before its
    // last byte.
    record.productName = "Demo\xFF Phone \xE4\xB8";
    const auto phone = udev::classifyInterface(record);
    ASSERT_TRUE(phone);
    // Each bad byte becomes one U+FFFD (EF BF BD), so the cut-off character gives two of them, not
    // one; the valid text around them is untouched.
    EXPECT_EQ(phone->device.name, "Demo\xEF\xBF\xBD Phone \xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(UdevUsbInterfaces, RecordsThatDoNotReadAreNoPhoneInterface) {
    const auto base = recorded(kPhoneMtpAdd);
    // Each case spoils a single thing in a record that is otherwise accepted. "ff/42/01" would be
    // the debug interface if it were read as hexadecimal, but INTERFACE is decimal. PRODUCT is the
    // hexadecimal one, and 12340 there is 74560, more than the 16 bits of a vendor id hold.
    const struct {
        const char* what;
        std::function<void(udev::InterfaceRecord&)> change;
    } cases[] = {
        {"vendor class without the MTP name", [](auto& r) { r.interfaceName = "Vendor"; }},
        {"vendor class named in lower case", [](auto& r) { r.interfaceName = "mtp"; }},
        {"no INTERFACE", [](auto& r) { r.properties.erase("INTERFACE"); }},
        {"class out of range", [](auto& r) { r.properties["INTERFACE"] = "256/66/1"; }},
        {"class in hexadecimal", [](auto& r) { r.properties["INTERFACE"] = "ff/42/01"; }},
        {"two fields", [](auto& r) { r.properties["INTERFACE"] = "255/66"; }},
        {"no PRODUCT", [](auto& r) { r.properties.erase("PRODUCT"); }},
        {"vendor id too large", [](auto& r) { r.properties["PRODUCT"] = "12340/5678/299"; }},
        {"product not hexadecimal", [](auto& r) { r.properties["PRODUCT"] = "1234/xyz/299"; }},
        {"a root hub's name", [](auto& r) { r.sysname = "usb1:1.0"; }},
        {"no interface part", [](auto& r) { r.sysname = "1-2.3"; }},
        {"interface number too large", [](auto& r) { r.sysname = "1-2.3:1.256"; }},
        {"another device type", [](auto& r) { r.properties["DEVTYPE"] = "usb_device"; }},
    };
    // Without this check, a base record that was refused for some other reason would make all the
    // cases below pass for nothing.
    ASSERT_TRUE(udev::classifyInterface(base));
    for (const auto& c : cases) {
        // A fresh copy for every case keeps one change from reaching the next.
        auto r = base;
        c.change(r);
        EXPECT_FALSE(udev::classifyInterface(r)) << c.what;
    }
    // Only arrival and removal are told to clients. Udev can send bind after add for the same
    // interface, so counting it would announce one plug twice.
    for (const char* action : {"bind", "unbind", "change", "move", ""}) EXPECT_FALSE(udev::eventTypeOf(action)) << action;
}

TEST(SimUsbBus, APhonesInterfacesArePresentBeforeItsArrivalsAreTold) {
    platform::testing::TestPlatform tp;
    auto& world = tp.host().simWorld();
    auto& notifications = tp.platform().deviceNotifications;
    const platform::sim::SimUsbDevice phone{.deviceName = "1-3", .name = "Phone A", .adb = true};

    // What a callback was told, together with what the backend listed at that very moment; the
    // count is what shows the order of the two.
    struct Seen {
        std::string cls;
        std::uint32_t event;
        DeviceInterface device;
        std::size_t adbPresent;  // debug interfaces present when it was told
    };
    std::vector<Seen> seen;
    std::uint32_t error = 0;
    std::vector<int> ids;
    for (const auto cls : {usb::kMtpInterfaceClass, usb::kAdbInterfaceClass}) {
        // The class is captured by value because the loop variable is gone by the time the
        // callback runs; the rest is captured by reference and outlives the registrations' use of
        // it.
        ids.push_back(notifications.registerInterfaceClass(
            std::string(cls),
            [&, cls](std::uint32_t event, const DeviceInterface& d) {
                platform::CallResult r;
                // Queries the backend from within its own callback, so delivery must not hold a
                // lock that this query needs.
                seen.push_back({std::string(cls), event, d,
                                notifications.presentInterfaces(std::string(usb::kAdbInterfaceClass), r).size()});
            },
            error));
        ASSERT_NE(ids.back(), 0);
    }
    // The MTP phone is there to be scripted before it is plugged in; it is not announced yet.
    ASSERT_TRUE(world.usbBus().mtpPhone(phone));
    EXPECT_TRUE(seen.empty());

    world.usbBus().plug(phone);
    // The events are counted right after plug, with no wait, so plug has to deliver them before it
    // returns. One phone with a debug interface gives two, MTP first.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].cls, usb::kMtpInterfaceClass);
    EXPECT_EQ(seen[0].device, (DeviceInterface{phone.mtpInterfaceId(), "Phone A"}));
    EXPECT_EQ(seen[0].adbPresent, 1u);  // the debug interface is there when MTP is told
    EXPECT_EQ(seen[1].device, (DeviceInterface{phone.adbInterfaceId(), "Phone A"}));
    platform::CallResult r;
    // The portable-device list names the phone once, by its MTP id; the debug interface is not a
    // device of its own there.
    EXPECT_EQ(tp.platform().portableDevices.listDevices(r), std::vector<std::string>{phone.mtpInterfaceId()});
    EXPECT_EQ(notifications.presentInterfaces(std::string(usb::kMtpInterfaceClass), r).size(), 1u);

    // Pulled out: the phone is gone first, then the removals carry the ids and names.
    seen.clear();
    world.usbBus().unplug(phone);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].event, kDeviceRemoveComplete);
    EXPECT_EQ(seen[0].device.id, phone.mtpInterfaceId());
    EXPECT_EQ(seen[1].adbPresent, 0u);
    EXPECT_TRUE(tp.platform().portableDevices.listDevices(r).empty());
    // Removed again: nothing is there to tell.
    world.usbBus().unplug(phone);
    EXPECT_EQ(seen.size(), 2u);

    // A registration that ends itself in its callback is not told again.
    int selfCalls = 0;
    // Declared before the callback, which reads it by reference: it holds the real id only once
    // the registration call has returned, and no event comes before the plug below.
    int self = 0;
    self = notifications.registerInterfaceClass(
        std::string(usb::kMtpInterfaceClass),
        [&](std::uint32_t, const DeviceInterface&) {
            notifications.unregister(self);
            ++selfCalls;
        },
        error);
    world.usbBus().plug(phone);
    world.usbBus().unplug(phone);
    // Plugging and unplugging make two events, but the first call ended the registration.
    EXPECT_EQ(selfCalls, 1);
    for (int id : ids) notifications.unregister(id);
    // Also shows that the registration that ended itself left nothing behind, as only the two in
    // the list are unregistered here.
    EXPECT_EQ(world.deviceNotifications().registrations(), 0u);
}

TEST(SimUsbBus, AFailedListIsReported) {
    platform::testing::TestPlatform tp;
    auto& sim = tp.host().simWorld().deviceNotifications();
    // An empty list is also what a machine without phones gives, so the code in the result is the
    // only sign of a failure.
    sim.failPresentInterfaces(0x8007001F);
    platform::CallResult r;
    EXPECT_TRUE(tp.platform().deviceNotifications.presentInterfaces(std::string(usb::kAdbInterfaceClass), r).empty());
    EXPECT_EQ(r.code, 0x8007001Fu);
}

TEST(LiveDeviceNotifications, ARegistrationHearsThisMachineAndTheSimulatedWorld) {
    platform::sim::SimDeviceNotifications simulated;
    auto realOwned = std::make_unique<platform::sim::SimDeviceNotifications>();  // stands in for udev
    // Taken before ownership moves into the live backend, so the test can still plug devices into
    // it. It stays valid only as long as that backend exists.
    auto& real = *realOwned;
    platform::LiveDeviceNotifications live(std::move(realOwned), simulated);

    std::vector<std::string> told;
    std::uint32_t error = 0;
    // One id stands for a registration in both sources, so a client need not know that there are
    // two.
    const int id = live.registerInterfaceClass(std::string(usb::kMtpInterfaceClass),
                                               [&](std::uint32_t, const DeviceInterface& d) { told.push_back(d.id); },
                                               error);
    ASSERT_NE(id, 0);
    real.plug(std::string(usb::kMtpInterfaceClass), {"real", "R"});
    simulated.plug(std::string(usb::kMtpInterfaceClass), {"sim", "S"});
    EXPECT_EQ(told, (std::vector<std::string>{"real", "sim"}));
    platform::CallResult r;
    const auto present = live.presentInterfaces(std::string(usb::kMtpInterfaceClass), r);
    EXPECT_TRUE(r.ok());
    ASSERT_EQ(present.size(), 2u);
    EXPECT_EQ(present[0].id, "real");  // this machine's first
    EXPECT_EQ(present[1].id, "sim");

    live.unregister(id);
    // Ending the one id must end both underlying registrations; the plug that follows then leaves
    // the count at 2.
    EXPECT_EQ(real.registrations(), 0u);
    EXPECT_EQ(simulated.registrations(), 0u);
    real.plug(std::string(usb::kMtpInterfaceClass), {"real2", "R"});
    EXPECT_EQ(told.size(), 2u);
}

TEST(LinuxUsbDeviceNotifications, StartsAndStopsOnThisMachine) {
    // What this machine allows decides the outcome: with a usable udev the registration listens
    // on udev's event socket (one per backend, gone with it); without, it fails with the system's
    // "device not functioning" and a line saying why. Listing never hangs; what it lists are
    // interface ids. Nothing here depends on what is plugged in.
    const bool udevUsable = platform::testing::udevMonitorAvailable();
    // Later counts are compared with this one, so sockets that the process already had open do not
    // matter.
    const int socketsBefore = platform::testing::ueventSocketsOf(::getpid());
    ASSERT_GE(socketsBefore, 0);
    // Repeating the round shows that a backend can start again after an earlier one has stopped.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The log and its mutex live outside the inner block, so they outlast the backend, whose
        // callback refers to both until it is destroyed.
        std::vector<std::string> log;
        std::mutex logMutex;
        {
            platform::LinuxUsbDeviceNotifications udevNotifications([&](const std::string& line) {
                std::lock_guard lock(logMutex);
                log.push_back(line);
            });
            std::uint32_t error = 0;
            const int id = udevNotifications.registerInterfaceClass(std::string(usb::kAdbInterfaceClass),
                                                                    [](std::uint32_t, const DeviceInterface&) {}, error);
            if (udevUsable) {
                EXPECT_NE(id, 0);
                EXPECT_EQ(error, 0u);
                EXPECT_EQ(platform::testing::ueventSocketsOf(::getpid()), socketsBefore + 1);
                // A second class shares the one monitor.
                std::uint32_t second = 0;
                const int other = udevNotifications.registerInterfaceClass(
                    std::string(usb::kMtpInterfaceClass), [](std::uint32_t, const DeviceInterface&) {}, second);
                EXPECT_NE(other, 0);
                EXPECT_EQ(platform::testing::ueventSocketsOf(::getpid()), socketsBefore + 1);
                // The first registration is still in place here, so the monitor remains in use
                // until the end of the block.
                udevNotifications.unregister(other);
            } else {
                EXPECT_EQ(id, 0);
                EXPECT_EQ(error, 31u);
                std::lock_guard lock(logMutex);
                // Exactly one line is expected, and the next check only runs if it is there to be
                // read. Searching with rfind from position 0 tests for a prefix, so the reason
                // that follows may differ between machines.
                ASSERT_EQ(log.size(), 1u);
                EXPECT_EQ(log[0].rfind("USB interface monitor not available: ", 0), 0u) << log[0];
            }
            platform::CallResult r;
            // Runs whether or not the registration worked. The result code is left unchecked
            // because it depends on the machine; an empty list passes, and whatever is listed must
            // parse as an interface id.
            for (const auto& d : udevNotifications.presentInterfaces(std::string(usb::kMtpInterfaceClass), r)) {
                EXPECT_TRUE(usb::InterfacePath::parse(d.id)) << d.id;
            }
            // An id of 0 means nothing was registered, so there is nothing to end.
            if (id != 0) udevNotifications.unregister(id);
        }
        // Gone with its backend: nothing listens any more.
        EXPECT_EQ(platform::testing::ueventSocketsOf(::getpid()), socketsBefore);
        // With a usable udev, a whole round of starting, listing and stopping must log nothing.
        // Without one, the single expected line was already checked above.
        if (udevUsable) {
            std::lock_guard lock(logMutex);
            EXPECT_TRUE(log.empty()) << log.front();
        }
    }
}
