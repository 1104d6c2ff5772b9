#pragma once
// This process's environment variables set or cleared for a test's scope, and put back as they
// were when it ends (in the reverse order).

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::testing {

struct EnvGuard {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    // Sets k to v, or clears it when v is null.
    void set(const std::string& k, const char* v) {
        const char* old = std::getenv(k.c_str());
        saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
        if (v) ::setenv(k.c_str(), v, 1); else ::unsetenv(k.c_str());
    }
    ~EnvGuard() {
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1); else ::unsetenv(it->first.c_str());
        }
    }
};

}  // namespace platform::testing
