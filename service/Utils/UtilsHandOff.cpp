/*
 * Hands a phone's connection details to a local program in one of two ways: as a framed JSON
 * message to a loopback port, or as arguments on the command line that starts it. Both ways
 * compare the phone's openId with the stored one and pass the result as "1" or "0". Only the
 * message path tells its caller whether it worked.
 */
#include <nlohmann/json.hpp>

#include "MsgClient/MsgClient.h"
#include "MsgServer/FramedMessage.h"
#include "Sqlite3/DatabaseContent.h"
#include "Utils/LogMacros.h"
#include "platform/Platform.h"
#include "platform/command_line.h"
#include "platform/utf.h"

namespace osko {

// account is taken by reference, so the shortening done here also reaches the caller's string.
bool Utils::SendPhoneInfoToTarnbox1(const std::string& phoneAddress, const std::string& phoneName,
                                    const std::string& medium, const std::string& phoneId, int seqNo, bool autoConnect,
                                    std::string& account, const std::string& deviceType,
                                    const std::string& phoneOpenId) {
    if (phoneAddress.empty()) return false;
    shortenAccount(account);
    const std::string sameAccount = phoneOpenId == DatabaseContent::getInstance()->snapshot().openId ? "1" : "0";
    // The args array is positional, so its order matters; seqNo stays a number, while autoConnect
    // travels as text.
    const nlohmann::json message = {
        {"args", {phoneAddress, phoneName, medium, phoneId, seqNo, autoConnect ? "true" : "false", account, deviceType,
                  sameAccount}},
        {"event", "nfcConection"},
    };
    std::string framed;
    // With the replace handler, invalid UTF-8 in a phone name becomes U+FFFD; the default handler
    // would throw.
    if (!frameHttpBody(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), framed)) return false;
    OSKO_LOG(2, "http client rebuild data:%s", framed.c_str());
    MsgClient client;
    client.setUrl("http://127.0.0.1:" + std::to_string(platform::current().settings.portTarnbox) + "/");
    std::string reply;
    client.Send(framed, reply);
    if (reply.empty()) {
        OSKO_LOG(2, "http client respond data is empty!");
        return false;
    }
    // A '#' anywhere counts as success: "ok#1" gives true, "ok" gives false.
    return reply.find('#') != std::string::npos;
}

void Utils::startTarnbox1(const std::string& program, const std::string& phoneAddress, const std::string& phoneName,
                          int seqNo, const std::string& medium, const std::string& phoneId, bool usb, bool autoConnect,
                          std::string account, const std::string& deviceType, const std::string& phoneOpenId) {
    const std::string sameAccount = phoneOpenId == DatabaseContent::getInstance()->snapshot().openId ? "1" : "0";
    // deviceType is quoted if needed so that it stays one argument; sameAccount is a single digit
    // and needs no quoting.
    const std::string line = tarnboxCommandLine(program, phoneAddress, phoneName, seqNo, medium, phoneId, usb,
                                                autoConnect, account) +
                             " --dt=" + platform::cmdline::quoteIfNeeded(deviceType) + " --as=" + sameAccount;
    OSKO_LOG(2, "cmdline is %s!", line.c_str());
    std::uint32_t exitCode = 0;
    StartProcessAsCurrentUser(platform::utf::utf8ToUtf16Lossy(line), false, exitCode, program);
}

}  // namespace osko
