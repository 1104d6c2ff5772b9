#pragma once
// A stand-in for dnsmasq, the DHCP server of the access points the service runs itself.

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestPlatform.h"

namespace platform::testing {

inline std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A stand-in for dnsmasq: records its arguments, writes the lease the phone gets to the lease file
// it is given (as dnsmasq does once the phone asks), notes its id, and on SIGTERM notes "term" and
// ends at once (its shell waits in `wait`, which a trapped signal ends), as dnsmasq does; a stubborn
// one ignores SIGTERM. Up to its id it runs only the shell's own commands: no program it would
// start can fail or keep it waiting on a loaded machine.
struct StandInDnsmasq {
    explicit StandInDnsmasq(bool stubborn = false) {
        program = dir.path() / "dnsmasq";
        std::ofstream(program) << R"(#!/bin/sh
dir=${0%/*}
echo began > "$dir/began"
for a in "$@"; do printf '%s\n' "$a"; done > "$dir/args"
for a in "$@"; do case "$a" in --dhcp-leasefile=*) lease="${a#*=}";; esac; done
)" << (stubborn ? "trap '' TERM\n" : "trap 'echo term >> \"$dir/ends\"; exit 0' TERM\n")
                               << R"(echo "4102444800 02:a1:b2:c3:d4:05 192.168.49.57 phone *" > "$lease"
echo $$ > "$dir/pid"
while :; do sleep 0.05 & wait $!; done
)";
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }
    // The running stand-in's id, once it has started (0 before).
    pid_t pid() const {
        const std::string text = fileText(dir.path() / "pid");
        return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
    }
    // Waits for it to have started; a loaded machine may take its time.
    bool started() const { return platform::testing::waitUntil([&] { return pid() > 0; }, std::chrono::seconds(30)); }
    // How far it got, for a failure's message.
    std::string progress() const {
        std::string out = "the stand-in ";
        out += std::filesystem::exists(dir.path() / "began") ? "began" : "never began";
        out += std::filesystem::exists(dir.path() / "args") ? ", noted its arguments" : "";
        out += pid() > 0 ? ", noted its id" : "";
        return out;
    }
    std::vector<std::string> args() const {
        std::vector<std::string> out;
        std::istringstream in(fileText(dir.path() / "args"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Ended and collected: its id names no process any more (not even a zombie).
    bool gone() const {
        const pid_t p = pid();
        return p > 0 && platform::testing::waitUntil([p] { return ::kill(p, 0) != 0 && errno == ESRCH; }, std::chrono::seconds(10));
    }
    bool askedToEnd() const { return fileText(dir.path() / "ends") == "term\n"; }

    TempDir dir;
    std::filesystem::path program;
};

}  // namespace platform::testing
