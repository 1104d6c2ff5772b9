#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fstream>
#include <map>

#include "LinuxAdapters.h"
#include "TestPlatform.h"
#include "platform/sim_world.h"

using platform::AdapterInfo;
using platform::AdapterStatus;
using platform::AdapterType;
using platform::Ipv4Address;
using platform::LinuxAdapters;
using platform::RawInterface;

namespace {

// The result points into the list passed in, so it is good only while that vector lives and is not
// refilled. The first match wins, and a missing name gives nullptr.
const AdapterInfo* named(const std::vector<AdapterInfo>& list, const std::string& name) {
    for (const auto& a : list) {
        if (a.name == name) return &a;
    }
    return nullptr;
}

// The parent folder is made first because an ofstream does not create folders. The added newline
// matches how sysfs ends its text files, so the reader has to cope with it.
void writeFile(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text << "\n";
}

}  // namespace

// Reads this machine's adapters (getifaddrs only; nothing is sent) and checks them against what
// the kernel says about each name.
TEST(LinuxAdapters, ReadsThisMachinesAdapters) {
    std::vector<AdapterInfo> all;
    // No name list at all means no limit on what is reported; an empty list, tested further down,
    // means the opposite.
    ASSERT_EQ(LinuxAdapters(std::nullopt).list(all), 0u);
    const AdapterInfo* lo = named(all, "lo");
    ASSERT_NE(lo, nullptr);
    EXPECT_EQ(lo->type, AdapterType::Other);
    EXPECT_EQ(lo->status, AdapterStatus::Up);
    EXPECT_FALSE(lo->simulated);
    // This has to stop the test when it fails, since front() on an empty vector is undefined.
    ASSERT_FALSE(lo->ipv4.empty());
    EXPECT_EQ(lo->ipv4.front().addressText(), "127.0.0.1");
    EXPECT_EQ(lo->ipv4.front().maskText(), "255.0.0.0");
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].index, ::if_nametoindex(all[i].name.c_str())) << all[i].name;
        // The list must come in ascending index order; the first entry has no predecessor to
        // compare with.
        if (i > 0) {
            EXPECT_LE(all[i - 1].index, all[i].index);
        }
        // Adapters of type Other are exempt because a tunnel, for one, may have no hardware
        // address.
        if (all[i].type != AdapterType::Other) {
            EXPECT_EQ(all[i].mac.size(), 6u) << all[i].name;
        }
    }

    // Every IPv4 address the kernel lists for a name is on that adapter, in order.
    ifaddrs* raw = nullptr;
    ASSERT_EQ(::getifaddrs(&raw), 0);
    std::map<std::string, std::vector<std::string>> kernel;
    for (auto* p = raw; p; p = p->ifa_next) {
        // getifaddrs gives one entry per address, so a name can come up several times, and
        // ifa_addr is null for an entry without an address.
        if (p->ifa_addr && p->ifa_addr->sa_family == AF_INET) {
            char text[INET_ADDRSTRLEN];
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr, text, sizeof text);
            // Both name and address are copied into the map, which is why the kernel's list can be
            // freed before the comparison.
            kernel[p->ifa_name].push_back(text);
        }
    }
    ::freeifaddrs(raw);
    for (const auto& a : all) {
        std::vector<std::string> ours;
        for (const auto& ip : a.ipv4) ours.push_back(ip.addressText());
        // For an adapter without IPv4 the map lookup creates an empty vector, so empty is compared
        // with empty.
        EXPECT_EQ(ours, kernel[a.name]) << a.name;
    }
}

TEST(LinuxAdapters, TheNameListLimitsWhatIsReported) {
    std::vector<AdapterInfo> out;
    ASSERT_EQ(LinuxAdapters(std::vector<std::string>{"lo"}).list(out), 0u);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].name, "lo");
    // The vector still holds lo from the call before, so this also shows that listing replaces old
    // contents instead of adding to them.
    ASSERT_EQ(LinuxAdapters(std::vector<std::string>{}).list(out), 0u);
    EXPECT_TRUE(out.empty());
    // A name that matches nothing is no error here: the code is 0 and the list is empty.
    ASSERT_EQ(LinuxAdapters(std::vector<std::string>{"harbo-none0"}).list(out), 0u);
    EXPECT_TRUE(out.empty());
}

