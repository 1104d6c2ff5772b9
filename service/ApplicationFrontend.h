#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "DeviceConnectInfoBuilder.h"
#include "IApplicationFrontend.h"

// What the three PC-client frontends share: the same-account rules, the hand-off exchange, the
// prompt programs and their command lines.
namespace osko::frontend {

// The phone's "appsource" values.
inline constexpr int kAppSourceTarnbox = 1;
inline constexpr int kAppSourceOskoshare = 2;
inline constexpr int kAppSourceKapo = 3;

// The frontend of one "appsource"; null for any other value.
std::unique_ptr<IApplicationFrontend> createApplicationFrontend(int appSource);

// Removes every space, tab and line end.
void removeBlanks(std::string& text);

// Whether an open id (blanks already removed) is the short hash text of the PC's signed-in
// account. An empty open id never is, even before the account data was loaded.
bool matchesAccountHash(const std::string& openId);

// The same-account flag of the prompt programs: for "BLE" "1" when the open id without blanks
// is the account's hash text, for "WLAN" "1" when it equals the account's open id ("0" when both
// are empty), "0" otherwise; an empty text for any other medium.
std::string sameAccountFlag(const DeviceConnectInfo& info);

// The number in a client's framed reply: the decimal length before the first "#", then at most
// that many bytes after it, read as a number (0 when they hold none). False without a "#".
bool readReplyValue(const std::string& reply, std::int32_t& value);

// Frames the message, posts it to the client's local server on 127.0.0.1:port and stores the
// number of its reply in info.replyValue. False when nothing could be sent or read. When another
// account's program holds the port nothing is sent there, and the client (its frontend) is started
// with the phone on its command line instead, as when it does not run.
bool postHandOff(const nlohmann::json& message, std::uint16_t port, DeviceConnectInfo& info,
                 IApplicationFrontend& client);

// The local server ports of the product client and of the PC suite.
std::uint16_t kapoPort();
std::uint16_t tarnboxPort();

// Command-line pieces. A value between double quotes as the prompts show the phone name, and a
// positional argument (quoted when it holds a blank or a quote, or is empty, so that it stays one
// argument in its place); either way splitting the line gives back exactly the value.
std::string quotedArgument(const std::string& value);
std::string positionalArgument(const std::string& value);

// The prompt program of the PC suite and the share client: the suite's own one, else the
// product client's LinkGlance, else none (empty path).
struct PromptProgram {
    std::string path;
    bool isLinkGlance = false;  // the product client's LinkGlance, which takes two arguments
};
PromptProgram findSuitePromptProgram();
// The path alone.
std::string getLinkGlancePath();

// LinkGlance's command line: its path, the phone name in double quotes, the device key.
std::string linkGlanceCommandLine(const std::string& path, const DeviceConnectInfo& info);

}  // namespace osko::frontend
