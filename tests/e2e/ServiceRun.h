#pragma once
// One run of the built harboService as a child process, for the end-to-end suites: the shared run
// (platform/testing/ServiceRun.h) with this build's programs, the checks of a clean stop, stand-in
// PC programs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Acl.h"
#include "DemoPhones.h"
#include "ServiceRunSupport.h"
#include "TestPlatform.h"

namespace e2e {

using nlohmann::json;
using namespace platform::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How many lines of text begin with prefix.
inline std::size_t linesStartingWith(const std::string& text, const std::string& prefix) {
    std::istringstream in(text);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// How many times the log tells of a line that contains text: its lines, and the repeats counted
// in the lines that end in " (repeated N times)" (the service writes a line that repeats within a
// minute once, and its count later).
inline std::size_t timesLogged(const std::string& log, const std::string& text) {
    std::istringstream in(log);
    std::size_t n = 0;
    const std::string tail = " times)";
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find(text) == std::string::npos) continue;
        const auto count = line.rfind(" (repeated ");
        if (count != std::string::npos && line.size() > tail.size() &&
            line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
            n += std::stoul(line.substr(count + 11));
        } else {
            ++n;
        }
    }
    return n;
}

// The hotspot profile's uuid, as the service names its own access point to NetworkManager.
constexpr const char* kHotspotUuid = "6cd33f5c-1d33-4099-bcde-8fded653e1b5";
// The "error" of a connect's reply when the attempt was cancelled (a stop cancels every one).
constexpr int kCancelled = -10005;

// The simulated PC's radios: a Bluetooth adapter with its network adapter, a Wi-Fi interface, a
// hotspot with an internet connection.
inline const json kPcRadios = simPcRadios();

// How long a stopped service may take to end before a test calls it hung: far beyond what a busy
// machine's sanitizer build needs, so that only a stop that waits on something fails.
constexpr auto kStopBound = 30s;

