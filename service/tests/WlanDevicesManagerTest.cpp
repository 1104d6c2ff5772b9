/*
 * Checks the store of phones found on the local network: lookup by id and address, add against
 * overwrite, ordering, expiry and use from several threads. Records are stamped with the
 * platform's steady clock when stored, and eraseTimeOut drops those whose stamp has become too
 * old. The tests move a manual clock, so the expiry limit can be hit to the millisecond without
 * waiting. Callers receive copies, which is what lets readers run beside threads that store and
 * clear.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TestPlatform.h"
#include "WlanDevicesManager.h"

using platform::testing::ManualClock;
using platform::testing::TestPlatform;

namespace {

// The name is derived from the id, so that a copy mixing two records can be recognised. Phones
// share one address unless a test gives its own.
osko::wlandevice phone(const std::string& id, const std::string& ip = "10.0.0.20") {
    osko::wlandevice d;
    d.deviceId = id;
    d.deviceName = "name-" + id;
    d.ips = {ip};
    return d;
}

struct StoreTest : ::testing::Test {
    // Comes before tp, which is given this clock while it is being built and must not outlive it.
    ManualClock clock;
    TestPlatform tp{[this](platform::PlatformHost& h) { h.useClock(clock); }};
    WlanDevicesManager store;
};

TEST_F(StoreTest, NewRecordDefaults) {
    const osko::wlandevice d;
    EXPECT_TRUE(d.isDeviceNameFull);
    EXPECT_TRUE(d.isAccountFull);
    EXPECT_FALSE(d.isOpenIdSame);
    EXPECT_EQ(d.lastSeen, 0u);
    EXPECT_EQ(d.deviceType, "phone");
}

TEST_F(StoreTest, ForgetsADeviceExactly31000MsAfterItsLastAdvert) {
    EXPECT_FALSE(store.eraseTimeOut());  // empty store
    store.storeDevice(phone("aaaaaaaa"));
    clock.advanceMs(10000);
    store.storeDevice(phone("bbbbbbbb"));

    // Brings aaaaaaaa to an age of 30999 ms, one short of the limit, and bbbbbbbb to 20999 ms.
    clock.advanceMs(30999 - 10000);
    EXPECT_FALSE(store.eraseTimeOut());
    EXPECT_EQ(store.size(), 2u);

    clock.advanceMs(1);  // aaaaaaaa: 31000 ms, bbbbbbbb: 21000 ms
    EXPECT_TRUE(store.eraseTimeOut());
    osko::wlandevice out;
    EXPECT_FALSE(store.getDevice("aaaaaaaa", out));
    EXPECT_TRUE(store.getDevice("bbbbbbbb", out));
    EXPECT_TRUE(tp.debugOutput().contains("erase ssdpdevice: name-aaaaaaaa, aaaaaaaa"));

    // A new advert restarts the count.
    clock.advanceMs(20999);
    // The old stamp is 41999 ms old by now, but the record is still there because no expiry ran in
    // between. Storing it again sets the age to 0, so at 30999 ms it is kept.
    store.storeDevice(phone("bbbbbbbb"));
    clock.advanceMs(30999);
    EXPECT_FALSE(store.eraseTimeOut());
}

TEST_F(StoreTest, ADeviceStampedLaterThanTheExpiryClockIsKept) {
    // The expiry loop may read the clock just before an advert is stored with a later time.
    osko::SSDPSafemap map;
    osko::wlandevice d = phone("aaaaaaaa");
    // Stored at 5000 and checked at 4000. In unsigned arithmetic 4000 - 5000 wraps to a huge age,
    // so the comparison has to allow for a stamp in the future.
    map.store(d, 5000);
    EXPECT_FALSE(map.eraseTimeOut(4000));
    EXPECT_EQ(map.size(), 1u);
}

TEST_F(StoreTest, ListsCopiesInDeviceIdOrder) {
    store.storeDevice(phone("ffff0000"));
    store.storeDevice(phone("0000ffff"));
    store.storeDevice(phone("Aaaaaaaa"));  // byte order: digits, upper case, lower case
    auto all = store.getAllDevices();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].deviceId, "0000ffff");
    EXPECT_EQ(all[1].deviceId, "Aaaaaaaa");
    EXPECT_EQ(all[2].deviceId, "ffff0000");
    // phone() leaves lastSeen at 0; the store itself sets it.
    EXPECT_EQ(all[0].lastSeen, static_cast<std::uint64_t>(clock.steadyNowMs()));

    // Changes the returned copy, and the lookup below shows that the stored record keeps its name.
    all[0].deviceName = "changed";
    osko::wlandevice out;
    ASSERT_TRUE(store.getDevice("0000ffff", out));
    EXPECT_EQ(out.deviceName, "name-0000ffff");
}

TEST_F(StoreTest, AddKeepsTheStoredRecordAndStoreOverwritesIt) {
    EXPECT_TRUE(store.addDevice("aaaaaaaa", phone("aaaaaaaa", "10.0.0.5")));
    osko::wlandevice other = phone("aaaaaaaa", "10.0.0.6");
    EXPECT_FALSE(store.addDevice("aaaaaaaa", other));
    osko::wlandevice out;
    ASSERT_TRUE(store.getDevice("aaaaaaaa", out));
    EXPECT_EQ(out.ips, std::vector<std::string>{"10.0.0.5"});

    clock.advanceMs(700);
    // False means here that the id was already known, not that nothing was stored: the new address
    // and a new time stamp are both in place afterwards.
    EXPECT_FALSE(store.storeDevice(other));
    ASSERT_TRUE(store.getDevice("aaaaaaaa", out));
    EXPECT_EQ(out.ips, std::vector<std::string>{"10.0.0.6"});
    EXPECT_EQ(out.lastSeen, static_cast<std::uint64_t>(clock.steadyNowMs()));
}

TEST_F(StoreTest, LooksDevicesUpByIdAndByAddress) {
    store.storeDevice(phone("aaaaaaaa", "10.0.0.5"));
    store.storeDevice(phone("bbbbbbbb", "10.0.0.6"));
    osko::wlandevice out;
    ASSERT_TRUE(store.getDeviceByIp("10.0.0.6", out));
    EXPECT_EQ(out.deviceId, "bbbbbbbb");
    EXPECT_FALSE(store.getDeviceByIp("10.0.0.7", out));
    // An empty address finds nothing, although the store holds two devices.
    EXPECT_FALSE(store.getDeviceByIp("", out));
    EXPECT_FALSE(store.getDevice("cccccccc", out));
    EXPECT_EQ(out.deviceId, "bbbbbbbb");  // untouched by the failed look-ups
}

TEST_F(StoreTest, ClearEmptiesTheStore) {
    store.storeDevice(phone("aaaaaaaa"));
    store.storeDevice(phone("bbbbbbbb"));
    store.clearDevices();
    EXPECT_TRUE(store.getAllDevices().empty());
    osko::wlandevice out;
    EXPECT_FALSE(store.getDevice("aaaaaaaa", out));
    EXPECT_FALSE(store.getDevice("bbbbbbbb", out));
}

// Readers copy records while other threads store, expire and clear: every copy is whole (the
// sanitizer flavours check that nothing freed or half-written is read).
TEST_F(StoreTest, ClearWhileOthersRead) {
    std::atomic<bool> stop{false};
    std::atomic<int> tornCopies{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop) {
                for (const auto& d : store.getAllDevices()) {
                    // Each record stored below has a name made from its id and exactly one
                    // address, so a copy that breaks either rule was taken from a half-changed
                    // record.
                    if (d.deviceName != "name-" + d.deviceId || d.ips.size() != 1) ++tornCopies;
                }
                osko::wlandevice out;
                if (store.getDevice("00000001", out) && out.deviceName != "name-00000001") ++tornCopies;
                // All eight phones share this address, so any of them may be returned; the name is
                // therefore compared with the id of the same copy.
                if (store.getDeviceByIp("10.0.0.20", out) && out.deviceName != "name-" + out.deviceId) ++tornCopies;
            }
        });
    }
    std::thread expiry([&] {
        while (!stop) store.eraseTimeOut();
    });
    for (int round = 0; round < 300; ++round) {
        for (int i = 0; i < 8; ++i) store.storeDevice(phone("0000000" + std::to_string(i)));
        // Every third round makes all stored records old enough to expire, so that the expiry
        // thread removes entries while the main thread clears them and the readers copy.
        if (round % 3 == 0) clock.advanceMs(31000);
        store.clearDevices();
    }
    // Set after the last clear. The remaining threads read or erase but do not store, so the store
    // must still be empty once they are joined.
    stop = true;
    for (auto& t : readers) t.join();
    expiry.join();
    EXPECT_EQ(tornCopies.load(), 0);
    EXPECT_TRUE(store.getAllDevices().empty());
}

}  // namespace
