#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "DeviceHandler/BleDeviceV2.h"
#include "DeviceHandler/BleDevicesManagerV2.h"
#include "DeviceHandler/PreConnectThreadPool.h"
#include "DeviceHandler/WlanFarawayDevice.h"
#include "EventNotify/PreConnectEventSubscriber.h"
#include "PreConnect/StrategyDevicePreconnect.h"
#include "RememberedPhones.h"

using namespace rememberedtest;
using fakephone::PhoneLink;
using platform::testing::waitUntil;

namespace {

struct PreConnectManager : ::testing::Test, RememberedWorld {
    PreConnectManager() { lanOnLoopback(); }
    // Ids in the order the Bluetooth phones saw the PC's handshake.
    std::mutex orderMutex;
    std::vector<std::string> order;

    // A Bluetooth phone that notes when the PC reached it, then (once gate lets it) answers.
    std::unique_ptr<fakephone::BtPhone> notedBtPhone(platform::BluetoothAddress a, const std::string& id,
                                                     Gate* gate = nullptr) {
        return btPhone(a, handshake(true, [this, id, gate] {
                           {
                               std::lock_guard lock(orderMutex);
                               order.push_back(id);
                           }
                           if (gate) gate->pass();
                       }));
    }
    std::vector<std::string> seenOrder() {
        std::lock_guard lock(orderMutex);
        return order;
    }
    void setHistory(const std::string& phoneId, const std::string& padId) {
        DatabaseContent::getInstance()->modify([&](DatabaseContent::Record& r) {
            r.historyPhoneId = phoneId;
            r.historyPadId = padId;
        });
    }
};

// Entries of /proc/self/<folder>: the process's threads ("task") or open files ("fd").
std::size_t countOf(const char* folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(std::string("/proc/self/") + folder)) ++n;
    return n;
}

int lanConnected(const std::vector<DeviceWaitForPreConnectManager::Device>& devices) {
    int n = 0;
    for (const auto& d : devices) n += d->isWlanConnected() ? 1 : 0;
    return n;
}

std::string numbered(const char* form, int i) {
    char text[32];
    std::snprintf(text, sizeof text, form, i);
    return text;
}

// Listed phones whose every address never answers: the list entries and the addresses.
struct SilentPhones {
    std::vector<std::unique_ptr<fakephone::SilentLanAddress>> addresses;
    std::vector<json> entries;
};
SilentPhones silentPhones(std::uint16_t port, int phones, int addressesEach, const char* idForm,
                          const std::string& reportTime = "2026-12-01 10:00:00") {
    SilentPhones s;
    for (int i = 0; i < phones; ++i) {
        std::vector<std::string> listed;
        for (int k = 0; k < addressesEach; ++k) {
            s.addresses.push_back(std::make_unique<fakephone::SilentLanAddress>(port));
            EXPECT_TRUE(s.addresses.back()->ok());
            listed.push_back(s.addresses.back()->address());
        }
        s.entries.push_back(listEntry({numbered(idForm, i), "Silent", listed, "", reportTime}));
    }
    return s;
}

std::vector<std::string> idsOf(const std::vector<DeviceWaitForPreConnectManager::Device>& devices) {
    std::vector<std::string> ids;
    for (const auto& d : devices) ids.push_back(d->getDeviceId());
    return ids;
}

}  // namespace

TEST(PreConnectPool, UserPicksGoFirstAndEveryDroppedTaskAnswersFalse) {
    platform::testing::TestPlatform tp;
    PreConnectThreadPool pool("TestPool");
    EXPECT_FALSE(pool.submit("x", [] { return true; }, false).get()) << "a pool that does not run queues nothing";
    pool.start(1);
    Gate hold;
    std::mutex m;
    std::vector<std::string> ran;
    const auto task = [&](const std::string& id) {
        return [&, id] {
            std::lock_guard lock(m);
            ran.push_back(id);
            return true;
        };
    };
    auto first = pool.submit("busy", [&] {
        hold.pass();
        return true;
    }, false);
    ASSERT_TRUE(hold.waitForWaiters(1));
    auto a = pool.submit("a", task("a"), false);
    auto b = pool.submit("b", task("b"), false);
    auto picked = pool.submit("p", task("p"), true);
    auto removed = pool.submit("r", task("r"), false);
    EXPECT_EQ(pool.waitingIds(), (std::vector<std::string>{"p", "a", "b", "r"}));
    EXPECT_TRUE(pool.contains("r"));
    EXPECT_EQ(pool.running(), 1u);
    EXPECT_TRUE(pool.remove("r"));
    EXPECT_FALSE(pool.remove("r"));
    EXPECT_FALSE(removed.get()) << "a removed task answers false";
    // A waiting task taken to the front keeps its future.
    auto bAgain = pool.moveToFront("b");
    ASSERT_TRUE(bAgain.valid());
    EXPECT_FALSE(pool.moveToFront("zz").valid());
    EXPECT_EQ(pool.waitingIds(), (std::vector<std::string>{"b", "p", "a"}));
    hold.open();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(picked.get());
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    EXPECT_TRUE(bAgain.get());
    EXPECT_EQ(ran, (std::vector<std::string>{"b", "p", "a"}));

    // Stop: what waits is dropped, the task under way ends first.
    Gate hold2;
    auto running = pool.submit("busy", [&] {
        hold2.pass();
        return true;
    }, false);
    ASSERT_TRUE(hold2.waitForWaiters(1));
    auto waiting = pool.submit("w", task("w"), false);
    std::thread stopper([&] { pool.stop(); });
    EXPECT_FALSE(waiting.get());
    hold2.open();
    stopper.join();
    EXPECT_TRUE(running.get());
    EXPECT_FALSE(pool.isRunning());
    EXPECT_FALSE(pool.submit("late", task("late"), false).get());
}

