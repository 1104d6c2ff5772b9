/*
 * Supplies the JSON texts that Step's default constructor parses, one for the GATT table and one
 * for the pre-connect table. Each is an object from step key to entry, and each entry maps result
 * words to arrays whose first element is the result code. The keys must match the names
 * configParser asks for, and the words must match what callers pass to getConnectResult. A lost or
 * misspelt step key fails the load of both tables, while a missing word only empties that one
 * result.
 */
#include "Step.h"

// The built-in step tables. Descriptions are informational; only the keys, codes and result codes
// are read.

const std::string& Step::gattStepTable() {
    // configParser asks this text for fourteen keys; an extra entry is ignored until it gets a
    // member and a loadStepRecord call of its own. "code", "descriptor", "name" and "result" have
    // to be present in each entry, the first three as strings, since loadStepRecord fetches them
    // with at(). Result words differ by step: BLE_GET_GATTSERVICE lists "STATE_ERROR" and no
    // "FAILED", so asking it for "FAILED" gives an empty text, whereas "STATE_ERROR" gives ":-1".
    static const std::string table = R"json({
  "BLE_GET_CONNECT_STATE": {"code": "CI", "descriptor": "PC连接状态", "name": "PC连接状态",
    "result": {"OK": ["0", "PC可以连接"], "FAILED": ["-1", "PC正在连接"]}},
  "BLE_FIND_DEVICES": {"code": "NF", "descriptor": "设备列表中查找设备", "name": "设备列表中查找设备",
    "result": {"OK": ["0", "成功"], "FAILED": ["-1", "失败"], "CANCEL": ["-90", "用户取消"], "BLE_ERROR": ["-91", "蓝牙状态异常"]}},
  "BLE_CONNECT_BLUETOOTH_ADDRESS": {"code": "BC", "descriptor": "通过MAC地址连接手机", "name": "通过MAC地址连接手机",
    "result": {"OK": ["0", "成功"], "FAILED": ["-1", "失败"], "CANCEL": ["-90", "用户取消"], "BLE_ERROR": ["-91", "蓝牙状态异常"]}},
  "BLE_GET_GATTSERVICE": {"code": "GS", "descriptor": "获取手机GATT服务", "name": "获取手机GATT服务",
    "result": {"OK": ["0", "成功"], "STATE_ERROR": ["-1", "GATT通信状态失败"], "CANCEL": ["-90", "用户取消"], "BLE_ERROR": ["-91", "蓝牙状态异常"]}},
  "BLE_GET_CHARACTERISTICS": {"code": "GC", "descriptor": "获取手机特征值", "name": "获取手机特征值",
    "result": {"OK": ["0", "成功"], "RECEIVER_EXTRACHARACTERISTICS_ERROR": ["-1", "接收特征值缺失"],
               "CONFIGURATIONDESCRIPTOR_ERROR": ["-2", "配置描述符失败"], "REQUEST_CHARACTERISTICS_ERROR": ["-3", "发送特征值缺失"],
               "CANCEL": ["-90", "用户取消"], "BLE_ERROR": ["-91", "蓝牙状态异常"]}},
  "BLE_GET_WIFI_DIRECTMAC": {"code": "AA", "descriptor": "获取MAC地址", "name": "获取MAC地址",
    "result": {"OK": ["0", "成功"], "MACISEMPTY": ["-1", "MAC地址为空"]}},
  "BLE_CREATE_AP": {"code": "AP", "descriptor": "创建热点", "name": "创建热点",
    "result": {"OK": ["0", "成功"], "FAILED": ["-1", "失败"]}},
  "BLE_SEND_AP_INFO": {"code": "PC", "descriptor": "发送热点信息给手机", "name": "发送热点信息给手机",
    "result": {"OK": ["0", "成功"], "FAILED": ["-1", "失败"], "CANCEL": ["-90", "用户取消"], "BLE_ERROR": ["-91", "蓝牙状态异常"]}},
  "BLE_RECV_RESPONSE": {"code": "TO", "descriptor": "等待手机回复", "name": "等待手机回复",
    "result": {"OK": ["0", "手机同意"], "TIMEOUT": ["-1", "手机无回复"], "BUSY": ["-2", "手机忙"], "REJECT": ["-3", "手机拒绝"],
               "CANCEL": ["-90", "用户取消"], "BLE_ERROR": ["-91", "蓝牙状态异常"]}},
  "BLE_RECV_PHONE_IP": {"code": "NI", "descriptor": "等待手机上报IP", "name": "等待手机上报IP",
    "result": {"OK": ["0", "成功"], "FAILED": ["-1", "未返回IP"], "PHONECANCEL": ["-2", "手机取消"],
               "CANCEL": ["-90", "用户取消"], "BLE_ERROR": ["-91", "蓝牙状态异常"]}},
  "WLAN_GET_CONNECT_STATE": {"code": "WI", "descriptor": "PC局域网连接状态", "name": "PC局域网连接状态",
    "result": {"OK": ["0", "可以连接"], "FAILED": ["-1", "正在连接"]}},
  "WLAN_FIND_DEVICES": {"code": "WF", "descriptor": "设备列表中查找局域网设备", "name": "设备列表中查找局域网设备",
    "result": {"OK": ["0", "成功"], "FAILED": ["-1", "失败"], "CANCEL": ["-90", "用户取消"]}},
  "WLAN_CONNECT_SERVER": {"code": "TF", "descriptor": "连接手机10191端口", "name": "连接手机10191端口",
    "result": {"OK": ["0", "成功"], "FAILED": ["-1", "失败"]}},
  "WLAN_RECV_RESPONSE": {"code": "WO", "descriptor": "等待手机局域网回复", "name": "等待手机局域网回复",
    "result": {"OK": ["0", "手机同意"], "TIMEOUT": ["-1", "手机无回复"], "BUSY": ["-2", "手机忙"], "REJECT": ["-3", "手机拒绝"],
               "CANCEL": ["-90", "用户取消"]}}
})json";
    // The static is built on the first call and lives until static objects are destroyed at exit,
    // so the reference may be kept until then; a Step built during another file's static
    // initialisation also finds the text ready.
    return table;
}

