#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ConnectStateFlags.h"

TEST(ConnectStateFlags, FreshValuesAndOneInstanceAcrossThreads) {
    std::vector<ConnectStateFlags*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &ConnectStateFlags::getInstance(); });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen.front());

    auto& f = ConnectStateFlags::getInstance();
    EXPECT_FALSE(f.getCancelConnect());
    EXPECT_TRUE(f.isBluetoothAvailable());
    EXPECT_FALSE(f.getPrimaryCancel());
    f.setCancelConnect(true);
    f.setBluetoothAvailable(false);
    f.setPrimaryCancel(true);
    EXPECT_TRUE(f.getCancelConnect());
    EXPECT_FALSE(f.isBluetoothAvailable());
    EXPECT_TRUE(f.getPrimaryCancel());
}