TEST(PreConnectManagerParts, ReportTimesReadAsLocalTime) {
    std::tm may1{};
    may1.tm_year = 2024 - 1900;
    may1.tm_mon = 4;
    may1.tm_mday = 1;
    may1.tm_hour = 10;
    may1.tm_isdst = -1;
    const std::int64_t t = std::mktime(&may1);
    const struct Case {
        const char* text;
        std::int64_t expected;
    } cases[] = {
        {"2024-05-01 10:00:00", t},
        {"2024-05-01 10:00:07", t + 7},
        {"2024-05-01 10", t},           // the rest count as 0
        {"2024-05-0110:00:00", t},      // a blank of the format may be none
        {"2024-05-01 10:61:00", t},     // an unreadable minute ends the reading
        {"2024", -2},                   // only the year: January the 0th (the last of December)
        {"", -1},
        {"May 1st", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::int64_t got = DeviceWaitForPreConnectManager::parseReportTime(c.text);
        if (c.expected == -2) {
            std::tm dec31{};
            dec31.tm_year = 2023 - 1900;
            dec31.tm_mon = 11;
            dec31.tm_mday = 31;
            dec31.tm_isdst = -1;
            EXPECT_EQ(got, std::mktime(&dec31));
        } else {
            EXPECT_EQ(got, c.expected);
        }
    }
    EXPECT_LT(DeviceWaitForPreConnectManager::parseReportTime("2024-05-01 10:00:00"),
              DeviceWaitForPreConnectManager::parseReportTime("2024-05-02 09:00:00"));
}

TEST_F(PreConnectManager, AListReplyKeepsItsPhonesAndSkipsPcsAndMalformedEntries) {
    json malformed = listEntry({"mmmmM", "Broken", {}, ""});
    malformed["inets"] = "not a list";
    json noBusiness = listEntry({"", "No id", {}, ""});
    noBusiness["bizInfo"] = json::object();
    const json reply = listReply({listEntry({"aaaaA", "Phone A", {"10.0.0.2"}, ""}),
                                  listEntry({"ppppP", "A PC", {}, "", "2026-12-01 10:00:00", 3}),
                                  malformed,
                                  noBusiness,
                                  listEntry({"bbbbB", "Pad B", {}, "0C:1D:2E:3F:40:52", "2026-12-01 10:00:00", 2}),
                                  listEntry({"aaaaZ", "Phone A again", {}, ""})});
    const auto parsed = DeviceWaitForPreConnectManager::parseFarawayDevices(reply);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_EQ(parsed->at(idOf("aaaaA")).name, "Phone A") << "the first entry of an id keeps it";
    EXPECT_EQ(parsed->at(idOf("bbbbB")).type, "pad");
    EXPECT_TRUE(logged("device list entry dropped: \"inets\" is missing or of another type"));
    EXPECT_TRUE(logged("device name: No id, is invalid"));
    EXPECT_TRUE(logged("insert device id: 61616161, device name: Phone A"));

    EXPECT_TRUE(DeviceWaitForPreConnectManager::parseFarawayDevices(json::object())->empty());
    EXPECT_TRUE(DeviceWaitForPreConnectManager::parseFarawayDevices(json{{"data", nullptr}})->empty());
    EXPECT_FALSE(DeviceWaitForPreConnectManager::parseFarawayDevices(json{{"data", "x"}}));

    // A reply whose "data" is no list changes nothing.
    ASSERT_TRUE(manager()->updateFarawayDevices(reply));
    EXPECT_EQ(manager()->getFarawayDeviceCount(), 2);
    EXPECT_FALSE(manager()->updateFarawayDevices(json::array()));
    EXPECT_FALSE(manager()->updateFarawayDevices(json{{"data", 7}}));
    EXPECT_EQ(manager()->getFarawayDeviceCount(), 2);
}

TEST_F(PreConnectManager, OfOnePhoneListedTwiceOnlyTheNewestReportStays) {
    const std::string bt = "0C:1D:2E:3F:40:51";
    const struct Case {
        const char* what;
        std::string timeA, timeB, modelB;
        std::set<std::string> kept;
    } cases[] = {
        {"the later report stays", "2024-05-01 10:00:00", "2024-05-02 09:00:00", "X1", {"62626262"}},
        {"equal times both stay", "2024-05-01 10:00:00", "2024-05-01 10:00:00", "X1", {"61616161", "62626262"}},
        {"other models both stay", "2024-05-01 10:00:00", "2024-05-02 09:00:00", "X2", {"61616161", "62626262"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto parsed = *DeviceWaitForPreConnectManager::parseFarawayDevices(
            listReply({listEntry({"aaaa", "A", {}, bt, c.timeA}), listEntry({"bbbb", "B", {}, bt, c.timeB, 1, c.modelB}),
                       listEntry({"cccc", "No Bluetooth", {}, "", "2020-01-01 00:00:00"})}));
        DeviceWaitForPreConnectManager::filterSameWaitForPreConnectDevices(parsed);
        std::set<std::string> kept;
        for (const auto& [id, r] : parsed) {
            if (id != idOf("cccc")) kept.insert(id);
        }
        EXPECT_EQ(kept, c.kept);
        EXPECT_TRUE(parsed.count(idOf("cccc"))) << "entries without an address are never dropped";
    }
    EXPECT_TRUE(logged("Filter invaild device id: 61616161, device name: A"));
}

TEST_F(PreConnectManager, APhoneListedAgainKeepsItsObjectAndChannelsAndGetsTheNewRecord) {
    auto lan = lanPhone();
    const PhoneSpec spec{"aaaaA", "Phone A", {lan->address()}, ""};
    ASSERT_TRUE(manager()->updateFarawayDevices(listReply({listEntry(spec)})));
    const auto phone = device("aaaaA");
    ASSERT_TRUE(phone);
    ASSERT_TRUE(phone->PreConnect(EConnectType::WLAN));
    const auto channel = phone->getWlanDevice();

    // Listed again with a new name and the same address: same object, same open channel.
    PhoneSpec renamed = spec;
    renamed.name = "Phone A2";
    ASSERT_TRUE(manager()->updateFarawayDevices(listReply({listEntry(renamed)})));
    EXPECT_EQ(device("aaaaA"), phone);
    EXPECT_EQ(phone->getWlanDevice(), channel);
    EXPECT_TRUE(phone->isWlanConnected());
    EXPECT_EQ(phone->toDeviceListJson()["deviceName"], "Phone A2");

    // Left out: disconnected and disabled, out of the lists, still the same object in the map.
    ASSERT_TRUE(manager()->updateFarawayDevices(listReply({})));
    EXPECT_FALSE(phone->isConnected());
    EXPECT_FALSE(phone->isEnabled());
    EXPECT_TRUE(manager()->getFarawayDevices().empty());
    EXPECT_EQ(device("aaaaA"), phone);
    EXPECT_TRUE(logged("61616161 is old dev disconnect."));
    ASSERT_TRUE(lan->links().wait(0));
    EXPECT_TRUE(lan->links().wait(0)->waitClosed());

    // Named again: back, enabled, the same object.
    ASSERT_TRUE(manager()->updateFarawayDevices(listReply({listEntry(spec)})));
    EXPECT_EQ(device("aaaaA"), phone);
    EXPECT_TRUE(phone->isEnabled());
    EXPECT_EQ(idsOf(manager()->getFarawayDevices()), std::vector<std::string>{idOf("aaaaA")});
}

// Phones that left the list stay in memory to come back as the same object, but only the 64 that
// left last: a center naming a new phone in every list cannot grow the map, nor the lines each
// fetch logs (a phone's leaving is logged once, when it leaves).
TEST_F(PreConnectManager, PhonesThatLeftTheListAreKeptUpToABoundOldestGoingFirst) {
    const auto businessId = [](int i) {
        char text[16];
        std::snprintf(text, sizeof text, "%04d-gone", i);
        return std::string(text);
    };
    constexpr int kLists = 300;
    for (int i = 0; i < kLists; ++i) {
        ASSERT_TRUE(manager()->updateFarawayDevices(listReply({listEntry({businessId(i), "Phone", {}, ""})})));
    }
    EXPECT_EQ(idsOf(manager()->getFarawayDevices()), std::vector<std::string>{idOf(businessId(kLists - 1))});
    EXPECT_EQ(manager()->getAllDevices().size(), 1u + 64u);
    EXPECT_TRUE(device(businessId(kLists - 2))) << "the latest to leave stays";
    EXPECT_TRUE(device(businessId(kLists - 1 - 64)));
    EXPECT_FALSE(device(businessId(kLists - 2 - 64))) << "the earliest to leave went first";
    EXPECT_FALSE(device(businessId(0)));
    EXPECT_EQ(loggedCount(" is old dev disconnect."), static_cast<std::size_t>(kLists - 1));

    // One that left and is named again comes back as the same object.
    const auto kept = device(businessId(kLists - 2));
    ASSERT_TRUE(manager()->updateFarawayDevices(listReply({listEntry({businessId(kLists - 2), "Phone", {}, ""})})));
    EXPECT_EQ(device(businessId(kLists - 2)), kept);
    EXPECT_TRUE(kept->isEnabled());
}

TEST_F(PreConnectManager, AChangedNetworkDropsOnlyTheWlanChannel) {
    const platform::BluetoothAddress a = 0x0C1D2E3F4061;
    const struct Case {
        const char* what;
        bool keepAddress;
        int wifiSwitch;
        bool wlanStays;
    } cases[] = {
        {"same address, Wi-Fi on", true, 1, true},
        {"address gone", false, 1, false},
        {"Wi-Fi switched off", true, 0, false},
    };
    std::size_t drops = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        manager()->clearAllDevices();
        auto lan = lanPhone();
        auto bt = btPhone(a);
        const PhoneSpec spec{"aaaaA", "Phone A", {lan->address()}, bluetoothText(a)};
        ASSERT_TRUE(manager()->updateFarawayDevices(listReply({listEntry(spec)})));
        const auto phone = device("aaaaA");
        ASSERT_TRUE(phone->PreConnect(EConnectType::WLAN));
        ASSERT_TRUE(phone->PreConnect(EConnectType::Bluetooth));
        PhoneSpec next = spec;
        if (!c.keepAddress) next.lan = {"10.9.9.9"};
        next.wifiSwitch = c.wifiSwitch;
        ASSERT_TRUE(manager()->updateFarawayDevices(listReply({listEntry(next)})));
        EXPECT_EQ(phone->isWlanConnected(), c.wlanStays);
        EXPECT_TRUE(phone->isBtConnected());
        drops += c.wlanStays ? 0 : 1;
        EXPECT_EQ(loggedCount("61616161 device disconnect:network info change"), drops);
        phone->disconnectAll();
    }
}

TEST_F(PreConnectManager, ThePreConnectOrderIsPadPhoneThenNewestReport) {
    setHistory(idOf("pppp"), idOf("tttt"));
    ASSERT_TRUE(manager()->updateFarawayDevices(listReply({
        listEntry({"oooo", "old", {}, "", "2024-01-01 00:00:00"}),
        listEntry({"pppp", "history phone", {}, "", "2023-01-01 00:00:00"}),
        listEntry({"nnnn", "newest", {}, "", "2025-01-01 00:00:00"}),
        listEntry({"tttt", "history pad", {}, "", "2022-01-01 00:00:00", 2}),
        listEntry({"xxxx", "no time", {}, "", "soon"}),
        listEntry({"mmmm", "middle", {}, "", "2024-06-01 00:00:00"}),
    })));
    EXPECT_EQ(idsOf(manager()->getSortedFarawayDevices()),
              (std::vector<std::string>{idOf("tttt"), idOf("pppp"), idOf("nnnn"), idOf("mmmm"), idOf("oooo"),
                                        idOf("xxxx")}));
    EXPECT_EQ(idsOf(manager()->getFarawayDevices()).front(), idOf("mmmm")) << "the plain list is in id order";
}

TEST_F(PreConnectManager, BluetoothPhonesArePreConnectedOneAtATimeInOrderAndAUserPickGoesFirst) {
    // Five Bluetooth phones; the first to be reached holds its answer until the others queued.
    setHistory(idOf("ph03"), idOf("ph05"));
    Gate hold;
    std::vector<std::unique_ptr<fakephone::BtPhone>> phones;
    std::vector<json> entries;
    const char* times[] = {"2026-01-01 10:00:00", "2026-03-01 10:00:00", "2026-02-01 10:00:00",
                           "2026-05-01 10:00:00", "2026-04-01 10:00:00"};
    for (int i = 1; i <= 5; ++i) {
        const std::string business = "ph0" + std::to_string(i);
        const platform::BluetoothAddress a = 0x0C1D2E3F4000 + static_cast<platform::BluetoothAddress>(i);
        phones.push_back(notedBtPhone(a, idOf(business), i == 5 ? &hold : nullptr));
        entries.push_back(listEntry({business, "Phone " + std::to_string(i), {}, bluetoothText(a), times[i - 1]}));
    }
    // A sixth, listed, that the user will pick.
    const platform::BluetoothAddress pickedAddress = 0x0C1D2E3F4099;
    auto picked = notedBtPhone(pickedAddress, idOf("pick"));
    entries.push_back(listEntry({"pick", "Picked", {}, bluetoothText(pickedAddress), "2000-01-01 00:00:00"}));
    ASSERT_TRUE(manager()->updateFarawayDevices(listReply(entries)));

    manager()->submitAllPreThreadPoolTasks();
    ASSERT_TRUE(hold.waitForWaiters(1)) << "the history pad goes first";
    manager()->submitAllPreThreadPoolTasks();  // a second round queues nobody twice
    // The running attempt does not keep its phone from a new task, which finds it connected later.
    EXPECT_EQ(manager()->btPool().waitingIds(), (std::vector<std::string>{idOf("ph03"), idOf("ph04"), idOf("ph02"),
                                                                          idOf("ph01"), idOf("pick"), idOf("ph05")}));
    EXPECT_TRUE(logged("devid:" + idOf("ph03") + " already exist in BtThreadPoolTask, retrun"));
    // The user's pick replaces its waiting task at the front.
    auto pickedTask = manager()->submitBtPreThreadPoolTask(device("pick"), DeviceWaitForPreConnectManager::kModeUserPick);
    ASSERT_TRUE(pickedTask.valid());
    EXPECT_TRUE(logged("devid:" + idOf("pick") + " already exist in BtThreadPoolTask, remove it"));
    EXPECT_EQ(manager()->btPool().waitingIds().front(), idOf("pick"));
    hold.open();
    EXPECT_EQ(pickedTask.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(pickedTask.get());
    ASSERT_TRUE(waitUntil([&] { return seenOrder().size() == 6; }, 60s));
    // Queued while fewer than three were connected: all ran, one at a time, in queue order.
    EXPECT_EQ(seenOrder(), (std::vector<std::string>{idOf("ph05"), idOf("pick"), idOf("ph03"), idOf("ph04"),
                                                     idOf("ph02"), idOf("ph01")}));
    ASSERT_TRUE(waitUntil([&] { return manager()->btPool().waitingIds().empty() && manager()->btPool().running() == 0; }));
}

TEST_F(PreConnectManager, NoBluetoothTaskIsQueuedWhileThreePhonesAreConnectedOverBluetooth) {
    std::vector<std::unique_ptr<fakephone::BtPhone>> phones;
    std::vector<json> entries;
    for (int i = 1; i <= 4; ++i) {
        const platform::BluetoothAddress a = 0x0C1D2E3F4100 + static_cast<platform::BluetoothAddress>(i);
        phones.push_back(btPhone(a));
        entries.push_back(listEntry({"bt0" + std::to_string(i), "Phone", {}, bluetoothText(a)}));
    }
    ASSERT_TRUE(manager()->updateFarawayDevices(listReply(entries)));
    for (int i = 1; i <= 2; ++i) ASSERT_TRUE(device("bt0" + std::to_string(i))->PreConnect(EConnectType::Bluetooth));
    auto third = manager()->submitBtPreThreadPoolTask(device("bt03"), DeviceWaitForPreConnectManager::kModeAutomatic);
    ASSERT_TRUE(third.valid());
    EXPECT_TRUE(third.get());
    EXPECT_TRUE(logged("Now bt preconnect count is: 2, submit BtPreThreadPoolTask devid:" + idOf("bt03")));
    auto fourth = manager()->submitBtPreThreadPoolTask(device("bt04"), DeviceWaitForPreConnectManager::kModeUserPick);
    EXPECT_FALSE(fourth.valid());
    EXPECT_TRUE(logged("Now bt preconnect count is: 3\n"));
    EXPECT_FALSE(device("bt04")->isConnected());
    // Modes other than automatic and user pick queue nothing.
    EXPECT_FALSE(manager()->submitBtPreThreadPoolTask(device("bt04"), 2).valid());
}

TEST_F(PreConnectManager, AfterSignOutNoChannelOpens) {
    // The Bluetooth worker is held inside the first attempt; more tasks wait behind it.
    Gate hold;
    std::vector<std::unique_ptr<fakephone::BtPhone>> phones;
    std::vector<json> entries;
    for (int i = 1; i <= 3; ++i) {
        const platform::BluetoothAddress a = 0x0C1D2E3F4200 + static_cast<platform::BluetoothAddress>(i);
        phones.push_back(notedBtPhone(a, idOf("so0" + std::to_string(i)), i == 1 ? &hold : nullptr));
        entries.push_back(listEntry({"so0" + std::to_string(i), "Phone", {}, bluetoothText(a),
                                     "2026-0" + std::to_string(9 - i) + "-01 10:00:00"}));
    }
    auto lan = lanPhone();
    entries.push_back(listEntry({"so09", "LAN phone", {lan->address()}, ""}));
    ASSERT_TRUE(manager()->updateFarawayDevices(listReply(entries)));
    const auto held = device("so01");
    manager()->submitBtPreThreadPoolTask(held, DeviceWaitForPreConnectManager::kModeAutomatic);
    ASSERT_TRUE(hold.waitForWaiters(1));
    manager()->submitBtPreThreadPoolTask(device("so02"), DeviceWaitForPreConnectManager::kModeAutomatic);
    manager()->submitBtPreThreadPoolTask(device("so03"), DeviceWaitForPreConnectManager::kModeAutomatic);
    ASSERT_EQ(manager()->btPool().waitingIds().size(), 2u);

    std::thread signOut([&] { manager()->signOut(); });
    // The sign-out waits for the attempt under way; the phone then answers it.
    ASSERT_TRUE(waitUntil([&] {
        return manager()->getFarawayDevices().empty() && manager()->btPool().waitingIds().empty();
    })) << "the phones leave the map and their queued tasks are dropped";
    hold.open();
    signOut.join();
    EXPECT_FALSE(held->isConnected());
    EXPECT_FALSE(held->isEnabled());
    auto link = phones[0]->links().wait(0);
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->waitClosed()) << "the channel the attempt opened was closed";
    // Nothing opens later: the dropped tasks never reach their phones, a retired phone is not tried.
    EXPECT_FALSE(held->PreConnect(EConnectType::Bluetooth));
    EXPECT_TRUE(logged("preConnect[2] devid:" + idOf("so01") + " is disabled, not tried"));
    manager()->submitAllPreThreadPoolTasks();
    EXPECT_TRUE(waitUntil([&] { return manager()->btPool().running() == 0 && manager()->wlanPool().running() == 0; }));
    EXPECT_EQ(phones[1]->accepted(), 0);
    EXPECT_EQ(phones[2]->accepted(), 0);
    EXPECT_EQ(lan->accepted(), 0);
    EXPECT_EQ(seenOrder(), std::vector<std::string>{idOf("so01")});
}

TEST_F(PreConnectManager, ATaskWhosePhoneLeftTheListIsNotTried) {
    Gate hold;
    const platform::BluetoothAddress first = 0x0C1D2E3F4301, second = 0x0C1D2E3F4302;
    auto p1 = notedBtPhone(first, idOf("lf01"), &hold);
    auto p2 = notedBtPhone(second, idOf("lf02"));
    const json one = listEntry({"lf01", "One", {}, bluetoothText(first)});
    const json two = listEntry({"lf02", "Two", {}, bluetoothText(second)});
    ASSERT_TRUE(manager()->updateFarawayDevices(listReply({one, two})));
    manager()->submitBtPreThreadPoolTask(device("lf01"), DeviceWaitForPreConnectManager::kModeAutomatic);
    ASSERT_TRUE(hold.waitForWaiters(1));
    auto task = manager()->submitBtPreThreadPoolTask(device("lf02"), DeviceWaitForPreConnectManager::kModeAutomatic);
    ASSERT_TRUE(task.valid());
    // A list without the second phone while its task waits: the phone stays in the map, disabled.
    std::thread merge([&] { manager()->updateFarawayDevices(listReply({one})); });
    ASSERT_TRUE(waitUntil([&] { return !device("lf02")->isEnabled(); }));
    hold.open();
    merge.join();
    EXPECT_FALSE(task.get());
    EXPECT_TRUE(logged("devid:" + idOf("lf02") + " is no longer listed or enabled: its pre-connect is not tried"));
    EXPECT_EQ(p2->accepted(), 0);
    EXPECT_TRUE(device("lf01")->isBtConnected());
}

TEST_F(PreConnectManager, LanPhonesWaitInTheirOrderBehindTheFourWorkers) {
    Gate hold;
    std::vector<std::unique_ptr<fakephone::LanPhone>> phones;
    std::vector<json> entries;
    for (int i = 1; i <= 7; ++i) {
        phones.push_back(lanPhone(handshake(false, [&hold] { hold.pass(); })));
        entries.push_back(listEntry({"ln0" + std::to_string(i), "LAN", {phones.back()->address()}, "",
                                     "2026-01-0" + std::to_string(i) + " 10:00:00"}));
    }
    ASSERT_TRUE(manager()->updateFarawayDevices(listReply(entries)));
    manager()->submitAllPreThreadPoolTasks();
    ASSERT_TRUE(hold.waitForWaiters(4)) << "four attempts run at once";
    EXPECT_EQ(manager()->wlanPool().running(), 4u);
    // The four newest run; the rest wait newest first.
    EXPECT_EQ(manager()->wlanPool().waitingIds(), (std::vector<std::string>{idOf("ln03"), idOf("ln02"), idOf("ln01")}));
    auto picked = manager()->submitWlanPreThreadPoolTask(device("ln01"), DeviceWaitForPreConnectManager::kModeUserPick);
    EXPECT_EQ(manager()->wlanPool().waitingIds(), (std::vector<std::string>{idOf("ln01"), idOf("ln03"), idOf("ln02")}));
    hold.open();
    EXPECT_TRUE(picked.get());
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(phones.begin(), phones.end(), [](const auto& p) { return p->accepted() == 1; });
    }));
    ASSERT_TRUE(waitUntil([&] { return manager()->wlanPool().running() == 0; }));
    for (int i = 1; i <= 7; ++i) device("ln0" + std::to_string(i))->disconnectAll();
}

