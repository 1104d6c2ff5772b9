// harbo-judge [--list] [--env NAME=VALUE]... PROGRAM...: whether this account may run each program,
// by the rule of platform::programSafeFor: no account but this one and root can change it, its
// folders, the links on its way, anything running it loads or any place the loader would look for
// that, with the environment it will run with (this one's, each --env entry in place of the
// variable of its name). Exit 0 when every program may run; else 1, with one line naming the first
// program refused, what failed and the account at fault; 2 for a command line it does not take.
// --list writes to standard output what was judged for each program (up to a refusal): a line
// "program PATH", then "file PATH" for each file and "folder PATH" for each folder the loader may
// search, a backslash and control bytes of a path written as "\ooo".
//
// The demo scripts run it before any other program of the build: it links nothing of the build and
// names no run path, so the shell can judge it by a rule simple enough to hold whole
// (scripts/shell-judge.sh), and it judges the rest by the same rule as the service.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/safe_files.h"

extern char** environ;

namespace {

// A path on a line of its own: a backslash and every control byte as "\ooo", so that no name
// can end the line or forge another.
std::string lineOf(const std::string& path) {
    std::string out;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> environment;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) environment.emplace_back(*e);
    bool list = false;
    int i = 1;
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "--list") == 0) {
            list = true;
            continue;
        }
        if (std::strcmp(argv[i], "--env") != 0 || i + 1 >= argc) break;
        const std::string entry = argv[++i];
        const std::size_t equals = entry.find('=');
        if (equals == std::string::npos || equals == 0) {
            std::fprintf(stderr, "harbo-judge: --env takes NAME=VALUE, not %s\n", lineOf(entry).c_str());
            return 2;
        }
        const std::string name = entry.substr(0, equals + 1);
        std::erase_if(environment, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
        environment.push_back(entry);
    }
    if (i >= argc || std::strncmp(argv[i], "--", 2) == 0) {
        std::fprintf(stderr, "usage: harbo-judge [--list] [--env NAME=VALUE]... PROGRAM...\n");
        return 2;
    }
    const auto account = static_cast<std::uint32_t>(::geteuid());
    for (; i < argc; ++i) {
        std::string why;
        platform::JudgedPlaces judged;
        const bool taken = platform::programSafeFor(argv[i], account, &why, &environment, list ? &judged : nullptr).has_value();
        if (list) {
            std::printf("program %s\n", lineOf(argv[i]).c_str());
            for (const auto& file : judged.files) std::printf("file %s\n", lineOf(file.string()).c_str());
            for (const auto& folder : judged.folders) std::printf("folder %s\n", lineOf(folder.string()).c_str());
            std::fflush(stdout);
        }
        if (taken) continue;
        std::fprintf(stderr, "harbo-judge: the program %s is not run: %s (only this account and root may change it and its folders)\n",
                     lineOf(argv[i]).c_str(), lineOf(why).c_str());
        return 1;
    }
    return 0;
}