// Where each thread of a process is now (its name, state and what it waits in), for the message of
// a stop that did not end.
inline std::string threadsOf(pid_t pid) {
    std::ostringstream out;
    std::error_code ec;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
        std::string name = readFile(task.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        std::string state;
        std::istringstream status(readFile(task.path() / "status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("State:", 0) == 0) state = line.substr(std::min(line.size(), line.find_first_not_of(" \t", 6)));
        }
        std::string syscall = readFile(task.path() / "syscall");
        syscall = syscall.substr(0, syscall.find(' '));
        out << task.path().filename().string() << " " << name << " " << state << " in "
            << readFile(task.path() / "wchan") << " (system call " << syscall << ")\n";
    }
    return out.str();
}

// One run of this build's service on a state folder of its own.
class ServiceRun : public platform::testing::BuiltServiceRun {
public:
    explicit ServiceRun(bool simulatedWorld = true)
        : platform::testing::BuiltServiceRun(HARBO_SERVICE_PATH, HARBO_REG_PATH, simulatedWorld) {}
    // SIGTERM, a prompt exit 0, and the stop sequence's last line.
    void stopsCleanly() {
        const auto status = stop(SIGTERM, kStopBound);
        ASSERT_TRUE(status.has_value()) << "did not stop";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_NE(log().find("OnStop end ..."), std::string::npos);
    }
    // The start-up has named the service's hotspot. The command API answers from the first moment,
    // so a connect asked before this step opens the hotspot under the name for an unnamed one.
    bool hotspotNamed() {
        return waitUntil([&] { return log().find("get osko AP ssid: osko_") != std::string::npos; }, 60s);
    }
    // The start-up has reported on logind (it answered, it did not answer in time, or it is not
    // there). From then on a session logind adds is a logon to the service; one added before may
    // already be in the service's first read of the sessions, which is no logon (a user who was
    // at the PC all along).
    bool sessionsReported(std::chrono::milliseconds bound = 60s) {
        return waitUntil([&] { return log().find("system service for user sessions: ") != std::string::npos; }, bound);
    }
};

// A stand-in program under a PC client's file name: writes its arguments, one a line, and its
// user id last, to <file>.args (whole, by a rename) in the state folder (or in outFolder, one the
// user it runs as may write), then ends.
inline void installStandIn(const fs::path& program, const std::string& outFolder = "$HARBO_STATE_DIR") {
    fs::create_directories(program.parent_path());
    std::ofstream script(program);
    const std::string out = outFolder + "/" + program.filename().string() + ".args";
    script << "#!/bin/sh\n{ printf '%s\\n' \"$@\"; id -u; } > \"" << out << ".new\"\n"
           << "mv \"" << out << ".new\" \"" << out << "\"\n";
    script.close();
    fs::permissions(program, platform::testing::kOpen);
}

// The arguments of the stand-in's last start (its user id last), once it has started.
inline std::vector<std::string> standInStart(const fs::path& state, const std::string& program) {
    const fs::path file = state / (program + ".args");
    if (!waitUntil([&] { return fs::exists(file); }, 90s)) return {};
    std::vector<std::string> lines;
    std::istringstream in(readFile(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// State folders that another local account (uid 65534) made or planted first in a shared folder
// of root's with the sticky bit, as /tmp is, or that a POSIX ACL lets it write: root's own folder
// given an entry for it, and a folder below one whose default ACL gives it one (made with a plain
// mkdir, or missing). Each names the folder below which nothing may be written, and what the
// refusal names.
class PlantedStateFolders {
public:
    static constexpr std::uint32_t kAccount = 65534;
    struct Planted {
        const char* what;
        fs::path folder;   // HARBO_STATE_DIR
        fs::path watched;  // nothing below it may change
        std::string names; // the refusal's reason
    };
    PlantedStateFolders() {
        fs::permissions(dir_.path(), platform::testing::kOpen);
        const fs::path shared = dir_.path() / "tmp";
        fs::create_directory(shared);
        fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
        const fs::path roots = dir_.path() / "roots";
        fs::create_directory(roots);
        fs::permissions(roots, fs::perms::owner_all);
        const fs::path owned = ofAccount(shared / "harbo-2", fs::perms::owner_all);
        // Open to all, with an install folder of its own in it already.
        const fs::path open = ofAccount(shared / "harbo-3", fs::perms::all);
        ofAccount(open / "kapo-install", fs::perms::all);
        const fs::path link = shared / "harbo-4";
        fs::create_directory_symlink(roots, link);
        ownedByAccount(link);
        const fs::path theirs = ofAccount(shared / "theirs", fs::perms::owner_all | fs::perms::others_exec);
        folders_ = {
            {"a folder of the other account's", owned, owned, owned.string() + ": it belongs to another account (uid 65534)"},
            {"a folder of the other account's open to all", open, open,
             open.string() + ": it belongs to another account (uid 65534)"},
            {"the other account's link to a folder of root's", link, roots,
             link.string() + ": a link of another account (uid 65534)"},
            {"a missing folder in the other account's", theirs / "state", theirs,
             theirs.string() + ": it belongs to another account (uid 65534)"},
        };
        aclsMissing_ = platform::testing::aclsMissingIn(dir_.path());
        if (aclsMissing_) return;
        const platform::testing::AclGrant writes{platform::testing::AclGrant::User, kAccount, 7};
        const fs::path written = dir_.path() / "written";
        fs::create_directory(written);
        fs::permissions(written, fs::perms::owner_all);
        EXPECT_EQ(platform::testing::setAcl(written, {writes}), "");
        const fs::path inherits = dir_.path() / "inherits";
        fs::create_directory(inherits);
        EXPECT_EQ(platform::testing::setAcl(inherits, {writes}, platform::testing::AclList::Default), "");
        const fs::path plain = inherits / "plain";
        fs::create_directory(plain);
        const std::string aclReason = ": its ACL lets another account (uid 65534) write it";
        folders_.insert(folders_.end(), {
            {"a folder of root's (0700) that an ACL lets the other account write", written, written,
             written.string() + aclReason},
            {"a folder made with mkdir below one whose default ACL lets the other account write", plain, plain,
             plain.string() + aclReason},
            {"a missing folder below one whose default ACL lets the other account write", inherits / "state", inherits,
             inherits.string() + ": its default ACL lets another account (uid 65534) write what is made in it"},
        });
    }
    const std::vector<Planted>& folders() const { return folders_; }
    // Why the folders an ACL plants are left out: the file system keeps no ACLs.
    const std::optional<std::string>& aclsMissing() const { return aclsMissing_; }

private:
    static void ownedByAccount(const fs::path& p) { EXPECT_EQ(::lchown(p.c_str(), kAccount, kAccount), 0) << p; }
    static fs::path ofAccount(const fs::path& p, fs::perms perms) {
        fs::create_directory(p);
        fs::permissions(p, perms);
        ownedByAccount(p);
        return p;
    }
    platform::testing::TempDir dir_;
    std::vector<Planted> folders_;
    std::optional<std::string> aclsMissing_;
};

}  // namespace e2e