// A list of 2000 phones, all pointing at one listener: only a bounded number of LAN channels is
// open at once, with their threads and sockets; the phones beyond wait, and one gets its turn when
// a channel closes.
TEST_F(PreConnectManager, TwoThousandListedPhonesOpenABoundedNumberOfLanChannels) {
    auto lan = lanPhone();
    manager();
    const std::size_t threadsBefore = countOf("task");
    const std::size_t filesBefore = countOf("fd");
    std::vector<json> entries;
    for (int i = 0; i < 2000; ++i) entries.push_back(listEntry({numbered("%04d-many", i), "Phone", {lan->address()}, ""}));
    ASSERT_TRUE(manager()->updateFarawayDevices(listReply(entries)));
    manager()->submitAllPreThreadPoolTasks();
    const auto settled = [&] {
        return manager()->wlanPool().waitingIds().empty() && manager()->wlanPool().running() == 0;
    };
    ASSERT_TRUE(waitUntil(settled, 300s));
    const auto all = manager()->getFarawayDevices();
    ASSERT_EQ(all.size(), 2000u);
    EXPECT_EQ(lanConnected(all), 8);
    // Three threads and one socket (and the phone's end of it) per open channel, and a little more.
    EXPECT_LE(countOf("task"), threadsBefore + 8 * 3 + 4);
    EXPECT_LE(countOf("fd"), filesBefore + 8 * 2 + 4);

    // A channel that closes makes room: the next phone that waits opens its channel.
    std::string closed;
    for (const auto& d : all) {
        if (!d->isWlanConnected()) continue;
        closed = d->getDeviceId();
        d->disconnect(EConnectType::WLAN);
        break;
    }
    ASSERT_FALSE(closed.empty());
    ASSERT_TRUE(waitUntil([&] { return lanConnected(manager()->getFarawayDevices()) == 8; }, 30s));
    EXPECT_EQ(lan->accepted(), 9);
    for (const auto& d : manager()->getFarawayDevices()) d->disconnectAll();
}

