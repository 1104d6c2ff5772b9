#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// The reply of every local command (and of the Worker's and the connect flows' operations):
// "error" 0 on success or a negative code, "error_message", and optionally "data" and
// "connection_steps". Serialised compactly with the keys in byte order.
struct CommandReply {
    int error = 0;
    std::string error_message;
    std::optional<nlohmann::json> data;
    std::optional<std::string> connection_steps;

    CommandReply() = default;
    CommandReply(int code, std::string message) : error(code), error_message(std::move(message)) {}

    // The compact JSON text; never empty: a byte of a text member that is not valid UTF-8 is
    // written as U+FFFD.
    std::string toJson() const;
};

// Codes of the command replies.
namespace CommandReplyCode {
constexpr int OK = 0;
constexpr int FAILED = -1;
constexpr int UNKNOWN = -10000;          // generic failure; also "no Worker yet"
constexpr int STATE_BUSY = -10001;       // the command's busy mark is set
constexpr int NOT_FOUND = -10002;
constexpr int BLE_CLIENT_CMD_FAILED = -10003;
constexpr int PHONE_REFUSED = -10004;    // the phone rejected the connection, or gave no address
constexpr int CANCEL = -10005;
constexpr int CREATE_GO_FAILED = -10006;  // the PC could not become a Wi-Fi Direct group owner
constexpr int NO_DEVICE_FOUND = -10007;
constexpr int PC_CANCELING = -10013;
constexpr int PC_STATE_BUSY_PHONE = -10014;
constexpr int PC_STATE_BUSY_PAD = -10015;
constexpr int PC_STOP_P2P_BUSY = -10016;
}  // namespace CommandReplyCode

// Messages that go with several codes.
namespace CommandReplyText {
inline const std::string UNKNOWN = "UNKNOWN";
inline const std::string STATE_BUSY = "STATE_BUSY";
inline const std::string NOT_FOUND = "NOT_FOUND";
inline const std::string CANCEL = "CANCEL";
inline const std::string PC_CANCELING = "PC_CANCELING";
inline const std::string PC_STATE_BUSY = "PC_STATE_BUSY";
inline const std::string PC_STOP_P2P_BUSY = "PC_STOP_P2P_BUSY";
inline const std::string PARAMETER_ERROR = "Parameter error";
}  // namespace CommandReplyText