// A name in HARBO_ADAPTERS that is no adapter here gets one line that names it and the adapters
// there are; names that all exist get none.
TEST(LinuxAdapters, ANamedAdapterThatIsNotThereIsSaidOnceWithTheOnesThatAre) {
    platform::testing::TempDir dir;
    // Empty folders are enough, as only their names count. They are made in the order lo, eth0,
    // wlan0, yet the note gives them sorted: eth0, lo, wlan0.
    for (const char* name : {"lo", "eth0", "wlan0"}) std::filesystem::create_directories(dir.path() / name);
    struct Case {
        std::vector<std::string> names;
        std::string note;
    } cases[] = {
        {{"eth0"}, ""},
        {{"eth0", "wlan0"}, ""},
        {{"eht0"}, "HARBO_ADAPTERS names eht0, which is no network adapter of this machine (its adapters: eth0, lo, "
                   "wlan0): LAN discovery meets no phone there"},
        {{"eth0", "eth1", "wlan1"}, "HARBO_ADAPTERS names eth1, wlan1, which are no network adapters of this machine "
                                    "(its adapters: eth0, lo, wlan0): LAN discovery meets no phone there"},
        // A name the kernel would take, holding what drives a terminal: said as one line holds it.
        {{"eth\x1b[2J\r\x7f\xff"}, "HARBO_ADAPTERS names eth%1b[2J%0d%7f%ff, which is no network adapter of this "
                                  "machine (its adapters: eth0, lo, wlan0): LAN discovery meets no phone there"},
    };
    // Names that exist are left out of the note, and the wording turns plural with two missing
    // ones. In the last case the bytes 1b, 0d, 7f and ff become %1b, %0d, %7f and %ff, while the
    // printable [2J stays as it is.
    for (const auto& c : cases) EXPECT_EQ(platform::absentAdapterNote(c.names, dir.path()), c.note);
    // This machine's own list: its loopback is always there.
    EXPECT_EQ(platform::absentAdapterNote({"lo"}), "");
    // Only part of the text is compared, because the adapters listed after it differ from machine
    // to machine.
    EXPECT_NE(platform::absentAdapterNote({"harbo-none0"}).find("harbo-none0, which is no network adapter"),
              std::string::npos);
}

// The kind and state come from the interface's sysfs folder; a fake folder shows each rule.
TEST(LinuxAdapters, KindAndStateFromSysfs) {
    platform::testing::TempDir dir;
    struct Case {
        const char* type;       // contents of "type"; nullptr: no file
        const char* extra;      // a sub-folder that marks the interface: "wireless", "phy80211" or ""
        const char* operstate;  // nullptr: no file
        unsigned flags;
        AdapterType kind;
        // In these rows IFF_RUNNING decides when operstate is unknown or has no file, but
        // lowerlayerdown gives Down even with both flags set.
        AdapterStatus status;
    } cases[] = {
        {"1", "", "up", IFF_UP | IFF_RUNNING, AdapterType::Ethernet, AdapterStatus::Up},
        {"1", "", "down", IFF_UP, AdapterType::Ethernet, AdapterStatus::Down},
        {"1", "wireless", "up", IFF_UP | IFF_RUNNING, AdapterType::Wifi, AdapterStatus::Up},
        {"1", "phy80211", "dormant", IFF_UP, AdapterType::Wifi, AdapterStatus::Down},
        {"772", "", "unknown", IFF_UP | IFF_RUNNING, AdapterType::Other, AdapterStatus::Up},   // loopback
        {"65534", "", "unknown", IFF_UP, AdapterType::Other, AdapterStatus::Down},            // tunnel, not running
        {nullptr, "", nullptr, IFF_UP | IFF_RUNNING, AdapterType::Other, AdapterStatus::Up},  // nothing in sysfs
        {"1", "wireless", "lowerlayerdown", IFF_UP | IFF_RUNNING, AdapterType::Wifi, AdapterStatus::Down},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The name takes the old value of n and the lines below use the raised one: the first case
        // is folder t0 with index 41 and an address ending in 01. The address text has room for
        // one digit, so the table must stay below ten rows.
        const std::string name = "t" + std::to_string(n++);
        const auto folder = dir.path() / name;
        std::filesystem::create_directories(folder);
        if (c.type) writeFile(folder / "type", c.type);
        // The marker folder stays empty; its presence alone turns type 1 from Ethernet into Wifi.
        if (*c.extra) std::filesystem::create_directories(folder / c.extra);
        if (c.operstate) writeFile(folder / "operstate", c.operstate);
        writeFile(folder / "ifindex", std::to_string(40 + n));
        writeFile(folder / "address", "02:00:00:00:00:0" + std::to_string(n));
        // The hardware address is left empty so that describe has to take it from the folder.
        const RawInterface raw{name, c.flags, {}, {Ipv4Address{{10, 0, 0, 2}, {255, 255, 255, 0}}}};
        const AdapterInfo a = LinuxAdapters(std::nullopt, dir.path()).describe(raw);
        SCOPED_TRACE(name);
        EXPECT_EQ(a.type, c.kind);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.index, static_cast<std::uint32_t>(40 + n));
        EXPECT_EQ(a.mac, (std::vector<std::uint8_t>{2, 0, 0, 0, 0, static_cast<std::uint8_t>(n)}));  // from "address"
        EXPECT_EQ(a.ipv4.size(), 1u);
        EXPECT_EQ(a.description, name);
    }
    // The hardware address getifaddrs reports wins over the sysfs file.
    const RawInterface raw{"t0", IFF_UP, {0xA4, 0xC3, 0xF0, 1, 2, 3}, {}};
    // Folder t0 still holds 02:00:00:00:00:01 from the first case, so the two sources really
    // disagree here.
    EXPECT_EQ(LinuxAdapters(std::nullopt, dir.path()).describe(raw).mac,
              (std::vector<std::uint8_t>{0xA4, 0xC3, 0xF0, 1, 2, 3}));
}