// Phones whose listed addresses never answer: each has one bounded round per task however many
// addresses it lists, so a phone that answers, listed after them, is not held up for long.
TEST_F(PreConnectManager, PhonesThatNeverAnswerHoldTheWorkersOnlyABoundedTime) {
    SilentPhones silent = silentPhones(lanPort(), 8, 6, "s%03d-silent", "2026-06-01 10:00:00");
    std::vector<json> entries = silent.entries;
    auto lan = lanPhone();
    entries.push_back(listEntry({"rrrr-answers", "Answers", {lan->address()}, "", "2026-01-01 10:00:00"}));
    ASSERT_TRUE(manager()->updateFarawayDevices(listReply(entries)));
    const auto start = std::chrono::steady_clock::now();
    manager()->submitAllPreThreadPoolTasks();
    ASSERT_TRUE(waitUntil([&] { return device("rrrr-answers")->isWlanConnected(); }, 60s));
    const auto waited = std::chrono::steady_clock::now() - start;
    // Two rounds of four phones at one connect time-out (5 s) each, not 8 x 6 x 5 s / 4.
    EXPECT_LT(waited, 25s) << std::chrono::duration_cast<std::chrono::seconds>(waited).count() << " s";
    device("rrrr-answers")->disconnectAll();
}

// The service's stop while all four workers dial addresses that never answer: the dials end at
// once, so the stop does not wait for their time-outs.
TEST_F(PreConnectManager, AStopEndsTheDialsUnderWayAtOnce) {
    const SilentPhones silent = silentPhones(lanPort(), 6, 4, "t%03d-silent");
    ASSERT_TRUE(manager()->updateFarawayDevices(listReply(silent.entries)));
    manager()->submitAllPreThreadPoolTasks();
    ASSERT_TRUE(waitUntil([&] { return manager()->wlanPool().running() == 4; }, 30s));
    // The dials begin after this: a stop that waited for their time-outs would end a whole connect
    // time-out after it, at the soonest.
    const auto running = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(200ms);
    manager()->stop();
    const auto stopped = std::chrono::steady_clock::now() - running;
    EXPECT_LT(stopped, std::chrono::seconds(WlanFarawayDevice::kConnectSeconds))
        << std::chrono::duration_cast<std::chrono::milliseconds>(stopped).count() << " ms";
}