// "WLAN_RECV_RESPONSE" is a key in both tables, with "WO" in the GATT text and "WRR" here. The two
// do not clash because the texts are parsed separately and loaded into different members, so the
// tables cannot simply be merged into one object. Codes here have three letters against two in the
// GATT table, and one may begin with the other: a search for "_BC" in a rendered text also hits
// "_BCB", while "_BC:" does not.
const std::string& Step::preconnectStepTable() {
    // The same word can carry different codes: "BUSY" is "-1" in PRIMARY_GET_CONNECT_STATE but
    // "-2" in BT_PARSER_RESPONSE, so a code has meaning only together with its step. Some arrays
    // have a third element, as "CANCEL" does in PRIMARY_FIND_DEVICES; getConnectResult converts it
    // with the rest and still returns ":-90", so it must stay a string. "classify" may be a string
    // or an array, as loadStepRecord does not look at it. The text must be valid UTF-8, or the
    // parser rejects it.
    static const std::string table = R"json({
  "BT_CONNECT_BLUETOOTH_ADDRESS": {"code": "BCB", "classify": "BLE", "descriptor": "蓝牙预连接:通过蓝牙MAC连接手机", "name": "蓝牙预连接:通过蓝牙MAC连接手机",
    "result": {"OK": ["0", "成功"], "FAILED": ["-1", "失败"]}},
  "BT_SEND_DEVICE_INFO": {"code": "BSD", "classify": "BLE", "descriptor": "蓝牙预连接:PC发送device_info握手", "name": "蓝牙预连接:PC发送device_info握手",
    "result": {"OK": ["0", "成功"], "FAILED": ["-1", "失败"]}},
  "BT_RECV_DEVICE_INFO": {"code": "BRD", "classify": "BLE", "descriptor": "蓝牙预连接:接收手机device_info握手", "name": "蓝牙预连接:接收手机device_info握手",
    "result": {"OK": ["0", "成功"], "FAILED": ["-1", "失败"]}},
  "BT_PARSER_DEVICE_INFO": {"code": "BPD", "classify": "BLE", "descriptor": "蓝牙预连接:解析手机握手", "name": "蓝牙预连接:解析手机握手",
    "result": {"OK": ["0", "成功"], "FAILED": ["-1", "失败"]}},
  "WLAN_CONNECT_ADDRESS": {"code": "WCA", "classify": "WLAN", "descriptor": "局域网预连接:连接手机10191端口", "name": "局域网预连接:连接手机10191端口",
    "result": {"OK": ["0", "成功"], "FAILED": ["-1", "失败"]}},
  "WLAN_SEND_DEVICE_INFO": {"code": "WSD", "classify": "WLAN", "descriptor": "局域网预连接:PC发送device_info握手", "name": "局域网预连接:PC发送device_info握手",
    "result": {"OK": ["0", "成功"], "FAILED": ["-1", "失败"]}},
  "WLAN_RECV_DEVICE_INFO": {"code": "WRD", "classify": "WLAN", "descriptor": "局域网预连接:接收手机握手", "name": "局域网预连接:接收手机握手",
    "result": {"OK": ["0", "成功"], "FAILED": ["-1", "失败"]}},
  "WLAN_PARSER_DEVICE_INFO": {"code": "WPD", "classify": "WLAN", "descriptor": "局域网预连接:解析手机握手", "name": "局域网预连接:解析手机握手",
    "result": {"OK": ["0", "成功"], "FAILED": ["-1", "失败"]}},
  "PRIMARY_GET_CONNECT_STATE": {"code": "PCS", "classify": ["BLE", "WLAN"], "descriptor": "PC正式连接状态", "name": "PC正式连接状态",
    "result": {"OK": ["0", "可以连接"], "BUSY": ["-1", "正式连接进行中"], "P2PBUSY": ["-2", "正在关闭WiFi直连"]}},
  "PRIMARY_FIND_DEVICES": {"code": "PFD", "classify": ["BLE", "WLAN"], "descriptor": "正式连接:查找设备", "name": "正式连接:查找设备",
    "result": {"OK": ["0", "成功"], "FAILED": ["-1", "失败"], "CANCEL": ["-90", "用户取消", "-1"], "PRECONNECT_ERROR": ["-10", "无预连接或预连接失败"]}},
  "BT_CREATE_WIFIP2P": {"code": "BCW", "classify": "BLE", "descriptor": "蓝牙正式连接:创建WiFi直连", "name": "蓝牙正式连接:创建WiFi直连",
    "result": {"OK": ["0", "成功"], "FAILED": ["-1", "失败"], "CANCEL": ["-90", "用户取消", "-1"], "OPEN_AP": ["-21", "热点已打开且有设备连接", "-1"],
               "OPEN_WIFI_ERROR": ["-20", "打开WiFi失败"], "PRECONNECT_ERROR": ["-10", "无预连接或预连接失败"]}},
  "BT_SEND_WIFIP2P_INFO": {"code": "BSW", "classify": "BLE", "descriptor": "蓝牙正式连接:PC发送WiFi直连信息", "name": "蓝牙正式连接:PC发送WiFi直连信息",
    "result": {"OK": ["0", "成功"], "FAILED": ["-1", "失败"], "CANCEL": ["-90", "用户取消", "-1"], "PRECONNECT_ERROR": ["-10", "无预连接或预连接失败"]}},
  "BT_RECV_RESPONSE": {"code": "BRR", "classify": "BLE", "descriptor": "蓝牙正式连接:接收手机回复", "name": "蓝牙正式连接:接收手机回复",
    "result": {"OK": ["0", "成功"], "FAILED": ["-1", "失败"], "CANCEL": ["-90", "用户取消", "-1"], "PRECONNECT_ERROR": ["-10", "无预连接或预连接失败"]}},
  "BT_PARSER_RESPONSE": {"code": "BPR", "classify": "BLE", "descriptor": "蓝牙正式连接:解析手机回复", "name": "蓝牙正式连接:解析手机回复",
    "result": {"OK": ["0", "成功"], "FAILED": ["-1", "失败"], "CANCEL": ["-90", "用户取消", "-1"], "BUSY": ["-2", "手机回复忙", "-1"],
               "REJECT": ["-3", "手机回复拒绝", "-1"], "P2PFAILED": ["-4", "手机WiFi直连失败"], "PRECONNECT_ERROR": ["-10", "无预连接或预连接失败"]}},
  "BT_GET_WIFIP2P_IP": {"code": "BGW", "classify": "BLE", "descriptor": "蓝牙正式连接:获取手机WiFi直连IP", "name": "蓝牙正式连接:获取手机WiFi直连IP",
    "result": {"OK": ["0", "成功"], "FAILED": ["-1", "失败"], "CANCEL": ["-90", "用户取消", "-1"], "PRECONNECT_ERROR": ["-10", "无预连接或预连接失败"]}},
  "WLAN_SEND_REQUEST": {"code": "WSR", "classify": "WLAN", "descriptor": "局域网正式连接:PC发送连接请求", "name": "局域网正式连接:PC发送连接请求",
    "result": {"OK": ["0", "成功"], "FAILED": ["-1", "失败"], "CANCEL": ["-90", "用户取消", "-1"], "PRECONNECT_ERROR": ["-10", "无预连接或预连接失败"]}},
  "WLAN_RECV_RESPONSE": {"code": "WRR", "classify": "WLAN", "descriptor": "局域网正式连接:接收手机回复", "name": "局域网正式连接:接收手机回复",
    "result": {"OK": ["0", "成功"], "FAILED": ["-1", "失败"], "CANCEL": ["-90", "用户取消", "-1"], "PRECONNECT_ERROR": ["-10", "无预连接或预连接失败"]}},
  "WLAN_PARSER_RESPONSE": {"code": "WPR", "classify": "WLAN", "descriptor": "局域网正式连接:解析手机回复", "name": "局域网正式连接:解析手机回复",
    "result": {"OK": ["0", "成功"], "FAILED": ["-1", "失败"], "CANCEL": ["-90", "用户取消", "-1"], "BUSY": ["-2", "手机回复忙", "-1"],
               "REJECT": ["-3", "手机回复拒绝", "-1"], "PRECONNECT_ERROR": ["-10", "无预连接或预连接失败"]}}
})json";
    // Inside the raw string, quotes and backslashes reach the JSON parser unchanged, so a quote
    // within a description needs JSON's own escape, and the literal ends at the first closing
    // parenthesis followed by json and a quote.
    return table;
}
