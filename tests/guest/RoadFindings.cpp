#include "RoadFindings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include "networkmanager/NmTethering.h"

namespace guest {
namespace {

using Ms = long long;  // milliseconds since 1970

// Each line of text, without its line end, to f; f returns false to stop.
template <typename F>
void eachLine(std::string_view text, F&& f) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!f(line) || end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

struct ServiceLine {
    Ms at;
    std::string message;  // what follows the line's tags
};

// The service's stamped lines ("[2026-12-16 12:04:33.123][info]:<tags>:message"), their times in
// UTC by the offset the kept log's first line gives (none: UTC). Its standard error, which follows,
// has no stamps.
std::vector<ServiceLine> serviceLines(const std::string& log) {
    std::vector<ServiceLine> out;
    Ms offset = 0;
    const std::string_view clock = kServiceLogClock;
    eachLine(log, [&](std::string_view line) {
        if (line.substr(0, clock.size()) == clock) {
            const std::string zone(line.substr(clock.size()));
            int hours = 0, minutes = 0;
            char sign = '+';
            if (std::sscanf(zone.c_str(), "%c%2d%2d", &sign, &hours, &minutes) == 3) {
                offset = (sign == '-' ? -1 : 1) * (hours * 60 + minutes) * 60 * 1000LL;
            }
            return true;
        }
        const std::string head(line.substr(0, 25));
        std::tm t{};
        int ms = 0;
        if (std::sscanf(head.c_str(), "[%4d-%2d-%2d %2d:%2d:%2d.%3d]", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                        &t.tm_min, &t.tm_sec, &ms) != 7) {
            return true;
        }
        t.tm_year -= 1900;
        t.tm_mon -= 1;
        // The tags end at the first "]:" after the module's tag.
        const auto module = line.find("[ConntctionModule]");
        const auto tags = line.find("]:", module == std::string_view::npos ? 0 : module);
        out.push_back({static_cast<Ms>(::timegm(&t)) * 1000 + ms - offset,
                       std::string(tags == std::string_view::npos ? line : line.substr(tags + 2))});
        return true;
    });
    return out;
}

// When the road failed, as the kept log's kRoadFailedAt line says.
std::optional<Ms> roadFailure(const std::string& log) {
    std::optional<Ms> at;
    const std::string_view marker = kRoadFailedAt;
    eachLine(log, [&](std::string_view line) {
        if (line.substr(0, marker.size()) != marker) return true;
        const std::string stamp(line.substr(marker.size()));
        char* end = nullptr;
        const long long ms = std::strtoll(stamp.c_str(), &end, 10);
        if (end != stamp.c_str()) at = ms;
        return !at;
    });
    return at;
}

// Notes when the running test's first check failed (the wall clock: the service's and the
// daemons' stamps are of the same clock).
std::atomic<long long> firstFailure{-1};

class FailureClock final : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { firstFailure = -1; }
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (!result.failed()) return;
        const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
        long long none = -1;
        firstFailure.compare_exchange_strong(none, now);
    }
};

[[maybe_unused]] const bool kFailureClockRegistered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FailureClock);
    return true;
}();

// A daemon's stamp in seconds since 1970: wpa_supplicant -t opens its lines with
// "1765886673.123456: ", NetworkManager writes "<info>  [1765886673.1234] ".
std::optional<Ms> daemonStamp(std::string_view line) {
    std::size_t at = 0;
    if (line.empty() || line[0] < '0' || line[0] > '9') {
        at = line.find('[');
        if (at == std::string_view::npos || at > 16) return std::nullopt;
        ++at;
    }
    const std::string stamp(line.substr(at, 24));
    char* end = nullptr;
    const long long seconds = std::strtoll(stamp.c_str(), &end, 10);
    if (end == stamp.c_str() || *end != '.') return std::nullopt;
    Ms ms = 0;
    int digits = 0;
    for (const char* p = end + 1; *p >= '0' && *p <= '9'; ++p, ++digits) {
        if (digits < 3) ms = ms * 10 + (*p - '0');
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 3; ++digits) ms *= 10;
    return seconds * 1000 + ms;
}