// A LAN channel that the phone closes is opened again after a pause (so "preconnect_connect" finds
// the phone connected); a phone that keeps closing is tried again only a few times, each after a
// longer pause, until a list names it again.
TEST_F(PreConnectManager, AChannelThePhoneClosedIsOpenedAgainAFewTimes) {
    auto lan = lanPhone();
    ASSERT_TRUE(manager()->updateFarawayDevices(listReply({listEntry({"cccc-closes", "Closes", {lan->address()}, ""})})));
    manager()->submitAllPreThreadPoolTasks();
    const auto phone = device("cccc-closes");
    ASSERT_TRUE(waitUntil([&] { return phone->isWlanConnected(); }));
    for (int time = 1; time <= 8; ++time) {
        auto link = lan->links().wait(static_cast<std::size_t>(time - 1));
        ASSERT_TRUE(link) << time;
        link->close();
        ASSERT_TRUE(waitUntil([&] { return !phone->isWlanConnected(); })) << time;
        // Time passes on the platform's clock; the channel opens again while tries are left. Each
        // second of it gets a moment of real time for a reopening to start (longer for the tries
        // that must reopen), and once the phone has taken the new connection the clock stands
        // still until the channel is open: a loaded machine may take a while, and a clock run
        // ahead meanwhile would end the try that is under way.
        const auto moment = time <= 3 ? 250ms : 20ms;
        for (int s = 0; s < 120 && !phone->isWlanConnected(); ++s) {
            const int before = lan->accepted();
            clock.advanceMs(1000);
            waitUntil([&] { return phone->isWlanConnected() || lan->accepted() > before; }, moment);
            if (lan->accepted() > before) waitUntil([&] { return phone->isWlanConnected(); }, 30s);
        }
        if (time <= 3) {
            EXPECT_TRUE(phone->isWlanConnected()) << "opened again after close " << time;
            EXPECT_EQ(lan->accepted(), time + 1);
        } else {
            EXPECT_FALSE(phone->isWlanConnected()) << "tried again too often: close " << time;
            break;
        }
    }
    EXPECT_EQ(lan->accepted(), 4);
    // A new list gives the phone its tries again.
    ASSERT_TRUE(manager()->updateFarawayDevices(listReply({listEntry({"cccc-closes", "Closes", {lan->address()}, ""})})));
    manager()->submitAllPreThreadPoolTasks();
    ASSERT_TRUE(waitUntil([&] { return phone->isWlanConnected(); }));
    phone->disconnectAll();
}

