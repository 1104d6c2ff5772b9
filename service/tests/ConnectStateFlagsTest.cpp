#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ConnectStateFlags.h"

// The flags are one process-wide record: a flow polling on its own thread sees what a command
// set on another, and a fresh process starts with nothing cancelled and Bluetooth usable.
TEST(ConnectStateFlags, OneRecordForEveryThreadStartingWithNothingCancelled) {
    auto& f = ConnectStateFlags::getInstance();
    EXPECT_FALSE(f.getCancelConnect());
    EXPECT_TRUE(f.isBluetoothAvailable());
    EXPECT_FALSE(f.getPrimaryCancel());

    // Flows on other threads wait until they see the cancel.
    std::atomic<int> sawCancel{0};
    std::vector<std::thread> flows;
    for (int i = 0; i < 4; ++i) {
        flows.emplace_back([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!ConnectStateFlags::getInstance().getCancelConnect() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            if (ConnectStateFlags::getInstance().getCancelConnect()) ++sawCancel;
        });
    }
    f.setCancelConnect(true);
    for (auto& t : flows) t.join();
    EXPECT_EQ(sawCancel.load(), 4);
    // The other flags are untouched by it.
    EXPECT_TRUE(f.isBluetoothAvailable());
    EXPECT_FALSE(f.getPrimaryCancel());
}

// The service's stop cancels the attempts under way (their listeners wake) and every one that
// starts until the next run, since an attempt's start forgets only the cancels made before it.
TEST(ConnectStateFlags, TheServicesStopCancelsEveryAttemptUntilTheNextRun) {
    auto& f = ConnectStateFlags::getInstance();
    f.setCancelConnect(false);
    f.setPrimaryCancel(false);
    std::atomic<int> woken{0};
    {
        const CancelListenerScope listening([&] { ++woken; });
        f.setServiceStopping(true);
        EXPECT_EQ(woken.load(), 1);
    }
    EXPECT_TRUE(f.serviceStopping());
    EXPECT_TRUE(f.getCancelConnect());
    EXPECT_TRUE(f.getPrimaryCancel());
    f.setCancelConnect(false);
    f.setPrimaryCancel(false);
    EXPECT_TRUE(f.getCancelConnect());
    EXPECT_TRUE(f.getPrimaryCancel());

    f.setServiceStopping(false);
    EXPECT_FALSE(f.getCancelConnect());
    EXPECT_FALSE(f.getPrimaryCancel());
    EXPECT_EQ(woken.load(), 1);
}
