#include "platform/sessions.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <utility>
#include <vector>

#include "AccountDatabase.h"
#include "platform/safe_files.h"

extern char** environ;

namespace platform {

std::optional<std::filesystem::path> profileFolder(int folderId) {
    switch (folderId & 0xff) {
        case folderid::kProfile: return std::filesystem::path();
        case folderid::kAppData: return std::filesystem::path("AppData") / "Roaming";
        case folderid::kLocalAppData: return std::filesystem::path("AppData") / "Local";
        case folderid::kDesktopDirectory: return std::filesystem::path("Desktop");
        case folderid::kPersonal: return std::filesystem::path("Documents");
        default: return std::nullopt;
    }
}

std::map<std::string, std::string> serviceSettingsEnvironment() {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq && std::strncmp(*e, "HARBO_", 6) == 0) env[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
    }
    // The service's secret stays the service's: a user's program has no use for it, and the user
    // can read that program's environment.
    env.erase("HARBO_HOTSPOT_PASSPHRASE");
    return env;
}

bool lookupAccount(const std::string& userName, RunAs& out) {
    if (userName.empty() || userName.find('\0') != std::string::npos) return false;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    passwd entry{};
    passwd* found = nullptr;
    while (true) {
        const int rc = ::getpwnam_r(userName.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found) return false;
        break;
    }
    out.uid = entry.pw_uid;
    out.gid = entry.pw_gid;
    // The account's supplementary groups, as a login would give them.
    int count = 32;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const auto held = holdAccountDatabase();
    while (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
        if (count <= static_cast<int>(groups.size()) || count > 65536) return false;
        groups.resize(static_cast<std::size_t>(count));
    }
    out.groups.assign(groups.begin(), groups.begin() + count);
    return true;
}

bool mayTakeOtherAccounts() { return ::geteuid() == 0; }

bool accountForUserProgram(const std::string& userName, std::optional<RunAs>& out, std::uint32_t& error) {
    RunAs account;
    const bool known = lookupAccount(userName, account);
    const uid_t self = ::geteuid();
    if (mayTakeOtherAccounts()) {
        // Only an account of this machine can be taken on; the service's own rights never pass
        // to a program started for somebody else.
        if (!known) {
            error = winerr::kAccessDenied;
            return false;
        }
        out = std::move(account);
        return true;
    }
    if (known && account.uid != self) {
        // Without the rights to change ids the program would run as the wrong user.
        error = winerr::kAccessDenied;
        return false;
    }
    // The service already runs as that user, or as an unprivileged account for a user this
    // machine does not know: nothing to change.
    out.reset();
    return true;
}

UserToken& UserToken::operator=(UserToken&& other) noexcept {
    if (this != &other) {
        close();
        owner_ = other.owner_;
        handle_ = other.handle_;
        other.handle_ = 0;
    }
    return *this;
}

bool UserToken::close() {
    if (handle_ == 0 || owner_ == nullptr) return false;
    const TokenHandle h = handle_;
    handle_ = 0;
    return owner_->closeToken(h);
}

std::shared_ptr<IChildProcess> startJudgedProgram(IProcesses& processes, ProcessStart start, const Accounts& accounts,
                                                  std::uint32_t& error, std::string& refused,
                                                  const std::function<void(ProcessStart&)>& ready) {
    refused.clear();
    // The file judged is held, and the start runs it only where the path still leads there.
    struct Judged {
        int fd;
        ~Judged() {
            if (fd >= 0) ::close(fd);
        }
    } const judged{openProgramSafeFor(start.program, accounts, &refused, start.environment ? &*start.environment : nullptr)};
    if (judged.fd < 0) {
        // A missing program stays the system's "file not found".
        std::error_code ec;
        error = std::filesystem::exists(start.program, ec) ? winerr::kAccessDenied : winerr::kFileNotFound;
        return nullptr;
    }
    if (ready) ready(start);
    start.programFile = judged.fd;
    return processes.start(start, error);
}

std::shared_ptr<IChildProcess> createProcessAsUser(ISessions& sessions, IProcesses& processes, const UserToken& token,
                                                   const ProcessStart& what, std::uint32_t& error, std::string* why) {
    if (!sessions.checkProcessStart(token, error)) return nullptr;
    std::string account;
    if (!sessions.tokenAccountName(token, account, error)) return nullptr;
    ProcessStart start = what;
    if (!accountForUserProgram(account, start.runAs, error)) return nullptr;
    // A program in a folder a third account can change is that account's choice, run with the
    // user's ids (and found there by a service of root's).
    const auto runsAs = start.runAs ? start.runAs->uid : static_cast<std::uint32_t>(::geteuid());
    // The group is found (bounded calls) before the start: the program is in it from its first
    // instruction, so nothing it starts stays behind, and no id is written that might by then be
    // another process's.
    SessionGroup group;
    std::string unsafe;
    auto child = startJudgedProgram(processes, start, runsAs, error, unsafe, [&](ProcessStart& judged) {
        group = sessions.sessionGroup(token);
        judged.joinGroup = group.procs;
        judged.groupRefused = group.refused;
    });
    if (!child && !unsafe.empty() && why != nullptr) {
        *why = "the program " + start.program.string() + " is not started: " + unsafe + " (it runs as uid " +
               std::to_string(runsAs) + ", and only that account and root may change it and its folders)";
    }
    return child;
}

SessionGroup::SessionGroup(SessionGroup&& other) noexcept
    : procs(std::exchange(other.procs, -1)), refused(std::move(other.refused)) {}

SessionGroup& SessionGroup::operator=(SessionGroup&& other) noexcept {
    if (this != &other) {
        if (procs >= 0) ::close(procs);
        procs = std::exchange(other.procs, -1);
        refused = std::move(other.refused);
    }
    return *this;
}

SessionGroup::~SessionGroup() {
    if (procs >= 0) ::close(procs);
}

}  // namespace platform