TEST_F(PreConnectManager, ABleSightingAddsOrMarksAPhoneButQueuesNothing) {
    manager()->addNearbyDevice("0a0b0c0d");
    EXPECT_FALSE(manager()->getDevice("0a0b0c0d")) << "not in the BLE registry: nothing happens";
    osko::bledevice seen;
    seen.id = "0a0b0c0d";
    ASSERT_TRUE(BleDevicesManagerV2::getInstance()->addDevice("0a0b0c0d", BleDeviceV2(seen, "BT")));
    manager()->addNearbyDevice("0a0b0c0d");
    const auto nearby = manager()->getDevice("0a0b0c0d");
    ASSERT_TRUE(nearby);
    EXPECT_TRUE(nearby->isNearbyValid());
    EXPECT_FALSE(nearby->isFaraway());
    EXPECT_TRUE(manager()->getFarawayDevices().empty());
    manager()->submitAllPreThreadPoolTasks();
    EXPECT_TRUE(manager()->btPool().waitingIds().empty());
    EXPECT_FALSE(manager()->submitBtPreThreadPoolTask(nearby, 0).valid()) << "no channel: nothing queued";

    // A list that names it gives it channels and the faraway mark; the sighting stays.
    ASSERT_TRUE(manager()->updateFarawayDevices(
        listReply({listEntry({std::string("\x0a\x0b\x0c\x0d", 4), "Seen", {}, "0C:1D:2E:3F:40:51"})})));
    EXPECT_EQ(manager()->getDevice("0a0b0c0d"), nearby);
    EXPECT_TRUE(nearby->isFaraway());
    EXPECT_TRUE(nearby->getBtDevice());
    EXPECT_EQ(nearby->toDeviceListJson()["discoveryType"], "nearby|faraway");
    // A sighting of a known nearby phone changes nothing.
    manager()->addNearbyDevice("0a0b0c0d");
    EXPECT_EQ(manager()->getDevice("0a0b0c0d"), nearby);
}

TEST_F(PreConnectManager, MergesTakeTurnsAndReadersNeverSeeAHalfCopiedRecord) {
    // Two lists that differ in name and model together; a reader that saw one list's name with
    // the other's model would have read a record while it was copied.
    const auto list = [](const std::string& name, const std::string& model) {
        std::vector<json> entries;
        for (int i = 0; i < 20; ++i) {
            entries.push_back(listEntry({"rd" + std::to_string(10 + i), name, {"10.1.0." + std::to_string(i + 1)},
                                         "", "2026-01-01 10:00:00", 1, model}));
        }
        return listReply(entries);
    };
    const json a = list("Name A", "Model A");
    const json b = list("Name B", "Model B");
    ASSERT_TRUE(manager()->updateFarawayDevices(a));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 60; ++i) manager()->updateFarawayDevices((i + t) % 2 ? a : b);
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            while (!done) {
                for (const auto& d : manager()->getSortedFarawayDevices()) {
                    const json e = d->toDeviceListJson();
                    if ((e["deviceName"] == "Name A") != (e["model"] == "Model A")) ++torn;
                }
                (void)ReportDevicesV2::buildList();
            }
        });
    }
    threads[0].join();
    threads[1].join();
    done = true;
    threads[2].join();
    threads[3].join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(manager()->getFarawayDeviceCount(), 20);
}