// The daemon's proof that what the service waited for came up.
struct Up {
    Ms at;
    std::string where;  // the interface
    std::string sign;   // the daemon's own words for it
};

// The interfaces the service's Wi-Fi Direct groups run on: the one it adds for a group of its own
// ("wfd-<radio>", an access point of its own), or the group interface wpa_supplicant adds for a
// group the service asks it for ("p2p-<radio>-<n>"; "p2p-dev-<radio>" is a P2P device, never a group).
bool groupInterface(std::string_view name) {
    return name.starts_with("wfd-") || (name.starts_with("p2p-") && !name.starts_with("p2p-dev-"));
}

// wpa_supplicant's access point up between from and until: "<interface>: AP-ENABLED" on interface,
// or, for the service's Wi-Fi Direct group (interface empty), on one of its group interfaces, or
// wpa_supplicant's "P2P-GROUP-STARTED <interface> GO" there (a group the PC owns; one it joined as a
// client is another's).
std::optional<Up> accessPointUp(const std::string& log, Ms from, Ms until, const std::string& interface) {
    const auto ours = [&](std::string_view where) {
        return interface.empty() ? groupInterface(where) : where == interface;
    };
    std::optional<Up> up;
    eachLine(log, [&](std::string_view line) {
        const auto at = daemonStamp(line);
        if (!at || *at < from) return true;
        if (*at > until) return false;
        std::string_view where;
        std::string sign;
        if (const auto enabled = line.find(": AP-ENABLED"); enabled != std::string_view::npos) {
            const auto start = line.rfind(' ', enabled);
            where = line.substr(start + 1, enabled - start - 1);
            sign = "AP-ENABLED";
        } else if (const auto group = line.find("P2P-GROUP-STARTED ");
                   group != std::string_view::npos && interface.empty()) {
            const auto start = group + std::string_view("P2P-GROUP-STARTED ").size();
            const auto end = line.find(' ', start);
            if (end == std::string_view::npos) return true;
            where = line.substr(start, end - start);
            if (line.substr(end + 1, line.find(' ', end + 1) - end - 1) != "GO") return true;
            sign = "P2P-GROUP-STARTED";
        } else {
            return true;
        }
        if (!ours(where)) return true;
        up = Up{*at, std::string(where), sign};
        return false;
    });
    return up;
}

// NetworkManager's activation of the service's hotspot profile between from and until:
// "device (<interface>): Activation: starting connection '<profile>'", then that device's
// "Activation: successful, device activated".
std::optional<Up> hotspotActivated(const std::string& log, Ms from, Ms until) {
    const std::string starting =
        std::string("Activation: starting connection '") + platform::networkmanager::NmTethering::kProfileName + "'";
    std::string device;
    std::optional<Up> up;
    eachLine(log, [&](std::string_view line) {
        const auto at = daemonStamp(line);
        if (!at || *at < from) return true;
        if (*at > until) return false;
        const auto named = line.find("device (");
        if (named == std::string_view::npos) return true;
        const auto nameEnd = line.find(')', named);
        const std::string_view name = line.substr(named + 8, nameEnd - named - 8);
        if (line.find(starting) != std::string_view::npos) {
            device = std::string(name);
        } else if (!device.empty() && name == device &&
                   line.find("Activation: successful, device activated") != std::string_view::npos) {
            up = Up{*at, device, "device activated"};
            return false;
        }
        return true;
    });
    return up;
}

enum class Proof { AccessPoint, Activation };

// A bounded wait of the service's: what it waited for, its line as it asks, its line when the wait
// ran out, where the daemon's log shows it up.
struct Wait {
    const char* what;
    const char* request;
    const char* ranOut;
    Proof proof;
};

