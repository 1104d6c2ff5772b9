// The host's side of the roads on the real daemons: boots the test guest once, runs this same
// program's GuestRoads tests inside it (shuffled, as every program runs), and reports each road's
// result here. The daemons' logs stay in the build tree's guest-run/out/logs/ after the run.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "GuestMachine.h"
#include "TestPlatform.h"

namespace fs = std::filesystem;

namespace {

// One road's result in the guest's gtest report.
struct RoadResult {
    std::string name;
    std::string outcome;  // "passed", "failed", "skipped"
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

std::vector<RoadResult> roadsOf(const std::string& xml) {
    std::vector<RoadResult> out;
    const std::regex testcase(R"re(<testcase name="([^"]*)"[^>]*?result="([a-z]*)"[^>]*?classname="([^"]*)"[^>]*?(/>|>([\s\S]*?)</testcase>))re");
    const std::regex message(R"re(<(failure|skipped) message="([^"]*)")re");
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), testcase); it != std::sregex_iterator(); ++it) {
        RoadResult r;
        r.name = (*it)[3].str() + "." + (*it)[1].str();
        const std::string body = (*it)[5].str();
        r.outcome = (*it)[2].str() == "skipped" ? "skipped" : "passed";
        for (auto m = std::sregex_iterator(body.begin(), body.end(), message); m != std::sregex_iterator(); ++m) {
            if ((*m)[1].str() == "failure") r.outcome = "failed";
            r.detail += unescapeXml((*m)[2].str()) + "\n";
        }
        out.push_back(std::move(r));
    }
    return out;
}

std::string tail(const std::string& text, std::size_t n) { return text.size() > n ? text.substr(text.size() - n) : text; }

}  // namespace

TEST(GuestSuite, TheRoadsRunOnTheRealDaemonsInATestGuest) {
    if (const std::string why = guest::GuestMachine::missing(); !why.empty()) GTEST_SKIP() << why;
    guest::GuestMachine machine(fs::path(HARBO_GUEST_RUN_DIR));
    const std::string report = std::string(guest::GuestMachine::kGuestFolder) + "/roads.xml";
    std::string job = "export HARBO_IN_GUEST=1 HARBO_GUEST_OUT=" + std::string(guest::GuestMachine::kGuestFolder) + "\n";
    if (const char* seed = std::getenv("GTEST_RANDOM_SEED")) job += "export GTEST_RANDOM_SEED=" + std::string(seed) + "\n";
    const char* filter = std::getenv("HARBO_GUEST_FILTER");
    job += "exec " + fs::canonical("/proc/self/exe").string() + " --gtest_filter='" +
           std::string(filter && *filter ? filter : "GuestRoads.*") + "' --gtest_shuffle --gtest_color=no --gtest_output=xml:" +
           report + "\n";

    const auto result = machine.run(job, std::chrono::minutes(25));
    const std::string where = "\nthe guest's console and the daemons' logs: " + machine.folder().string();
    ASSERT_FALSE(result.timedOut) << "the guest ran past its bound" << where << "\n" << tail(result.jobOutput, 8000);
    ASSERT_TRUE(result.setupFailure.empty()) << result.setupFailure << where << "\n" << tail(result.console, 4000);
    ASSERT_TRUE(result.status.has_value()) << "the guest ended without the job's status" << where << "\n"
                                           << tail(result.console, 4000);

    const auto roads = roadsOf(platform::testing::readFile(machine.folder() / "out" / "roads.xml"));
    ASSERT_FALSE(roads.empty()) << "no road ran" << where << "\n" << tail(result.jobOutput, 8000);
    std::string table;
    std::size_t failed = 0;
    for (const auto& r : roads) {
        table += r.outcome + "  " + r.name + "\n";
        if (r.outcome != "passed") table += "    " + std::regex_replace(r.detail, std::regex("\n(?=.)"), "\n    ");
        failed += r.outcome == "failed" ? 1 : 0;
    }
    std::cout << "roads on the real daemons (guest):\n" << table;
    EXPECT_EQ(failed, 0u) << table << where << "\n" << tail(result.jobOutput, 12000);
    EXPECT_EQ(*result.status, 0) << tail(result.jobOutput, 4000);
}
