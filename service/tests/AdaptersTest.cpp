/*
 * Checks what static helpers report about a PC from its simulated surroundings: identity and
 * addresses from the adapter list, the Wi-Fi connection's name, the host name with its masked
 * form, and whether manufacturer data marks a candidate phone. The helpers that read the machine
 * are given no platform, so each test builds and fills a TestPlatform before calling them. Most
 * tests are tables whose rows state an input and the expected answers. Output strings often start
 * with a marker such as "stale", to tell a helper that clears its output from one that leaves it
 * alone.
 */
#include <gtest/gtest.h>

#include "Constants.h"
#include "TestPlatform.h"
#include "Utils/Utils.h"
#include "platform/sim_world.h"

using osko::Utils;
using platform::AdapterInfo;
using platform::AdapterStatus;
using platform::AdapterType;

namespace {

// Builds one adapter record. Addresses are written as "address/prefix", and their order is kept,
// which matters because only an adapter's first address is reported.
AdapterInfo adapter(const std::string& description, AdapterType type, std::vector<std::uint8_t> mac,
                    std::vector<std::string> ips = {}, AdapterStatus status = AdapterStatus::Up) {
    static int n = 0;
    AdapterInfo a;
    // The counter runs on over all tests of the process, so no two adapters made here share a
    // name.
    a.name = "{adapter-" + std::to_string(++n) + "}";
    a.description = description;
    a.type = type;
    a.mac = std::move(mac);
    for (const auto& text : ips) {
        platform::Ipv4Address ip;
        // EXPECT and not ASSERT: an ASSERT returns without a value and does not compile in a
        // function that returns one. A mistyped address therefore fails the test but is still
        // added.
        EXPECT_TRUE(platform::parseIpv4(text, ip)) << text;
        a.ipv4.push_back(ip);
    }
    a.status = status;
    return a;
}

// The four hardware addresses differ, so an answer shows which adapter it came from: a4c3f0112233
// can only be the Bluetooth one.
const std::vector<std::uint8_t> kBt{0xA4, 0xC3, 0xF0, 0x11, 0x22, 0x33};
const std::vector<std::uint8_t> kEth{0x10, 0x7B, 0x44, 0x01, 0x02, 0x03};
const std::vector<std::uint8_t> kWifi{0x70, 0x1A, 0xB8, 0x0A, 0x0B, 0x0C};
// The Wi-Fi address with bit 0x02 of its first byte set (0x70 becomes 0x72), the bit that marks a
// locally administered address.
const std::vector<std::uint8_t> kWfd{0x72, 0x1A, 0xB8, 0x0A, 0x0B, 0x0C};

constexpr auto Eth = AdapterType::Ethernet;
constexpr auto Wifi = AdapterType::Wifi;
constexpr auto Other = AdapterType::Other;
constexpr auto Down = AdapterStatus::Down;

// What the PC's identity helpers answer for one adapter list.
struct Answers {
    // Lower case without separators, as in a4c3f0112233; the text form below is upper case with
    // colons. Both are empty when no Bluetooth adapter has a 6-byte address.
    std::string rfcommHex;
    std::string rfcommText;
    std::string wifiDirect;
    // The Bluetooth address if there is one, otherwise that of the first Wi-Fi or Ethernet
    // adapter, even one that is down.
    std::string deviceId;
    // The first IPv4 address of each Wi-Fi or Ethernet adapter that is up, in list order.
    std::vector<std::string> addresses;
    bool vpn = false;
    // True as soon as an Ethernet adapter exists; wiredConnected also needs one that is up and has
    // an address.
    bool wired = false;
    bool wiredConnected = false;
};

// Asks all the helpers about the same adapter list, so one table row can state every answer
// together. It also checks that a found Bluetooth address is 6 bytes long and that nothing else
// counts as found.
Answers ask() {
    Answers a;
    std::vector<std::uint8_t> address;
    const bool found = Utils::getRfcommAddress(address);
    EXPECT_EQ(found, address.size() == 6);
    a.rfcommHex = Utils::getRfcommAddressHex();
    a.rfcommText = Utils::getRfcommAddressText();
    a.wifiDirect = Utils::getWiFiDirect();
    Utils::getDeviceId(a.deviceId);
    a.vpn = Utils::listPhysicalAdapters(a.addresses);
    a.wired = Utils::isWiredNetConnected(a.wiredConnected);
    return a;
}

}  // namespace

