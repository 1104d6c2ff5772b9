#include "Utils/WlanConsole.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "Utils/LogRepeats.h"
#include "platform/Platform.h"

namespace osko {
namespace {

struct Said {
    std::mutex mutex;
    std::map<std::string, std::uint32_t> failing;  // call -> the error said last, while it fails
    LogRepeats repeats;
};

Said& said() {
    static Said s;
    return s;
}

std::int64_t nowMs() {
    if (platform::isInstalled()) return platform::current().clock.steadyNowMs();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Under the lock, so the lines come out whole and in order.
void sayLocked(Said& s, const std::string& call, std::uint32_t error) {
    const auto [it, first] = s.failing.try_emplace(call, error);
    if (!first && it->second == error) return;
    it->second = error;
    std::vector<LogRepeats::Out> lines;
    s.repeats.take(0, call + " failed with error: " + std::to_string(error), 0, nowMs(), lines);
    for (const auto& line : lines) std::printf("%s\n", line.line.c_str());
    if (!lines.empty()) std::fflush(stdout);
}

// The call's result: a failure is said (when it is news), a success ends the failure.
bool note(const char* call, std::uint32_t error) {
    Said& s = said();
    std::lock_guard lock(s.mutex);
    if (error == 0) {
        s.failing.erase(call);
        return true;
    }
    sayLocked(s, call, error);
    return false;
}

}  // namespace

bool listWlanInterfacesOrSay(platform::IWlan& wlan, std::vector<platform::WlanInterfaceInfo>& out) {
    return note("WlanOpenHandle", wlan.openClient()) && note("WlanEnumInterfaces", wlan.listInterfaces(out));
}

void testhooks::resetWlanConsole() {
    Said& s = said();
    std::lock_guard lock(s.mutex);
    s.failing.clear();
    s.repeats.clear();
}

}  // namespace osko
