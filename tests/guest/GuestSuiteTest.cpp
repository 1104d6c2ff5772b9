// The host's side of the roads on the real daemons: boots the test guest once, runs this same
// program's GuestRoads tests inside it (shuffled, as every program runs), and reports each road's
// result here, with, for a road that failed because a daemon came up after the service's wait for
// it ran out, what came up when (RoadFindings.h). The daemons' logs stay in the build tree's
// guest-run/out/logs/ after the run.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <regex>
#include <string_view>

#include "ChildProcess.h"
#include "GuestMachine.h"
#include "RequiredSkip.h"
#include "RoadFindings.h"
#include "TestPlatform.h"

namespace fs = std::filesystem;

namespace {

// One road's result in the guest's gtest report.
struct RoadResult {
    std::string name;
    std::string outcome;  // "passed", "failed", "skipped"
    std::string seconds;  // how long the road took in the guest, as the report gives it
    std::string detail;   // the failure or skip messages
};

std::string unescapeXml(std::string text) {
    const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&#x0A;", "\n"}, {"&#x0D;", ""}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + std::strlen(to)))
            text.replace(at, std::strlen(from), to);
    }
    return text;
}

// The value of attribute name in the tag text, unescaped.
std::string attribute(const std::string& tag, const std::string& name) {
    const std::string key = " " + name + "=\"";
    const auto at = tag.find(key);
    if (at == std::string::npos) return {};
    const auto from = at + key.size();
    return unescapeXml(tag.substr(from, tag.find('"', from) - from));
}

// Each test case of a gtest XML report (scanned, not matched by one expression: a report of
// long failure messages would overflow a regular expression's recursion).
std::vector<RoadResult> roadsOf(const std::string& xml) {
    std::vector<RoadResult> out;
    for (std::size_t at = xml.find("<testcase "); at != std::string::npos; at = xml.find("<testcase ", at + 1)) {
        const auto tagEnd = xml.find('>', at);
        if (tagEnd == std::string::npos) break;
        const std::string tag = xml.substr(at, tagEnd - at);
        RoadResult r;
        r.name = attribute(tag, "classname") + "." + attribute(tag, "name");
        r.outcome = attribute(tag, "result") == "skipped" ? "skipped" : "passed";
        r.seconds = attribute(tag, "time");
        if (tag.back() != '/') {
            const auto end = xml.find("</testcase>", tagEnd);
            const std::string body = xml.substr(tagEnd, end == std::string::npos ? std::string::npos : end - tagEnd);
            for (const char* kind : {"<failure ", "<skipped "}) {
                for (auto m = body.find(kind); m != std::string::npos; m = body.find(kind, m + 1)) {
                    if (kind[1] == 'f') r.outcome = "failed";
                    r.detail += attribute(body.substr(m, body.find('>', m) - m), "message") + "\n";
                }
            }
        }
        out.push_back(std::move(r));
    }
    return out;
}

std::string tail(const std::string& text, std::size_t n) { return text.size() > n ? text.substr(text.size() - n) : text; }

}  // namespace

