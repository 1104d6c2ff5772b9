#include "ConsentPrompts.h"
#include "NamedWin32Events.h"
#include "Sqlite3/Sqlite3Query.h"
#include "Utils/LogMacros.h"
#include "Worker.h"
#include "platform/Platform.h"
#include "platform/command_line.h"
#include "platform/sessions.h"
#include "platform/utf.h"

namespace osko {
namespace {

using platform::cmdline::escapeInQuotes;
using platform::cmdline::quoteIfNeeded;

std::string quotedName(const std::string& name) { return "\"" + escapeInQuotes(name) + "\""; }

}  // namespace

std::string Worker::userOpenId() const {
    std::lock_guard lock(m_identityMutex);
    return m_userOpenId;
}

std::string Worker::getAllowedWindowPath() {
    std::string program, folder;
    if (!Utils::getInstalledClientPath(Utils::kInstalledTarnbox, program, folder)) return std::string();
    return folder + "/LinkGlance/LinkGlance.exe";
}

int Worker::startAllowedWindow(int serviceKind, const std::string& phoneName, const std::string& phoneId,
                               const std::string& /*phoneAddress*/, const std::string& phoneOpenId,
                               std::string& phoneAccount, const std::string& deviceType, bool* autoConnect) {
    if (serviceKind == kServiceShare) return 0;
    const std::string program = getAllowedWindowPath();
    if (program.empty()) {
        // Without the PC suite's folder there is no prompt program to start: nothing else is tried.
        OSKO_LOG(2, "[startAllowedWindow]:the PC suite's prompt program is not installed");
        return -1;
    }
    const std::string sameAccount = !phoneOpenId.empty() && phoneOpenId == userOpenId() ? "1" : "0";
    Utils::shortenAccount(phoneAccount);
    std::string line = program + " 1 " + quotedName(phoneName) + " " + quoteIfNeeded(phoneId) + " " +
                       (phoneAccount.empty() ? std::string("\"\"") : quoteIfNeeded(phoneAccount)) + " " + sameAccount +
                       " " + deviceType;
    OSKO_LOG(2, "cmd is %s", line.c_str());

    // An answer left over from an earlier prompt must not count for this one; clearing the event
    // before the prompt starts keeps an answer that comes right after the start.
    const auto allow = ALLOW_EVENT();
    if (allow) allow->reset();
    bool answered = false;
    {
        // The user's answer is taken while the prompt waits for it, from the start on.
        const OpenConsentPrompt open(ConsentKind::Connect);
        // The prompt program goes when its answer came or the wait gave up (the stop among them).
        AttemptPrompt prompt;
        auto child = Utils::startUserProgram(platform::utf::utf8ToUtf16Lossy(line), program);
        if (!child) return -1;
        prompt.adopt(std::move(child));
        answered = allow && allow->wait(m_lanTimings.promptAnswer) == platform::EventWait::Signalled;
        // A prompt that answered is given a moment to close itself; the stop ends it at once.
        const bool closesItself = answered && !m_lanStopping.load();
        prompt.endProgram(closesItself ? AttemptPrompt::kAnsweredGrace : std::chrono::milliseconds(0));
    }
    if (!answered) {
        OSKO_LOG(2, "[startAllowedWindow]:you have refuse the allowed window!");
        return -1;
    }
    if (autoConnect) *autoConnect = m_autoConnect.load();
    if (m_allowResult.load()) {
        OSKO_LOG(2, "[startAllowedWindow]:you have agree the allowed window!");
        return 0;
    }
    OSKO_LOG(2, "[startAllowedWindow]:you have refuse the allowed window!");
    return -1;
}

int Worker::startOskoShareAllowedWindow(const std::string& phoneName, const std::string& phoneId,
                                        const std::string& phoneAddress, const std::string& phoneOpenId, int seqNo,
                                        const std::string& sharePort) {
    const std::string program = getAllowedWindowPath();
    if (program.empty()) {
        OSKO_LOG(2, "[startOskoShareAllowedWindow]:the PC suite's prompt program is not installed");
        return -1;
    }
    Sqlite3Query query;
    std::string storage;
    bool ok = false;
    if (const Sqlite3Query::Row* user = query.firstUserRow(ok)) {
        const Sqlite3Query::Row row = *user;
        {
            std::lock_guard lock(m_identityMutex);
            m_userOpenId = row[4];
        }
        storage = query.queryStorageDirFor(&row, ok);
    } else {
        OSKO_LOG(2, "result3");
        storage = query.queryStorageDirFor(nullptr, ok);
    }
    std::string appData;
    Utils::SHGetSpecialFolderPathWrapper(appData, platform::folderid::kAppData, false);
    const std::string defaultFolder = appData + "/tarnbox/data";
    if (storage.empty()) storage = defaultFolder;
    const std::string sameAccount = !phoneOpenId.empty() && phoneOpenId == userOpenId() ? "1" : "0";
    const std::string address = sharePort.empty() ? phoneAddress : phoneAddress + ":" + sharePort;
    const std::string line = program + " 2 " + quotedName(phoneName) + " " + quoteIfNeeded(phoneId) + " " +
                             quoteIfNeeded(address) + " " + sameAccount + " " + quoteIfNeeded(storage) + " " +
                             std::to_string(seqNo) + " " + quoteIfNeeded(defaultFolder);
    OSKO_LOG(2, "cmd is %s", line.c_str());
    std::uint32_t exitCode = static_cast<std::uint32_t>(-1);
    Utils::StartProcessAsCurrentUser(platform::utf::utf8ToUtf16Lossy(line), false, exitCode, program);
    const int code = static_cast<int>(exitCode);
    OSKO_LOG(2, "[startOskoShareAllowedWindow]:StartProcessAsCurrentUser exitCode is %d", code);
    return code;
}

}  // namespace osko
