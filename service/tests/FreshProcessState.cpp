// Every test of the program starts with the process-wide state a freshly started service has, as
// if it ran in a process of its own: the programs run whole, their tests in any order (CI runs
// them shuffled), so no test may depend on what an earlier one left behind. What a test's own
// fixture starts and stops (watchers, servers, Workers) it takes down itself; this resets the
// process-wide records that outlive every object of a test.
#include <gtest/gtest.h>

#include "ConnectStateFlags.h"
#include "DeviceHandler/BleDevicesManager.h"
#include "DeviceHandler/BleDevicesManagerV2.h"
#include "EventManager.h"
#include "Sqlite3/DatabaseContent.h"
#include "WlanDevicesManager.h"
#include "Utils/TestHooks.h"
#include "Utils/Utils.h"
#include "Utils/WlanConsole.h"

namespace {

class FreshProcessState final : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        // Nothing cancelled, and Bluetooth usable until a stop says otherwise (a Worker's stop
        // clears it, as the service's end does).
        auto& flags = ConnectStateFlags::getInstance();
        flags.setCancelConnect(false);
        flags.setPrimaryCancel(false);
        flags.setServiceStopping(false);
        flags.setBluetoothAvailable(true);
        // The logs are set up again by their first line, under this test's platform; the tests
        // count the lines their code writes, so every line is written (the log writer's own tests
        // hold repeats back, as the service does).
        osko::testhooks::resetLogs();
        osko::testhooks::holdLogRepeats(false);
        osko::Utils::resetWindowsBuildCacheForTest();
        osko::testhooks::resetSystemAccountCache();
        osko::testhooks::resetWlanConsole();
        // The account data is read again from this test's database on its first use; the
        // process-wide phone stores and named-event registrations start empty.
        DatabaseContent::releaseInstance();
        BleDevicesManagerV2::getInstance()->clearForTest();
        BleDevicesManager::getInstance()->clearAllDevices();
        WlanDevicesManager::getInstance()->clearDevices();
        EventManager::getInstance().clearForTest();
    }
};

[[maybe_unused]] const bool kRegistered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshProcessState);
    return true;
}();

}  // namespace
