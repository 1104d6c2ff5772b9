// harbo-judge [--env NAME=VALUE]... PROGRAM...: whether this account may run each program, by the
// rule of platform::programSafeFor: no account but this one and root can change it, its folders,
// the links on its way or anything running it loads, with the environment it will run with (this
// one's, each --env entry in place of the variable of its name). Exit 0 when every program may
// run; else 1, with one line naming the first program refused, what failed and the account at
// fault; 2 for a command line it does not take.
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

int main(int argc, char** argv) {
    std::vector<std::string> environment;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) environment.emplace_back(*e);
    int i = 1;
    for (; i + 1 < argc && std::strcmp(argv[i], "--env") == 0; i += 2) {
        const std::string entry = argv[i + 1];
        const std::size_t equals = entry.find('=');
        if (equals == std::string::npos || equals == 0) {
            std::fprintf(stderr, "harbo-judge: --env takes NAME=VALUE, not %s\n", entry.c_str());
            return 2;
        }
        const std::string name = entry.substr(0, equals + 1);
        std::erase_if(environment, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
        environment.push_back(entry);
    }
    if (i >= argc || std::strncmp(argv[i], "--", 2) == 0) {
        std::fprintf(stderr, "usage: harbo-judge [--env NAME=VALUE]... PROGRAM...\n");
        return 2;
    }
    const auto account = static_cast<std::uint32_t>(::geteuid());
    for (; i < argc; ++i) {
        std::string why;
        if (platform::programSafeFor(argv[i], account, &why, &environment)) continue;
        std::fprintf(stderr, "harbo-judge: the program %s is not run: %s (only this account and root may change it and its folders)\n",
                     argv[i], why.c_str());
        return 1;
    }
    return 0;
}