TEST(GuestSuite, TheRoadsRunOnTheRealDaemonsInATestGuest) {
    if (const std::string why = guest::GuestMachine::missing(); !why.empty()) HARBO_SKIP_NEEDING("the QEMU test guest", why);
    guest::GuestMachine machine(fs::path(HARBO_GUEST_RUN_DIR));
    std::string job = "export HARBO_IN_GUEST=1 HARBO_GUEST_OUT=" + std::string(guest::GuestMachine::kGuestFolder) + "\n";
    if (const char* seed = std::getenv("GTEST_RANDOM_SEED")) job += "export GTEST_RANDOM_SEED=" + std::string(seed) + "\n";
    // The package road's apt-get, when a stand-in is named (HARBO_GUEST_APT: an absolute path the
    // guest sees, which the job's shell takes as it is).
    std::vector<fs::path> needs{fs::canonical("/proc/self/exe"), HARBO_SERVICE_PATH, HARBO_GUEST_PHONE};
    if (const char* apt = std::getenv("HARBO_GUEST_APT"); apt && *apt) {
        ASSERT_TRUE(fs::path(apt).is_absolute() && std::string_view(apt).find_first_of("'\n") == std::string_view::npos)
            << "HARBO_GUEST_APT is not an absolute path the guest's shell can take as it is: " << apt;
        job += "export HARBO_GUEST_APT='" + std::string(apt) + "'\n";
        needs.emplace_back(apt);
    }
    // The Debian package of this build (as docs/REAL-PC.md makes it), for the roads that install it.
    {
        const fs::path made = machine.folder() / "package";
        const auto cpack = platform::testing::runProgram(
            {HARBO_CPACK_COMMAND, "--config", std::string(HARBO_BUILD_DIR) + "/CPackConfig.cmake", "-B", made.string()}, {},
            {}, std::chrono::seconds(600));
        ASSERT_EQ(cpack.exitCode, 0) << "the package: " << cpack.out << cpack.err;
        for (const auto& e : fs::directory_iterator(made)) {
            if (e.path().extension() != ".deb") continue;
            fs::copy_file(e.path(), machine.folder() / "out" / e.path().filename(), fs::copy_options::overwrite_existing);
            job += "export HARBO_GUEST_PACKAGE=" + std::string(guest::GuestMachine::kGuestFolder) + "/" +
                   e.path().filename().string() + "\n";
        }
        fs::remove_all(made);
    }
    // The laptop's roads run after all the others, in a run of their own: taking wlan0 off the home
    // access point at their end sets NetworkManager scanning on it every few seconds for a minute or
    // two, and each scan takes the radio off the channel of a group or hotspot that a road after them
    // runs on it (the emulated radio answers no phone meanwhile).
    std::vector<std::pair<std::string, std::string>> runs;  // filter, report
    if (const char* filter = std::getenv("HARBO_GUEST_FILTER"); filter && *filter) {
        runs.emplace_back(filter, "roads.xml");
    } else {
        runs.emplace_back("GuestRoads.*:GuestRememberedRoad.*:GuestInstalledService.*", "roads.xml");
        runs.emplace_back("GuestLaptopRoads.*", "laptop-roads.xml");
    }
    job += "status=0\n";
    const fs::path self = fs::canonical("/proc/self/exe");
    for (const auto& [filter, file] : runs) {
        job += self.string() + " --gtest_filter='" + filter +
               "' --gtest_shuffle --gtest_color=no --gtest_output=xml:" + guest::GuestMachine::kGuestFolder + "/" + file +
               " || status=1\n";
    }
    job += "exit $status\n";

    // The build under test and its sources, which the roads run by their paths on the host.
    const auto result = machine.run(job, needs, std::chrono::minutes(55));
    const std::string where = "\nthe guest's console and the daemons' logs: " + machine.folder().string();
    ASSERT_FALSE(result.timedOut) << "the guest ran past its bound" << where << "\n" << tail(result.jobOutput, 8000);
    ASSERT_TRUE(result.setupFailure.empty()) << result.setupFailure << where << "\n" << tail(result.console, 4000);
    ASSERT_TRUE(result.status.has_value()) << "the guest ended without the job's status" << where << "\n"
                                           << tail(result.console, 4000);

    std::vector<RoadResult> roads;
    for (const auto& [filter, file] : runs) {
        for (auto& road : roadsOf(platform::testing::readFile(machine.folder() / "out" / file))) roads.push_back(std::move(road));
    }
    ASSERT_FALSE(roads.empty()) << "no road ran" << where << "\n" << tail(result.jobOutput, 8000);
    std::string table;
    std::size_t failed = 0;
    // A failed road whose service log was kept says whether a daemon came up after the service's
    // wait for it ran out. The daemons' logs (large) are read once, for the first such road.
    const fs::path logs = machine.folder() / "out" / "logs";
    std::optional<std::pair<std::string, std::string>> daemons;  // wpa_supplicant's, NetworkManager's
    for (const auto& r : roads) {
        table += r.outcome + "  " + r.name + "  (" + (r.seconds.empty() ? "?" : r.seconds) + " s)\n";
        if (r.outcome != "passed") table += "    " + r.detail;
        failed += r.outcome == "failed" ? 1 : 0;
        const fs::path kept = logs / ("service-" + r.name.substr(r.name.find('.') + 1) + ".log");
        if (r.outcome != "failed" || !fs::exists(kept)) continue;
        if (!daemons) {
            daemons.emplace(platform::testing::readFile(logs / "wpa_supplicant.log"),
                            platform::testing::readFile(logs / "NetworkManager.log"));
        }
        const std::string finding =
            guest::lateDaemonFinding(platform::testing::readFile(kept), daemons->first, daemons->second);
        if (!finding.empty()) table += "    " + finding + "\n";
    }
    std::cout << "roads on the real daemons (guest, accel=" << result.accelerator
              << (result.kvmPassedOver.empty() ? "" : "; KVM passed over: " + result.kvmPassedOver) << "):\n"
              << table;
    EXPECT_EQ(failed, 0u) << table << where << "\n" << tail(result.jobOutput, 12000);
    EXPECT_EQ(*result.status, 0) << tail(result.jobOutput, 4000);
}