TEST(Adapters, ThePcsIdentityFromItsAdapterList) {
    const struct Case {
        const char* what;
        std::vector<AdapterInfo> adapters;
        Answers expected;
    } cases[] = {
        {"a typical laptop",
         {adapter("Demo Ethernet Connection (16)", Eth, kEth, {"192.168.1.1/24"}),
          adapter("Demo Wi-Fi 6E Adapter 160MHz", Wifi, kWifi, {"192.168.3.25/24", "192.168.3.26/24"}),
          adapter("Bluetooth Device (Personal Area Network) #2", Eth, kBt, {}, Down),
          adapter("Microsoft Wi-Fi Direct Virtual Adapter #3", Wifi, kWfd, {}, Down)},
         {"a4c3f0112233", "A4:C3:F0:11:22:33", "72:1A:B8:0A:0B:0C", "a4c3f0112233",
          {"192.168.1.1", "192.168.3.25"}, false, true, true}},
        {"no Bluetooth network adapter: the first Wi-Fi or Ethernet address is the id",
         {adapter("Loopback", Other, {}, {"127.0.0.1/8"}),
          adapter("Demo PCIe GbE Controller", Eth, kEth, {}, Down),
          adapter("Demo Wi-Fi 6E Adapter 160MHz", Wifi, kWifi, {"10.0.0.11/24"})},
         {"", "", "", "107b44010203", {"10.0.0.11"}, false, true, false}},
        {"a Bluetooth adapter without a 6-byte address is passed over",
         {adapter("Bluetooth Device (RFCOMM Protocol TDI)", Other, {1, 2, 3, 4, 5}),
          adapter("Bluetooth Device (Personal Area Network)", Eth, kBt)},
         {"a4c3f0112233", "A4:C3:F0:11:22:33", "", "a4c3f0112233", {}, false, true, false}},
        {"the Wi-Fi Direct names must begin the description; the Qualcomm adapter counts",
         {adapter("Virtual Microsoft Wi-Fi Direct Virtual Adapter", Wifi, kWifi),
          adapter("Qualcomm FastConnect 6900 Wi-Fi 6E Dual Band Simultaneous (DBS) WiFiCx Network Adapter #2", Wifi,
                  kWfd),
          adapter("Microsoft Wi-Fi Direct Virtual Adapter", Wifi, {1, 2, 3})},
         {"", "", "72:1A:B8:0A:0B:0C", "701ab80a0b0c", {}, false, false, false}},
        {"a Cisco Secure Client adapter with an address is a VPN that is up",
         {adapter("Cisco AnyConnect Secure Mobility Client Virtual Miniport Adapter for Windows x64", Eth, kEth,
                  {"10.20.30.40/32"}),
          adapter("Demo Wi-Fi 6E Adapter 160MHz", Wifi, kWifi, {"192.168.3.25/24"})},
         {"", "", "", "107b44010203", {"10.20.30.40", "192.168.3.25"}, true, true, true}},
        {"a VPN without an address, or named in another case, is not up",
         {adapter("Cisco AnyConnect Secure Mobility Client Virtual Miniport Adapter for Windows x64", Other, {}),
          adapter("cisco secure virtual adapter", Other, {}, {"10.1.1.1/32"})},
         {"", "", "", "", {}, false, false, false}},
        {"an adapter that is down has no usable address, whatever it keeps configured",
         {adapter("Demo USB GbE Controller", Eth, kEth, {"192.168.1.20/24"}, Down),
          adapter("Demo Ethernet Connection", Eth, kWifi, {"192.168.1.21/24"})},
         {"", "", "", "107b44010203", {"192.168.1.21"}, false, true, true}},
        {"no adapters at all", {}, {"", "", "", "", {}, false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new platform for each row, so no adapter is left over from the row before.
        platform::testing::TestPlatform tp;
        // Adapters are added in row order, which decides the "first" adapter for the id and the
        // order of the addresses.
        for (const auto& a : c.adapters) tp.host().simWorld().adapters().addAdapter(a);
        const Answers got = ask();
        EXPECT_EQ(got.rfcommHex, c.expected.rfcommHex);
        EXPECT_EQ(got.rfcommText, c.expected.rfcommText);
        EXPECT_EQ(got.wifiDirect, c.expected.wifiDirect);
        EXPECT_EQ(got.deviceId, c.expected.deviceId);
        EXPECT_EQ(got.addresses, c.expected.addresses);
        EXPECT_EQ(got.vpn, c.expected.vpn);
        EXPECT_EQ(got.wired, c.expected.wired);
        EXPECT_EQ(got.wiredConnected, c.expected.wiredConnected);
        // Checks both directions: the error line must appear when no Bluetooth address is found
        // and must be absent when one is.
        EXPECT_EQ(tp.debugOutput().contains("getRfcommAddress error while startBlePublisher!!! \n"),
                  c.expected.rfcommHex.empty());
        if (!c.expected.wifiDirect.empty()) {
            EXPECT_TRUE(tp.debugOutput().contains("]:Physical address: " + c.expected.wifiDirect + " "));
        }
    }
}

// Mixes the machine's real loopback with simulated adapters. The loopback heads the list, so a
// helper that simply took the first entry would pick it for the id or the addresses.
TEST(Adapters, ThisMachinesLoopbackComesFirstAndCountsAsNeither) {
    platform::testing::TestPlatform tp([](platform::PlatformHost&) {},
                                       [](platform::Settings& s) { s.realAdapters = std::vector<std::string>{"lo"}; });
    auto& sim = tp.host().simWorld().adapters();
    sim.addAdapter(platform::sim::bluetoothPanAdapter(kBt));
    sim.addAdapter(adapter("Demo Wi-Fi 6E Adapter 160MHz", Wifi, kWifi, {"192.168.3.25/24"}));
    std::vector<AdapterInfo> list;
    ASSERT_EQ(tp.platform().adapters.listAdapters(list), 0u);
    ASSERT_EQ(list.front().name, "lo");

    const Answers got = ask();
    EXPECT_EQ(got.rfcommHex, "a4c3f0112233");
    EXPECT_EQ(got.addresses, std::vector<std::string>{"192.168.3.25"});
    // The Bluetooth network adapter is of the Ethernet kind to the system: it counts as a wired
    // adapter, one without a connection while it is down.
    EXPECT_TRUE(got.wired);
    EXPECT_FALSE(got.wiredConnected);
    // The adapter is built again just to learn its name. With it gone, the id falls back to the
    // Wi-Fi address.
    sim.removeAdapter(platform::sim::bluetoothPanAdapter(kBt).name);
    std::string id;
    Utils::getDeviceId(id);
    EXPECT_EQ(id, "701ab80a0b0c");  // not the loopback's
}

TEST(Adapters, AnUnreadableAdapterListGivesTheEmptyAnswers) {
    platform::testing::TestPlatform tp;
    // A usable adapter is present, so the empty answers below come from the failure and not from
    // an empty list.
    tp.host().simWorld().adapters().addAdapter(adapter("Demo Wi-Fi 6E Adapter 160MHz", Wifi, kWifi, {"192.168.3.25/24"}));
    tp.host().simWorld().adapters().setFailure(55);
    std::vector<std::uint8_t> address;
    EXPECT_FALSE(Utils::getRfcommAddress(address));
    EXPECT_TRUE(address.empty());
    EXPECT_TRUE(tp.debugOutput().contains("]:get mac error 55\n"));
    EXPECT_EQ(Utils::getWiFiDirect(), "");
    std::string id;
    Utils::getDeviceId(id);
    EXPECT_EQ(id, "");
    std::vector<std::string> addresses;
    EXPECT_FALSE(Utils::listPhysicalAdapters(addresses));
    EXPECT_TRUE(addresses.empty());
    bool connected = false;
    EXPECT_FALSE(Utils::isWiredNetConnected(connected));
    EXPECT_FALSE(connected);
    // The helper must overwrite this with an empty text when the list cannot be read.
    std::string ssid = "stale";
    Utils::getWlanConnection(ssid);
    EXPECT_EQ(ssid, "");
}

TEST(Adapters, TheCurrentWifiConnectionsName) {
    // Valid UTF-8 is kept before GBK is tried: the bytes C3 A9 would also form a GBK pair, yet
    // stay as they are. C4 E3 BA C3 is not valid UTF-8 and is converted from GBK to E4 BD A0 E5 A5
    // BD. A byte that fits neither, such as FF, becomes the replacement character EF BF BD. A
    // connected profile still gives an empty name when the adapter has no address or just
    // 192.168.137.1.
    const struct Case {
        const char* what;
        std::vector<std::string> wifiAddresses;  // of the Wi-Fi adapter; empty: it has none
        std::string profile;                     // the connection's profile name bytes
        bool connected;
        std::string expected;
    } cases[] = {
        {"plain name", {"192.168.3.25/24"}, "HomeNet", true, "HomeNet"},
        {"ASCII and Chinese, UTF-8", {"192.168.3.25/24"}, "Home-\xE4\xBD\xA0\xE5\xA5\xBD", true,
         "Home-\xE4\xBD\xA0\xE5\xA5\xBD"},
        {"a two-byte UTF-8 character stays as it is", {"10.0.0.11/24"}, "Caf\xC3\xA9", true, "Caf\xC3\xA9"},
        {"GBK is converted", {"192.168.3.25/24"}, "\xC4\xE3\xBA\xC3-5G", true, "\xE4\xBD\xA0\xE5\xA5\xBD-5G"},
        {"neither: bad bytes replaced", {"192.168.3.25/24"}, "a\xFF" "b", true, "a\xEF\xBF\xBD" "b"},
        {"a long name is held whole", {"192.168.3.25/24"}, std::string(40, 'n'), true, std::string(40, 'n')},
        {"cut at a NUL", {"192.168.3.25/24"}, std::string("ab\0cd", 5), true, "ab"},
        {"the PC's own hotspot address only", {"192.168.137.1/24"}, "HomeNet", true, ""},
        {"no address on the Wi-Fi adapter", {}, "HomeNet", true, ""},
        {"not connected", {"192.168.3.25/24"}, "", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::testing::TestPlatform tp;
        auto& world = tp.host().simWorld();
        world.adapters().addAdapter(adapter("Demo Wi-Fi 6E Adapter 160MHz", Wifi, kWifi, c.wifiAddresses));
        world.wlan().addInterface({"{w}", "Demo Wi-Fi 6E Adapter 160MHz"});
        if (c.connected) {
            // Profile name and SSID differ on purpose: the expected answers are the profile's
            // name, not "ssid".
            ASSERT_TRUE(world.wlan().connect("{w}", {c.profile, "ssid"}, 6));
        }
        std::string name = "stale";
        Utils::getWlanConnection(name);
        EXPECT_EQ(name, c.expected);
    }
}

// The first interface is not connected and is passed over. The connected one, "Wi-Fi 2", has no
// adapter of that description, so the address on the "Wi-Fi" adapter is enough for the name to be
// reported.
TEST(Adapters, TheFirstConnectedInterfaceNamesTheConnection) {
    platform::testing::TestPlatform tp;
    auto& world = tp.host().simWorld();
    world.adapters().addAdapter(adapter("Wi-Fi", Wifi, kWifi, {"192.168.3.25/24"}));
    world.wlan().addInterface({"{a}", "Wi-Fi"});
    world.wlan().addInterface({"{b}", "Wi-Fi 2"});
    ASSERT_TRUE(world.wlan().connect("{b}", {"Second", "Second"}, 1));
    std::string name;
    Utils::getWlanConnection(name);
    EXPECT_EQ(name, "Second");
    // The name still holds "Second" here, so the check shows that a failed query clears it.
    world.wlan().setFailure(platform::WlanOperation::QueryConnection, platform::kWlanErrorAccessDenied);
    Utils::getWlanConnection(name);
    EXPECT_EQ(name, "");
}

namespace {
// A machine whose host name a test chooses.
class NamedHost final : public platform::ISystemInfo {
public:
    // When unset, hostName() fails and leaves its output untouched.
    std::optional<std::string> name;
    platform::CallResult osVersion(platform::OsVersionInfo& out) override {
        out = {10, 0, 19045, 0};
        return {};
    }
    platform::CallResult hostName(std::string& out) override {
        if (!name) return platform::CallResult::failure(22, "no name");
        out = *name;
        return {};
    }
};
}  // namespace

// A name of up to 5 bytes is shown whole; a longer one keeps 3 bytes at each end, so DESKTOP-ABC12
// becomes DES****C12. The count is in bytes: a Chinese character of 3 bytes fits exactly, while in
// "ab", Chinese character, "-xy" the third byte would cut the character, so the head is just "ab".
// Ends that fall on two-byte or four-byte characters are dropped entirely.
TEST(Adapters, HostNameAndItsMaskedForm) {
    // Declared before the platform, which is given a reference to it. A name set later in the loop
    // is therefore what the next call reads.
    NamedHost host;
    platform::testing::TestPlatform tp([&](platform::PlatformHost& h) { h.useSystemInfo(host); });
    const struct {
        std::string name;
        std::string masked;
    } cases[] = {
        {"DESKTOP-ABC12", "DES****C12"},
        {"LAPTOP-7", "LAP****P-7"},
        {"ABCDE", "ABCDE"},
        {"ABCDEF", "ABC****DEF"},
        {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD****\xE6\x96\x87"},                  // two Chinese characters
        {"\xE5\xBC\xA0\xE4\xB8\x89-PC", "\xE5\xBC\xA0****-PC"},                        // Chinese head, ASCII tail
        {"PC-\xE5\xBC\xA0\xE4\xB8\x89", "PC-****\xE4\xB8\x89"},
        {"ab\xE4\xB8\xAD-xy", "ab****-xy"},                                             // a split character is dropped
        {"\xC3\xA9\xC3\xA9-PC-\xC3\xA9\xC3\xA9", "****"},                               // two-byte characters never split
        {"\xF0\x9F\x98\x80-PC-\xF0\x9F\x98\x80", "****"},                               // nor four-byte ones
    };
    for (const auto& c : cases) {
        host.name = c.name;
        std::string masked = "stale";
        EXPECT_EQ(Utils::getComputerName(masked), c.name);
        EXPECT_EQ(masked, c.masked) << c.name;
    }
    host.name.reset();
    std::string masked = "kept";
    EXPECT_EQ(Utils::getComputerName(masked), "");
    // Without a host name the masked text is left as it was, unlike the Wi-Fi name, which is
    // cleared on failure.
    EXPECT_EQ(masked, "kept");
}

TEST(Adapters, TheRealHostName) {
    platform::testing::TestPlatform tp;
    std::string masked;
    const std::string name = Utils::getComputerName(masked);
    ASSERT_FALSE(name.empty());
    // The name comes without a domain part.
    EXPECT_EQ(name.find('.'), std::string::npos);
    // The real name's length is not known beforehand, so the check follows the same 5-byte limit
    // as the masking.
    if (name.size() <= 5) {
        EXPECT_EQ(masked, name);
    } else {
        EXPECT_NE(masked.find("****"), std::string::npos);
    }
}

// The limit is 10 bytes of data under the maker's id: 10 pass and 9 do not. Other companies' items
// are skipped wherever they stand, but the search ends at the maker's first item, so a 9-byte one
// followed by a 27-byte one is refused.
TEST(Adapters, CandidatePhoneAdvertisements) {
    using Items = std::vector<platform::BleManufacturerData>;
    const std::uint16_t maker = BleCompany::MAKER_ID;
    const struct {
        const char* what;
        Items items;
        bool candidate;
    } cases[] = {
        {"ten bytes", Items{{maker, std::vector<std::uint8_t>(10, 1)}}, true},
        {"nine bytes", Items{{maker, std::vector<std::uint8_t>(9, 1)}}, false},
        {"no manufacturer data", Items{}, false},
        {"another company only", Items{{0x004C, std::vector<std::uint8_t>(20, 1)}}, false},
        {"the maker's item after another company's", Items{{0x004C, {}}, {maker, std::vector<std::uint8_t>(27, 1)}}, true},
        {"only the maker's first item counts",
         Items{{maker, std::vector<std::uint8_t>(9, 1)}, {maker, std::vector<std::uint8_t>(27, 1)}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(Utils::checkManufacturerData(c.items), c.candidate) << c.what;
}
