#pragma once

#include <nlohmann/json.hpp>
#include <string>

// One connection step: its short code and the result codes of its outcomes.
struct StepRecord {
    std::string code;
    std::string descriptor;
    std::string name;
    nlohmann::json result;  // result word -> [result code, message, ...]; null in a spare record
};

// The steps a connection flow can report, built from the two built-in step tables. A flow renders
// its "connection_steps" text from them: "_" + code, then ":" + result code, for every step it
// reaches. Read-only once built, so any number of threads may render from one table at once.
class Step {
public:
    Step();

    // Builds the records from the given table texts; for tests of damaged tables.
    Step(const std::string& gattTable, const std::string& preconnectTable);

    bool isLoaded() const { return loaded_; }

    // The record's code; empty when not loaded.
    std::string getStepCode(const StepRecord& record) const;
    // "_" + the record's code; empty when not loaded.
    std::string getNextStepCode(const StepRecord& record) const;
    // ":" + the result code of the word; empty when not loaded or the word is not listed.
    std::string getConnectResult(const StepRecord& record, const std::string& word) const;

    // The records of the built-in tables, built once for the process: what flows that never change
    // their table share (building one means parsing both tables).
    static const Step& builtIn();

    // The built-in tables.
    static const std::string& gattStepTable();
    static const std::string& preconnectStepTable();

    // GATT table: the BLE connection and the LAN connection to a phone.
    StepRecord BLE_GET_CONNECT_STATE;
    StepRecord BLE_FIND_DEVICES;
    StepRecord BLE_CONNECT_BLUETOOTH_ADDRESS;
    StepRecord BLE_GET_GATTSERVICE;
    StepRecord BLE_GET_CHARACTERISTICS;
    StepRecord BLE_GET_WIFI_DIRECTMAC;
    StepRecord BLE_CREATE_AP;
    StepRecord BLE_SEND_AP_INFO;
    StepRecord SPARE_1;  // no table fills it; the BLE flow's Wi-Fi Direct step uses it
    StepRecord SPARE_2;  // no table fills it
    StepRecord BLE_RECV_RESPONSE;
    StepRecord BLE_RECV_PHONE_IP;
    StepRecord WLAN_GET_CONNECT_STATE;
    StepRecord WLAN_FIND_DEVICES;
    StepRecord WLAN_CONNECT_SERVER;
    StepRecord WLAN_RECV_RESPONSE;  // "WO"
    // Pre-connect table: pre-connection and formal connection of remembered phones.
    StepRecord BT_CONNECT_BLUETOOTH_ADDRESS;
    StepRecord BT_SEND_DEVICE_INFO;
    StepRecord BT_RECV_DEVICE_INFO;
    StepRecord BT_PARSER_DEVICE_INFO;
    StepRecord WLAN_CONNECT_ADDRESS;
    StepRecord WLAN_SEND_DEVICE_INFO;
    StepRecord WLAN_RECV_DEVICE_INFO;
    StepRecord WLAN_PARSER_DEVICE_INFO;
    StepRecord PRIMARY_GET_CONNECT_STATE;
    StepRecord PRIMARY_FIND_DEVICES;
    StepRecord BT_CREATE_WIFIP2P;
    StepRecord BT_SEND_WIFIP2P_INFO;
    StepRecord BT_RECV_RESPONSE;
    StepRecord BT_PARSER_RESPONSE;
    StepRecord BT_GET_WIFIP2P_IP;
    StepRecord WLAN_SEND_REQUEST;
    StepRecord WLAN_RECV_RESPONSE_PRECONNECT;  // "WLAN_RECV_RESPONSE" of the pre-connect table: "WRR"
    StepRecord WLAN_PARSER_RESPONSE;

private:
    bool configParser(const std::string& gattTable, const std::string& preconnectTable);
    static void loadStepRecord(const nlohmann::json& table, StepRecord& record, const char* name);

    bool loaded_ = false;
};