constexpr Wait kWaits[] = {
    {"the Wi-Fi Direct group", "start wifi direct ...", "wifi direct not started within", Proof::AccessPoint},
    {"NetworkManager's hotspot", "Start Ap, ssid name is", "the hotspot did not come up in time", Proof::Activation},
    {"the hotspot's own access point", "Start Ap, ssid name is", "did not start: not in time", Proof::AccessPoint},
};

std::string seconds(Ms ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000);
    return text;
}

// The interface in "the access point on <interface> did not start", or empty.
std::string namedInterface(const std::string& message) {
    const std::string before = "the access point on ";
    const auto at = message.find(before);
    if (at == std::string::npos) return {};
    const auto from = at + before.size();
    return message.substr(from, message.find(' ', from) - from);
}

}  // namespace

long long roadFailedAt() { return firstFailure; }

std::string lateDaemonFinding(const std::string& serviceLog, const std::string& wpaSupplicantLog,
                              const std::string& networkManagerLog) {
    const std::vector<ServiceLine> lines = serviceLines(serviceLog);
    if (lines.empty()) return {};
    const Ms failed = roadFailure(serviceLog).value_or(lines.back().at);
    const auto asks = [&](std::size_t line, const Wait& wait) {
        return lines[line].message.find(wait.request) != std::string::npos;
    };
    // The waits that ran out by the failure, each with the request it answers (the last one before),
    // but those the service asked for again before the failure (it went on from there). The last
    // of them is the finding: a later, different wait the service asked for again does not hide an
    // earlier one it never asked for again.
    struct RanOut {
        const Wait* wait;
        std::size_t at;
        std::size_t request;
    };
    std::vector<RanOut> open;
    for (std::size_t i = 0; i < lines.size() && lines[i].at <= failed; ++i) {
        for (const Wait& wait : kWaits) {
            if (lines[i].message.find(wait.ranOut) == std::string::npos) continue;
            std::size_t request = i;
            while (request > 0 && !asks(request, wait)) --request;
            if (!asks(request, wait)) continue;
            open.push_back({&wait, i, request});
            break;
        }
        std::erase_if(open, [&](const RanOut& r) { return r.at < i && asks(i, *r.wait); });
    }
    if (open.empty()) return {};
    const Wait* found = open.back().wait;
    const std::size_t ranOutAt = open.back().at;
    const std::size_t requestAt = open.back().request;
    const Wait& wait = *found;
    // The road's time for the daemon: until the service asks again or its log ends.
    const Ms asked = lines[requestAt].at;
    Ms until = lines.back().at;
    const char* end = "when the service's log ends";
    for (std::size_t j = ranOutAt + 1; j < lines.size(); ++j) {
        if (asks(j, wait)) {
            until = lines[j].at;
            end = "when the service asked again";
            break;
        }
    }
    const Ms waited = lines[ranOutAt].at - asked;
    std::string message = lines[ranOutAt].message;
    while (!message.empty() && message.front() == ' ') message.erase(0, 1);
    if (message.size() > 400) message = "..." + message.substr(message.size() - 400);
    const std::string ranOut = std::string(wait.what) + ": the service's wait ran out " + seconds(waited) +
                               " after its request (\"" + message + "\"); ";
    const bool accessPoint = wait.proof == Proof::AccessPoint;
    const auto up = accessPoint ? accessPointUp(wpaSupplicantLog, asked, until, namedInterface(message))
                                : hotspotActivated(networkManagerLog, asked, until);
    const std::string daemon = accessPoint ? "wpa_supplicant" : "NetworkManager";
    if (!up) {
        return "daemon never up: " + ranOut + daemon + " had not brought it up " + seconds(until - asked) +
               " after the request, " + end;
    }
    const Ms took = up->at - asked;
    const std::string cameUp = daemon + " brought it up on " + up->where + " " + seconds(took) +
                               " after the request (" + up->sign + ")";
    return took > waited ? "late daemon: " + ranOut + cameUp + ", after the service had given up"
                         : "daemon in time: " + ranOut + cameUp + ", within the service's wait";
}

}  // namespace guest
