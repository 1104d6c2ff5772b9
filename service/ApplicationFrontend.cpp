/*
 * Holds the steps the client frontends share: choosing a frontend, judging whether phone and PC
 * use the same account, handing a message to a running client, and building prompt command lines.
 * A hand-off frames the JSON, posts it to a local port and reads a number back into the caller's
 * info. If the port refuses, the given frontend starts its client instead. Ports come from the
 * platform settings, and account data from a database snapshot taken at each check.
 */
#include "ApplicationFrontend.h"

#include <climits>
#include <nlohmann/json.hpp>
#include <string_view>

#include "ApplicationKapo.h"
#include "ApplicationOskoshare.h"
#include "ApplicationTarnbox.h"
#include "MsgClient/MsgClient.h"
#include "MsgServer/FramedMessage.h"
#include "Sqlite3/DatabaseContent.h"
#include "Utils/LogMacros.h"
#include "platform/Platform.h"
#include "platform/command_line.h"

namespace osko::frontend {
namespace {


}  // namespace

std::unique_ptr<IApplicationFrontend> createApplicationFrontend(int appSource) {
    switch (appSource) {
        case kAppSourceTarnbox: return std::make_unique<ApplicationTarnbox>();
        case kAppSourceOskoshare: return std::make_unique<ApplicationOskoshare>();
        case kAppSourceKapo: return std::make_unique<ApplicationKapo>();
        default: return nullptr;
    }
}

// Blanks inside the text go too, not just those at the ends: "a b\r\n" becomes "ab".
void removeBlanks(std::string& text) {
    std::erase_if(text, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

bool matchesAccountHash(const std::string& openId) {
    if (openId.empty()) return false;
    return openId == DatabaseContent::getInstance()->snapshot().accountHashText;
}

std::string sameAccountFlag(const DeviceConnectInfo& info) {
    if (info.connectMedium == "BLE") {
        // Works on a copy, so the caller's info keeps its open id as received.
        std::string openId = info.openId;
        removeBlanks(openId);
        return matchesAccountHash(openId) ? "1" : "0";
    }
    if (info.connectMedium == "WLAN") {
        const std::string own = DatabaseContent::getInstance()->snapshot().openId;
        // Two empty ids would compare equal below and pass for the same account.
        if (info.openId.empty() && own.empty()) return "0";
        return info.openId == own ? "1" : "0";
    }
    return std::string();
}

bool readReplyValue(const std::string& reply, std::int32_t& value) {
    const std::size_t hash = reply.find('#');
    if (hash == std::string::npos) return false;
    const long long length = Utils::atoiSaturated(std::string_view(reply).substr(0, hash));
    std::string_view payload = std::string_view(reply).substr(hash + 1);
    // A negative length counts as "everything"; a longer one takes what is there.
    if (length >= 0 && static_cast<unsigned long long>(length) < payload.size()) {
        // With "2#157" the length 2 cuts the payload to "15", so the value is 15; "9#15" announces
        // more than there is and also gives 15.
        payload = payload.substr(0, static_cast<std::size_t>(length));
    }
    value = static_cast<std::int32_t>(Utils::atoiSaturated(payload));
    return true;
}

bool postHandOff(const nlohmann::json& message, std::uint16_t port, DeviceConnectInfo& info,
                 IApplicationFrontend& client) {
    // Names come from the phone: text that is not UTF-8 is replaced rather than failing the dump.
    const std::string payload = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string framed;
    if (!frameHttpBody(payload, framed)) {
        OSKO_LOG(2, "http client rebuild data fail.");
        return false;
    }
    OSKO_LOG(2, "http client rebuild data:%s", framed.c_str());

    MsgClient http;
    http.setUrl(MsgClient::localUrl(port, "/"));
    std::string reply;
    http.Send(framed, reply);  // a failed exchange leaves the reply empty
    std::string exePath, installDir;
    if (http.refused() && client.isInstalled(exePath, installDir)) {
        OSKO_LOG(2, "the client's port %u is not the client's: the client is started with the phone instead",
                 static_cast<unsigned>(port));
        // Starting the client does not count as a hand-off: control goes on to the reply check,
        // where an empty reply returns false and leaves info.replyValue unchanged.
        client.startUpWithDeviceConnectionParam(info, false, exePath);
    }
    if (reply.empty()) {
        OSKO_LOG(2, "http client respond data is empty!");
        return false;
    }
    std::int32_t value = 0;
    if (!readReplyValue(reply, value)) return false;
    info.replyValue = value;
    return true;
}

std::uint16_t kapoPort() { return platform::isInstalled() ? platform::current().settings.portKapo : 9198; }

std::uint16_t tarnboxPort() { return platform::isInstalled() ? platform::current().settings.portTarnbox : 9199; }

std::string quotedArgument(const std::string& value) {
    return "\"" + platform::cmdline::escapeInQuotes(value) + "\"";
}

std::string positionalArgument(const std::string& value) { return platform::cmdline::quoteIfNeeded(value); }

// The order matters: with both programs installed the suite's prompt wins. The flag tells the
// caller which arguments the program takes.
PromptProgram findSuitePromptProgram() {
    std::string exePath, installDir;
    if (Utils::getInstalledClientPath(Utils::kInstalledTarnbox, exePath, installDir)) {
        return {installDir + "/LinkGlance/LinkGlance.exe", false};
    }
    exePath.clear();
    installDir.clear();
    if (Utils::getInstalledClientPath(Utils::kInstalledKapo, exePath, installDir)) {
        return {installDir + "/LinkGlance.exe", true};
    }
    return {};
}

std::string getLinkGlancePath() { return findSuitePromptProgram().path; }

// Name "Phone A" and key 1a2b end the line with "Phone A" 1a2b. An empty key becomes a pair of
// quotes, so LinkGlance still gets two arguments; it ignores a name that comes alone.
std::string linkGlanceCommandLine(const std::string& path, const DeviceConnectInfo& info) {
    return path + " " + quotedArgument(info.phoneName) + " " + positionalArgument(info.transformId);
}

}  // namespace osko::frontend
