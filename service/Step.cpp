/*
 * Turns the two step table texts into one StepRecord member per step and renders the pieces of a
 * step report from them. The constructor hands both texts to configParser, which parses them and
 * has loadStepRecord copy each named entry. The outcome lands in loaded_, which the three render
 * methods consult first, so a damaged table shows up as empty strings and a log line, not as an
 * exception.
 */
#include "Step.h"

#include "Utils/LogMacros.h"

Step::Step() : Step(gattStepTable(), preconnectStepTable()) {}

// The function-local static is initialised on the first call, and the language makes concurrent
// first callers wait until it is complete.
const Step& Step::builtIn() {
    static const Step steps;
    return steps;
}

Step::Step(const std::string& gattTable, const std::string& preconnectTable) {
    loaded_ = configParser(gattTable, preconnectTable);
    if (!loaded_) OSKO_LOG(2, " stepsConfig.json file content parser failed! Init step failed ...");
}

// The fields are fetched with at(), so an entry lacking one throws into configParser's catch.
// result is copied as raw JSON without a shape check; a malformed one only shows when
// getConnectResult reads it.
void Step::loadStepRecord(const nlohmann::json& table, StepRecord& record, const char* name) {
    const nlohmann::json& entry = table.at(name);
    record.code = entry.at("code").get<std::string>();
    record.descriptor = entry.at("descriptor").get<std::string>();
    record.name = entry.at("name").get<std::string>();
    record.result = entry.at("result");
}

// One missing key in either table gives up the whole load. Records filled before the throw keep
// their values, which is why the render methods test loaded_ and not the record.
bool Step::configParser(const std::string& gattTable, const std::string& preconnectTable) {
    try {
        const auto gatt = nlohmann::json::parse(gattTable);
        loadStepRecord(gatt, BLE_GET_CONNECT_STATE, "BLE_GET_CONNECT_STATE");
        loadStepRecord(gatt, BLE_FIND_DEVICES, "BLE_FIND_DEVICES");
        loadStepRecord(gatt, BLE_CONNECT_BLUETOOTH_ADDRESS, "BLE_CONNECT_BLUETOOTH_ADDRESS");
        loadStepRecord(gatt, BLE_GET_GATTSERVICE, "BLE_GET_GATTSERVICE");
        loadStepRecord(gatt, BLE_GET_CHARACTERISTICS, "BLE_GET_CHARACTERISTICS");
        loadStepRecord(gatt, BLE_GET_WIFI_DIRECTMAC, "BLE_GET_WIFI_DIRECTMAC");
        loadStepRecord(gatt, BLE_CREATE_AP, "BLE_CREATE_AP");
        loadStepRecord(gatt, BLE_SEND_AP_INFO, "BLE_SEND_AP_INFO");
        loadStepRecord(gatt, BLE_RECV_RESPONSE, "BLE_RECV_RESPONSE");
        loadStepRecord(gatt, BLE_RECV_PHONE_IP, "BLE_RECV_PHONE_IP");
        loadStepRecord(gatt, WLAN_GET_CONNECT_STATE, "WLAN_GET_CONNECT_STATE");
        loadStepRecord(gatt, WLAN_FIND_DEVICES, "WLAN_FIND_DEVICES");
        loadStepRecord(gatt, WLAN_CONNECT_SERVER, "WLAN_CONNECT_SERVER");
        loadStepRecord(gatt, WLAN_RECV_RESPONSE, "WLAN_RECV_RESPONSE");

        const auto pre = nlohmann::json::parse(preconnectTable);
        loadStepRecord(pre, BT_CONNECT_BLUETOOTH_ADDRESS, "BT_CONNECT_BLUETOOTH_ADDRESS");
        loadStepRecord(pre, BT_SEND_DEVICE_INFO, "BT_SEND_DEVICE_INFO");
        loadStepRecord(pre, BT_RECV_DEVICE_INFO, "BT_RECV_DEVICE_INFO");
        loadStepRecord(pre, BT_PARSER_DEVICE_INFO, "BT_PARSER_DEVICE_INFO");
        loadStepRecord(pre, WLAN_CONNECT_ADDRESS, "WLAN_CONNECT_ADDRESS");
        loadStepRecord(pre, WLAN_SEND_DEVICE_INFO, "WLAN_SEND_DEVICE_INFO");
        loadStepRecord(pre, WLAN_RECV_DEVICE_INFO, "WLAN_RECV_DEVICE_INFO");
        loadStepRecord(pre, WLAN_PARSER_DEVICE_INFO, "WLAN_PARSER_DEVICE_INFO");
        loadStepRecord(pre, PRIMARY_GET_CONNECT_STATE, "PRIMARY_GET_CONNECT_STATE");
        loadStepRecord(pre, PRIMARY_FIND_DEVICES, "PRIMARY_FIND_DEVICES");
        loadStepRecord(pre, BT_CREATE_WIFIP2P, "BT_CREATE_WIFIP2P");
        loadStepRecord(pre, BT_SEND_WIFIP2P_INFO, "BT_SEND_WIFIP2P_INFO");
        loadStepRecord(pre, BT_RECV_RESPONSE, "BT_RECV_RESPONSE");
        loadStepRecord(pre, BT_PARSER_RESPONSE, "BT_PARSER_RESPONSE");
        loadStepRecord(pre, BT_GET_WIFIP2P_IP, "BT_GET_WIFIP2P_IP");
        loadStepRecord(pre, WLAN_SEND_REQUEST, "WLAN_SEND_REQUEST");
        // The GATT table uses this key too, so the pre-connect entry goes to a member of another
        // name and leaves "WO" in place.
        loadStepRecord(pre, WLAN_RECV_RESPONSE_PRECONNECT, "WLAN_RECV_RESPONSE");
        loadStepRecord(pre, WLAN_PARSER_RESPONSE, "WLAN_PARSER_RESPONSE");
        return true;
    } catch (const nlohmann::json::parse_error&) {
        // parse_error also derives from std::exception, so its handler has to come first to be
        // reached.
        OSKO_LOG(2, " json::parse_error");
    } catch (const std::exception&) {
        OSKO_LOG(2, " json::exception");
    }
    return false;
}

std::string Step::getStepCode(const StepRecord& record) const { return loaded_ ? record.code : std::string(); }

// A record no table filled has an empty code, so once loaded it yields a bare "_".
std::string Step::getNextStepCode(const StepRecord& record) const {
    return loaded_ ? "_" + record.code : std::string();
}

// For BLE_RECV_RESPONSE and "REJECT" the entry starts with "-3", so this gives ":-3"; after
// getNextStepCode's part the step reads "_TO:-3".
std::string Step::getConnectResult(const StepRecord& record, const std::string& word) const {
    if (!loaded_) return std::string();
    try {
        const nlohmann::json& entry = record.result.at(word);
        // The whole array is converted, so a single non-string element throws and empties the
        // result, even when the code in front is a string.
        const auto codes = entry.get<std::vector<std::string>>();
        if (codes.empty()) return std::string();
        return ":" + codes.front();
    } catch (const std::exception&) {
        // A word the step does not list, or a spare record without results.
        OSKO_LOG(2, " json::exception");
        return std::string();
    }
}
