/*
 * Checks how Step turns a step record and a result word into one link of a log chain:
 * getNextStepCode gives the separator and code, getConnectResult the colon and number, and the
 * tests join the two. Each test builds its own Step, from the built-in tables or from two JSON
 * texts, and hands that object's own records back to it. Errors in loading or rendering show up in
 * the fixture's captured debug output.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Step.h"
#include "TestPlatform.h"

namespace {
struct StepTables : ::testing::Test {
    platform::testing::TestPlatform tp;
};
}  // namespace

TEST_F(StepTables, BuiltInTablesRenderCodesAndResults) {
    const Step s;
    ASSERT_TRUE(s.isLoaded());
    struct Case {
        // Refers to a record inside the Step above, so that object has to outlive the table.
        const StepRecord& record;
        std::string word, expected;
    } cases[] = {
        {s.WLAN_FIND_DEVICES, "OK", "_WF:0"},
        {s.BLE_GET_CHARACTERISTICS, "CONFIGURATIONDESCRIPTOR_ERROR", "_GC:-2"},
        {s.BT_CREATE_WIFIP2P, "OPEN_AP", "_BCW:-21"},
        {s.BLE_FIND_DEVICES, "BLE_ERROR", "_NF:-91"},
        {s.PRIMARY_GET_CONNECT_STATE, "P2PBUSY", "_PCS:-2"},
        {s.BT_PARSER_RESPONSE, "P2PFAILED", "_BPR:-4"},
        {s.WLAN_RECV_RESPONSE, "BUSY", "_WO:-2"},
        {s.WLAN_RECV_RESPONSE_PRECONNECT, "FAILED", "_WRR:-1"},
        {s.BLE_CREATE_AP, "BUSY", "_AP"},  // a word the step does not list renders nothing
    };
    for (const auto& c : cases) {
        // For the first row "_WF" and ":0" join to "_WF:0"; for the last the result part is empty
        // and "_AP" stands alone.
        EXPECT_EQ(s.getNextStepCode(c.record) + s.getConnectResult(c.record, c.word), c.expected) << c.expected;
    }
    EXPECT_EQ(s.getStepCode(s.BT_CONNECT_BLUETOOTH_ADDRESS), "BCB");
    EXPECT_EQ(s.getStepCode(s.BT_SEND_DEVICE_INFO) + s.getConnectResult(s.BT_SEND_DEVICE_INFO, "FAILED"), "BSD:-1");

    // The LAN connection to a phone that accepts.
    std::string chain;
    // The order of this list is the order of the links in the expected chain.
    for (const StepRecord* r : {&s.WLAN_GET_CONNECT_STATE, &s.WLAN_FIND_DEVICES, &s.WLAN_CONNECT_SERVER, &s.WLAN_RECV_RESPONSE}) {
        chain += s.getNextStepCode(*r) + s.getConnectResult(*r, "OK");
    }
    EXPECT_EQ(chain, "_WI:0_WF:0_TF:0_WO:0");
}

TEST_F(StepTables, SpareRecordsRenderALoneSeparator) {
    const Step s;
    EXPECT_EQ(s.getStepCode(s.SPARE_1), "");
    // The separator is added even to an empty code, which leaves "_" by itself.
    EXPECT_EQ(s.getNextStepCode(s.SPARE_1), "_");
    EXPECT_EQ(s.getConnectResult(s.SPARE_1, "OK"), "");
    EXPECT_TRUE(tp.debugOutput().contains("json::exception"));
}

TEST_F(StepTables, DamagedTablesRenderNothing) {
    // Each row damages one of the two tables and keeps the other built in, so a single bad table
    // is enough to leave the Step not loaded.
    struct Case {
        std::string gatt, pre, logged;
    } cases[] = {
        {"{not json", Step::preconnectStepTable(), "json::parse_error"},
        {Step::gattStepTable(), "{}", "json::exception"},  // a step name missing
        {R"({"BLE_GET_CONNECT_STATE": {"code": 5}})", Step::preconnectStepTable(), "json::exception"},
    };
    for (const auto& c : cases) {
        const Step s(c.gatt, c.pre);
        EXPECT_FALSE(s.isLoaded());
        EXPECT_EQ(s.getStepCode(s.BLE_GET_CONNECT_STATE), "");
        EXPECT_EQ(s.getNextStepCode(s.WLAN_FIND_DEVICES), "");
        EXPECT_EQ(s.getConnectResult(s.WLAN_FIND_DEVICES, "OK"), "");
        EXPECT_TRUE(tp.debugOutput().contains(c.logged)) << c.logged;
        EXPECT_TRUE(tp.debugOutput().contains("stepsConfig.json file content parser failed! Init step failed ..."));
    }
}

TEST_F(StepTables, ManyThreadsRenderFromOneTable) {
    const Step s;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // Mismatches are counted in an atomic and checked once after the joins, over 8
                // threads times 200 renderings.
                if (s.getNextStepCode(s.WLAN_CONNECT_SERVER) + s.getConnectResult(s.WLAN_CONNECT_SERVER, "FAILED") != "_TF:-1") ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}