TEST_F(PreConnectManager, AUserPickWaitsForTheLanAndLetsTheBluetoothAttemptGoOn) {
    // The LAN phone answers only once the Bluetooth request arrived, which then waits at the gate.
    Gate btRequested;
    Gate btAnswer;
    std::mutex m;
    json btRequest;
    const platform::BluetoothAddress a = 0x0C1D2E3F4401;
    auto bt = btPhone(a, [&](PhoneLink& link) {
        const auto request = link.readJson(true);
        if (!request) return;
        {
            std::lock_guard lock(m);
            btRequest = *request;
        }
        btRequested.open();
        btAnswer.pass();
        link.writeJson(btReply(1, kPcOpenId));
    });
    auto lan = lanPhone(handshake(false, [&] { btRequested.pass(); }));
    ASSERT_TRUE(manager()->updateFarawayDevices(listReply({listEntry({"up01", "Both", {lan->address()}, bluetoothText(a)})})));
    const auto phone = device("up01");
    EXPECT_TRUE(StrategyDevicePreconnect::addUserPickPreconnectDeviceId(idOf("up01")));
    EXPECT_TRUE(phone->isWlanConnected());
    EXPECT_FALSE(phone->isBtConnected()) << "the Bluetooth attempt was not waited for";
    EXPECT_EQ(manager()->btPool().running(), 1u);
    {
        std::lock_guard lock(m);
        EXPECT_EQ(btRequest["param"]["isConnectNow"], true) << "the phone is told the user picked it";
    }
    EXPECT_FALSE(phone->getBtDevice()->isConnectNow()) << "the mark lasts for the call only";
    EXPECT_TRUE(logged("user pick deviceId: " + idOf("up01") + " preconnect success"));
    btAnswer.open();
    ASSERT_TRUE(waitUntil([&] { return manager()->btPool().running() == 0; }));
    phone->disconnectAll();
}

TEST_F(PreConnectManager, AUserPickOfAPhoneWithoutLanAddressWaitsForBluetooth) {
    const platform::BluetoothAddress a = 0x0C1D2E3F4402;
    auto bt = btPhone(a);
    ASSERT_TRUE(manager()->updateFarawayDevices(listReply({listEntry({"up02", "BT only", {}, bluetoothText(a)})})));
    EXPECT_FALSE(StrategyDevicePreconnect::addUserPickPreconnectDeviceId("0badf00d"));
    EXPECT_TRUE(StrategyDevicePreconnect::addUserPickPreconnectDeviceId(idOf("up02")));
    EXPECT_TRUE(device("up02")->isBtConnected());
    EXPECT_FALSE(logged("submit WlanPreThreadPoolTask devid:" + idOf("up02")));

    // Pushed while only Bluetooth is open: true at once, nothing queued.
    EXPECT_TRUE(StrategyDevicePreconnect::preconnectDeviceByDeviceId(idOf("up02")));
    EXPECT_TRUE(logged("This device is already preconnect success"));
    EXPECT_EQ(bt->accepted(), 1);
    device("up02")->disconnectAll();
}

TEST_F(PreConnectManager, PushedPreConnectsOfOnePhoneEachGetTheirOwnOutcome) {
    auto lan = lanPhone();
    ASSERT_TRUE(manager()->updateFarawayDevices(listReply({listEntry({"up03", "LAN", {lan->address()}, ""})})));
    auto first = std::async(std::launch::async, [] { return StrategyDevicePreconnect::preconnectDeviceByDeviceId(idOf("up03")); });
    auto second = std::async(std::launch::async, [] { return StrategyDevicePreconnect::preconnectDeviceByDeviceId(idOf("up03")); });
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(PreconnectResultMap::getInstance().size(), 0u) << "every call took its own slot back";
    EXPECT_FALSE(StrategyDevicePreconnect::preconnectDeviceByDeviceId("0badf00d"));
    device("up03")->disconnectAll();

    // Another poster's outcome reaches every waiting slot of the phone; other texts do not end a wait.
    auto slot = std::make_shared<PreconnectResultSlot>("0a0b0c0d");
    PreconnectResultMap::getInstance().setSlot(slot);
    PreconnectResultMap::getInstance().postResult("0a0b0c0d", "later");
    EXPECT_TRUE(slot->isDone());
    EXPECT_FALSE(slot->wait(50ms).has_value());
    PreconnectResultMap::getInstance().postResult("0a0b0c0d", "failed");
    EXPECT_EQ(slot->wait(50ms), std::optional<bool>(false));
    PreconnectResultMap::getInstance().takeSlot(slot);
    EXPECT_EQ(PreconnectResultMap::getInstance().size(), 0u);
}

