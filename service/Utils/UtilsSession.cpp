/*
 * Starts programs as the logged-on user on behalf of the service, and finds that user's folders
 * and uid. sessionUserToken() picks a session and supplies the token for both startUserProgram()
 * and the uid lookup; startKapo() and startTarnbox() build a command line and hand it through
 * StartProcessAsCurrentUser() to startUserProgram(). Failures leave a code in a per-thread
 * variable, to be read on the same thread before another failure replaces it. Whether the process
 * runs under the system account is cached for the whole process once it is found to be true.
 */
#include <unistd.h>

#include <atomic>

#include "Utils/LogMacros.h"
#include "Utils/ProcessCaches.h"
#include "Utils/Utils.h"
#include "platform/Platform.h"
#include "platform/command_line.h"
#include "platform/utf.h"

namespace osko {
namespace {

// Kept per thread, so a failure on one thread does not overwrite another's. Successful calls here
// do not reset it, so it has meaning only right after a call has reported failure.
thread_local std::uint32_t t_lastError = 0;

// The longest path a special-folder answer may hold, counted in UTF-16 units with the NUL.
constexpr std::size_t kMaxPath = 260;

// The account as the PC suite's command line shows it.
std::string shortened(std::string account) {
    // The account arrives by value, so the in-place shortening leaves the caller's string alone.
    Utils::shortenAccount(account);
    return account;
}

// The UTF-16 size leaves out the NUL, hence the strict comparison: 259 units fit, 260 do not.
bool fitsMaxPath(const std::string& path) { return platform::utf::utf8ToUtf16(path).value_or(u"").size() < kMaxPath; }

}  // namespace

std::uint32_t Utils::lastError() { return t_lastError; }
void Utils::setLastError(std::uint32_t error) { t_lastError = error; }

namespace {

// GetSessionUserToken, its failures logged only when `logged`.
bool sessionUserToken(platform::UserToken& token, bool logged) {
    auto& sessions = platform::current().sessions;
    std::uint32_t error = 0;
    std::vector<platform::SessionInfo> list;
    if (!sessions.enumerateSessions(list, error)) {
        if (logged) OSKO_LOG(2, "WTSEnumerateSessions  %d", static_cast<int>(error));
        list.clear();
    }
    // Each id is taken before its state is known and the loop stops at the first active session;
    // with none active, the last listed id remains. Sessions 0, 1 (active) and 2 give 1; with none
    // of them active the choice is 2. An empty list leaves kNoSession.
    std::uint32_t chosen = platform::kNoSession;
    for (const auto& s : list) {
        chosen = s.id;
        platform::SessionState state;
        if (!sessions.querySessionState(s.id, state, error)) {
            if (logged) OSKO_LOG(2, "WTSQuerySessionInformation noActiveId %d", static_cast<int>(s.id));
            continue;
        }
        if (state == platform::SessionState::Active) break;
    }

    platform::UserToken sessionToken;
    if (!sessions.queryUserToken(chosen, sessionToken, error)) {
        Utils::setLastError(error);
        return false;
    }
    // The session's token is closed before the result is tested, so both outcomes release it. The
    // caller's token is assigned only on success, and a failure leaves it untouched.
    platform::UserToken duplicate;
    const bool ok = sessions.duplicateToken(sessionToken, platform::TokenKind::Primary, duplicate, error);
    sessionToken.close();
    if (!ok) {
        Utils::setLastError(error);
        return false;
    }
    token = std::move(duplicate);
    return true;
}

// userProgramUid, its failures logged only when `logged`.
std::optional<std::uint32_t> programUid(bool logged) {
    platform::UserToken token;
    if (!sessionUserToken(token, logged)) return std::nullopt;
    std::uint32_t error = 0;
    std::string account;
    if (!platform::current().sessions.tokenAccountName(token, account, error)) return std::nullopt;
    // As createProcessAsUser decides it: the account's ids, or none to change (the service's own).
    std::optional<platform::RunAs> runAs;
    if (!platform::accountForUserProgram(account, runAs, error)) return std::nullopt;
    // No RunAs means the program would keep the service's own ids, so the effective uid is the
    // answer.
    return runAs ? runAs->uid : static_cast<std::uint32_t>(::geteuid());
}

}  // namespace

// On success the caller holds the token and closes it when done, as startUserProgram() does.
bool Utils::GetSessionUserToken(platform::UserToken& token) { return sessionUserToken(token, true); }

std::atomic<bool>& processcaches::systemAccount() {
    static std::atomic<bool> cached{false};
    return cached;
}

// Only a true answer is cached; while it is false, every call looks the folder up again. A failed
// lookup also returns false, with the code in lastError().
bool Utils::isSystemAccount() {
    std::atomic<bool>& cached = processcaches::systemAccount();
    if (cached.load()) return true;
    std::filesystem::path own;
    std::uint32_t error = 0;
    if (!platform::current().sessions.ownFolder(platform::folderid::kAppData, true, own, error)) {
        setLastError(error);
        return false;
    }
    // Host paths use '/', the system's own spelling '\'.
    const std::string text = own.string();
    if (text.find("config\\systemprofile") != std::string::npos ||
        text.find("config/systemprofile") != std::string::npos) {
        cached.store(true);
    }
    return cached.load();
}

// Tries the process's own folder first, then that of the user at the active console session. path
// is written only on success.
bool Utils::SHGetSpecialFolderPathWrapper(std::string& path, int folderId, bool create) {
    auto& sessions = platform::current().sessions;
    std::uint32_t error = 0;
    std::filesystem::path found;
    // Three things lead to the console user's folder below: the system account, a failed lookup,
    // or a path too long for kMaxPath. The account test comes first, so the system profile's own
    // folder is never returned here.
    if (!isSystemAccount() && sessions.ownFolder(folderId, create, found, error) && fitsMaxPath(found.string())) {
        OSKO_LOG(2, "IsSystemPrivilegeImp false");
        path = found.string();
        return true;
    }
    platform::UserToken token;
    if (!sessions.queryUserToken(sessions.activeConsoleSessionId(), token, error)) {
        setLastError(error);
        OSKO_LOG(2, "ImpersonateLoggedOnUserWrapper false");
        return false;
    }
    if (!sessions.userFolder(token, folderId, create, found, error) || !fitsMaxPath(found.string())) {
        setLastError(error);
        return false;
    }
    path = found.string();
    OSKO_LOG(2, "IsSystemPrivilegeImp true %s", path.c_str());
    return true;
}

// Gets the token, then the environment, then resolves the line, then creates the process. Each
// failure returns null with its code in lastError(). The token has to stay open until
// createProcessAsUser() has returned.
std::shared_ptr<platform::IChildProcess> Utils::startUserProgram(const std::u16string& commandLine,
                                                         const std::string& programPath) {
    auto& p = platform::current();
    platform::UserToken token;
    if (!GetSessionUserToken(token)) {
        OSKO_LOG(2, "GetSessionUserToken Error %d", static_cast<int>(lastError()));
        return nullptr;
    }
    std::uint32_t error = 0;
    std::vector<std::string> environment;
    if (!p.sessions.createEnvironmentBlock(token, environment, error)) {
        // This early return does not reach the common close further down, so the token is released
        // here.
        token.close();
        setLastError(error);
        OSKO_LOG(2, "CreateEnvironmentBlock Error: %d ", static_cast<int>(error));
        return nullptr;
    }

    // The program and its argv come from the line as the system splits it; no shell is involved.
    std::shared_ptr<platform::IChildProcess> child;
    std::string refused;
    const auto resolved =
        platform::cmdline::resolve(platform::utf::utf16ToUtf8Lossy(commandLine), std::filesystem::path(programPath));
    if (!resolved) {
        // An unresolved line is given an error code and falls through, so it shares the token
        // close and the failure log below.
        error = platform::winerr::kFileNotFound;
    } else {
        platform::ProcessStart start;
        start.program = resolved->program;
        start.argv = resolved->argv;
        start.environment = std::move(environment);
        child = platform::createProcessAsUser(p.sessions, p.processes, token, start, error, &refused);
    }
    token.close();
    if (!child) {
        setLastError(error);
        // The text reason is present only for some refusals; the numeric code is logged for every
        // failure.
        if (!refused.empty()) OSKO_LOG(2, "%s", refused.c_str());
        OSKO_LOG(2, "CreateProcessAsUser Error: %d ", static_cast<int>(error));
    }
    return child;
}

std::optional<std::uint32_t> Utils::userProgramUid() { return programUid(true); }

platform::Accounts Utils::suiteAccounts() {
    // The service's effective uid is there from the start. When the user's uid cannot be found,
    // nothing is added and the rules built on this set go without the user.
    platform::Accounts accounts(static_cast<std::uint32_t>(::geteuid()));
    if (const auto user = programUid(false)) accounts.add(*user);
    return accounts;
}

// True means the program was started, not that it succeeded. exitCode is written only when wait is
// set; after a timeout it is kStillActive, the result is still true and the process is left
// running.
bool Utils::StartProcessAsCurrentUser(const std::u16string& commandLine, bool wait, std::uint32_t& exitCode,
                                      const std::string& programPath, std::chrono::milliseconds waitTimeout) {
    const auto child = startUserProgram(commandLine, programPath);
    if (!child) return false;
    if (wait) {
        if (const auto code = child->wait(waitTimeout)) {
            exitCode = *code;
        } else {
            exitCode = platform::kStillActive;
            OSKO_LOG(2, "process %u still runs after %lld ms, no longer waiting", child->pid(),
                     static_cast<long long>(waitTimeout.count()));
        }
    }
    return true;
}

// An empty value stays empty, which gives "--h=" with nothing after it instead of a pair of
// quotes.
std::string Utils::commandLineSwitchValue(const std::string& value) {
    return value.empty() ? std::string() : platform::cmdline::quoteIfNeeded(value);
}

// The name is always put in quotes and escaped for that position, while the host is quoted only if
// needed. A name of My Phone with seq 3 and usb set ends the line with --n="My Phone" --seq=3
// --usb.
std::string Utils::kapoCommandLine(const std::string& exePath, const std::string& host, const std::string& name,
                                   int seq, bool usb) {
    std::string line = exePath;
    line += " --h=" + commandLineSwitchValue(host);
    line += " --n=\"" + platform::cmdline::escapeInQuotes(name) + "\"";
    line += " --seq=" + std::to_string(seq);
    if (usb) line += " --usb";
    return line;
}

// --a is always written out as true or false, whereas --usb appears only when set. The account
// goes in shortened, so the started program never gets the full one from this line.
std::string Utils::tarnboxCommandLine(const std::string& exePath, const std::string& host, const std::string& name,
                                      int seq, const std::string& m, const std::string& i, bool usb, bool a,
                                      const std::string& account) {
    std::string line = exePath;
    line += " --h=" + commandLineSwitchValue(host);
    line += " --n=\"" + platform::cmdline::escapeInQuotes(name) + "\"";
    line += " --seq=" + std::to_string(seq);
    line += " --m=" + commandLineSwitchValue(m);
    line += " --i=" + commandLineSwitchValue(i);
    line += std::string(" --a=") + (a ? "true" : "false");
    line += " --account=" + commandLineSwitchValue(shortened(account));
    if (usb) line += " --usb";
    return line;
}

// Starts without waiting, so exitCode stays unused. The result is dropped, and a failure shows
// only in the log and in lastError().
void Utils::startKapo(const std::string& exePath, const std::string& host, const std::string& name, int seq,
                      bool usb) {
    const std::string line = kapoCommandLine(exePath, host, name, seq, usb);
    std::uint32_t exitCode = 0;
    StartProcessAsCurrentUser(platform::utf::utf8ToUtf16Lossy(line), false, exitCode, exePath);
}

void Utils::startTarnbox(const std::string& exePath, const std::string& host, const std::string& name, int seq,
                         const std::string& m, const std::string& i, bool usb, bool a, const std::string& account) {
    const std::string line = tarnboxCommandLine(exePath, host, name, seq, m, i, usb, a, account);
    // The account in this logged line is already the shortened form.
    OSKO_LOG(2, "cmdline is %s!", line.c_str());
    std::uint32_t exitCode = 0;
    StartProcessAsCurrentUser(platform::utf::utf8ToUtf16Lossy(line), false, exitCode, exePath);
}

}  // namespace osko