TEST(LinuxAdapters, Ipv4Texts) {
    struct Case {
        const char* text;
        bool ok;
        const char* address;
        const char* mask;
    } cases[] = {
        {"192.168.1.5/24", true, "192.168.1.5", "255.255.255.0"},
        {"10.0.0.11", true, "10.0.0.11", "255.255.255.255"},
        {"127.0.0.1/8", true, "127.0.0.1", "255.0.0.0"},
        {"0.0.0.0/0", true, "0.0.0.0", "0.0.0.0"},
        {"172.16.5.4/20", true, "172.16.5.4", "255.255.240.0"},
        {"256.1.1.1", false, "", ""},
        {"1.2.3", false, "", ""},
        {"1.2.3.4/33", false, "", ""},
        {"1.2.3.4/", false, "", ""},
        {"1.2.3.4 ", false, "", ""},
        {"-1.2.3.4", false, "", ""},
        {"1..2.3", false, "", ""},
    };
    for (const auto& c : cases) {
        Ipv4Address ip;
        // The whole text must fit the form, so a trailing space or a slash with no number is
        // refused. Address and mask are compared only for accepted texts.
        EXPECT_EQ(platform::parseIpv4(c.text, ip), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ip.addressText(), c.address);
            EXPECT_EQ(ip.maskText(), c.mask);
        }
    }
}

// The PC's list: the real adapters HARBO_ADAPTERS lets through, then the simulated world's.
TEST(LiveAdapters, RealAdaptersFirstThenSimulatedOnes) {
    platform::testing::TestPlatform tp([](platform::PlatformHost&) {},
                                       [](platform::Settings& s) { s.realAdapters = std::vector<std::string>{"lo"}; });
    auto& sim = tp.host().simWorld().adapters();
    sim.addAdapter(platform::sim::bluetoothPanAdapter({0xA4, 0xC3, 0xF0, 0x11, 0x22, 0x33}));
    AdapterInfo wifi;
    wifi.name = "{wifi}";
    wifi.description = "Demo Wi-Fi 6 Adapter 160MHz";
    wifi.type = AdapterType::Wifi;
    wifi.status = AdapterStatus::Up;
    sim.addAdapter(wifi);

    std::vector<AdapterInfo> list;
    ASSERT_EQ(tp.platform().adapters.listAdapters(list), 0u);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "lo");
    EXPECT_FALSE(list[0].simulated);
    EXPECT_EQ(list[1].description, "Bluetooth Device (Personal Area Network)");
    EXPECT_TRUE(list[1].simulated);
    EXPECT_EQ(list[2].name, "{wifi}");

    // Replacing by name keeps the place; removing and failing behave.
    wifi.description = "changed";
    // The name is still {wifi}, so this replaces the earlier entry instead of adding a fourth.
    sim.addAdapter(wifi);
    ASSERT_EQ(tp.platform().adapters.listAdapters(list), 0u);
    EXPECT_EQ(list[2].description, "changed");
    EXPECT_TRUE(sim.removeAdapter("{wifi}"));
    EXPECT_FALSE(sim.removeAdapter("{wifi}"));
    // A simulated failure fails the whole listing: the code is passed on and even the real lo is
    // gone from the result, until the failure is set back to 0.
    sim.setFailure(111);
    EXPECT_EQ(tp.platform().adapters.listAdapters(list), 111u);
    EXPECT_TRUE(list.empty());
    sim.setFailure(0);
    ASSERT_EQ(tp.platform().adapters.listAdapters(list), 0u);
    // What remains is lo and the Bluetooth adapter; the removal outlasts the failure.
    EXPECT_EQ(list.size(), 2u);
}

// Real adapters have to be asked for through the settings, which keeps other tests independent of
// the machine they run on.
TEST(LiveAdapters, ATestPlatformSeesNoRealAdapterByDefault) {
    platform::testing::TestPlatform tp;
    std::vector<AdapterInfo> list;
    ASSERT_EQ(tp.platform().adapters.listAdapters(list), 0u);
    EXPECT_TRUE(list.empty());
}