TEST_F(PreConnectManager, ClosingAConnectedChannelAsksForTheListPush) {
    auto lan = lanPhone();
    ASSERT_TRUE(manager()->updateFarawayDevices(listReply({listEntry({"cl01", "Phone", {lan->address()}, ""})})));
    const auto phone = device("cl01");
    std::atomic<int> pushes{0};
    PreConnectDirectory::getInstance().install(
        [](const std::string& id) { return DeviceWaitForPreConnectManager::getInstance()->getDevice(id); },
        [&pushes] { ++pushes; });
    ASSERT_TRUE(phone->PreConnect(EConnectType::WLAN));
    ASSERT_EQ(pushes.load(), 1) << "a channel that opened is pushed";
    const struct Case {
        const char* what;
        std::function<void()> close;
    } cases[] = {
        {"the channel", [&] { phone->disconnect(EConnectType::WLAN); }},
        {"every channel", [&] { phone->disconnectAll(); }},
        {"Wi-Fi closed", [&] { EXPECT_TRUE(PreConnectEventSubscriber().eventNotify("WifiCloseEvent")); }},
        {"retired", [&] { phone->retire(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        phone->setEnabled(true);
        if (!phone->isWlanConnected()) {
            ASSERT_TRUE(phone->PreConnect(EConnectType::WLAN));
        }
        const int before = pushes.load();
        c.close();
        EXPECT_FALSE(phone->isWlanConnected());
        EXPECT_EQ(pushes.load(), before + 1);
        // Closing what is not open changes nothing.
        phone->disconnect(EConnectType::WLAN);
        EXPECT_EQ(pushes.load(), before + 1);
    }
}

namespace {

// Every LAN place taken: eight listed phones of the one LAN phone, connected. Their entries, for
// the later lists that keep them.
std::vector<json> eightConnectedLanPhones(PreConnectManager& t, fakephone::LanPhone& lan) {
    std::vector<json> entries;
    for (int i = 0; i < DeviceWaitForPreConnectManager::kMaxWlanConnections; ++i) {
        entries.push_back(listEntry({numbered("%02d-open", i), "Open", {lan.address()}, "", "2026-12-01 10:00:00"}));
    }
    EXPECT_TRUE(t.manager()->updateFarawayDevices(listReply(entries)));
    t.manager()->submitAllPreThreadPoolTasks();
    EXPECT_TRUE(waitUntil([&] { return lanConnected(t.manager()->getFarawayDevices()) == 8; }, 30s));
    return entries;
}

// Every LAN place taken (eightConnectedLanPhones), then two more phones of the LAN phone listed
// one after the other, each finding every place taken: "aaaa-first" waits first, then `second`.
// The entries of the list, the two last.
std::vector<json> eightConnectedAndTwoWaiting(PreConnectManager& t, fakephone::LanPhone& lan, const std::string& second) {
    std::vector<json> entries = eightConnectedLanPhones(t, lan);
    for (const std::string& businessId : {std::string("aaaa-first"), second}) {
        entries.push_back(listEntry({businessId, "Waits", {lan.address()}, "", "2026-11-01 10:00:00"}));
        EXPECT_TRUE(t.manager()->updateFarawayDevices(listReply(entries)));
        t.manager()->submitAllPreThreadPoolTasks();
        EXPECT_TRUE(waitUntil([&] { return t.logged("devid:" + idOf(businessId) + " waits"); })) << businessId;
        EXPECT_TRUE(waitUntil([&] {
            return t.manager()->wlanPool().waitingIds().empty() && t.manager()->wlanPool().running() == 0;
        }));
    }
    return entries;
}

void closeOneOf(const std::vector<DeviceWaitForPreConnectManager::Device>& devices) {
    for (const auto& d : devices) {
        if (!d->isWlanConnected()) continue;
        d->disconnect(EConnectType::WLAN);
        return;
    }
}

}  // namespace

// A freed place goes along the line of waiting phones until one takes it: the first one no
// longer needs a place (its LAN address left the list), so the next one gets it.
TEST_F(PreConnectManager, AFreedLanPlaceGoesToTheNextWaitingPhoneWhenTheFirstNeedsNone) {
    auto lan = lanPhone();
    std::vector<json> entries = eightConnectedAndTwoWaiting(*this, *lan, "bbbb-second");
    ASSERT_FALSE(HasFailure());
    entries[8] = listEntry({"aaaa-first", "Waits", {}, "", "2026-11-01 10:00:00"});
    ASSERT_TRUE(manager()->updateFarawayDevices(listReply(entries)));

    closeOneOf(manager()->getFarawayDevices());
    EXPECT_TRUE(waitUntil([&] { return device("bbbb-second")->isWlanConnected(); }, 20s));
    EXPECT_FALSE(device("aaaa-first")->isWlanConnected());
    EXPECT_EQ(lanConnected(manager()->getFarawayDevices()), 8);
    for (const auto& d : manager()->getFarawayDevices()) d->disconnectAll();
}

// The user's pick goes ahead of the phones that waited before it on their own.
TEST_F(PreConnectManager, AUserPickWaitingForALanPlaceGetsTheNextOne) {
    auto lan = lanPhone();
    eightConnectedAndTwoWaiting(*this, *lan, "pppp-picked");
    ASSERT_FALSE(HasFailure());
    // Every place is still taken: the pick waits, now first in the line.
    EXPECT_FALSE(manager()->submitWlanPreThreadPoolTask(device("pppp-picked"), DeviceWaitForPreConnectManager::kModeUserPick).get());

    closeOneOf(manager()->getFarawayDevices());
    EXPECT_TRUE(waitUntil([&] { return device("pppp-picked")->isWlanConnected(); }, 20s));
    EXPECT_FALSE(device("aaaa-first")->isWlanConnected());
    // The next place goes to the phone that waited on its own.
    closeOneOf(manager()->getFarawayDevices());
    EXPECT_TRUE(waitUntil([&] { return device("aaaa-first")->isWlanConnected(); }, 20s));
    for (const auto& d : manager()->getFarawayDevices()) d->disconnectAll();
}

namespace {

// A phone whose attempts end in an exception, as no channel here does.
struct BreakingPhone final : DeviceWaitForPreConnect {
    using DeviceWaitForPreConnect::DeviceWaitForPreConnect;
    std::atomic<int> attempts{0};
    bool PreConnect(EConnectType) override {
        ++attempts;
        throw std::runtime_error("the attempt broke");
    }
};

}  // namespace

// An attempt that ends in an exception gives its LAN place back: the eight places stay usable.
TEST_F(PreConnectManager, AnAttemptEndingInAnExceptionGivesItsLanPlaceBack) {
    auto lan = lanPhone();
    const json breaking = listEntry({"xxxx-breaks", "Breaks", {lan->address()}, "", "2026-12-31 10:00:00"});
    const auto record = FarawayDeviceBase::readRecord(breaking);
    ASSERT_TRUE(record);
    const auto phone = std::make_shared<BreakingPhone>(idOf("xxxx-breaks"), *record);
    ASSERT_TRUE(manager()->insertDevice(idOf("xxxx-breaks"), phone));
    std::vector<json> entries{breaking};
    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(manager()->updateFarawayDevices(listReply(entries)));
        manager()->submitAllPreThreadPoolTasks();
        ASSERT_TRUE(waitUntil([&] { return phone->attempts.load() == round; })) << round;
    }
    ASSERT_TRUE(waitUntil([&] { return manager()->wlanPool().running() == 0; }));
    for (int i = 0; i < DeviceWaitForPreConnectManager::kMaxWlanConnections; ++i) {
        entries.push_back(listEntry({numbered("%02d-open", i), "Open", {lan->address()}, "", "2026-12-01 10:00:00"}));
    }
    ASSERT_TRUE(manager()->updateFarawayDevices(listReply(entries)));
    manager()->submitAllPreThreadPoolTasks();
    EXPECT_TRUE(waitUntil([&] { return lanConnected(manager()->getFarawayDevices()) == 8; }, 30s))
        << lanConnected(manager()->getFarawayDevices());
    for (const auto& d : manager()->getFarawayDevices()) d->disconnectAll();
}
