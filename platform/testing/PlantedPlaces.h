#pragma once
// The places where a file that a setting or a simulated world names may lie, and the ways another
// local account (uid 65534) has to steer them: a folder of its own, and its link (in a shared
// sticky folder, as /tmp) to a folder of root's. For tests run as root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "TestPlatform.h"

namespace platform::testing {

struct PlantedPlaces {
    static constexpr std::uint32_t kOtherAccount = 65534;

    TempDir dir;
    std::filesystem::path roots = dir.path() / "roots";      // a folder of root's
    std::filesystem::path theirs = dir.path() / "theirs";    // a folder of the other account's
    std::filesystem::path shared = dir.path() / "tmp";       // root's, sticky, open to all
    std::filesystem::path link = shared / "toRoots";         // the other account's link to roots
    std::filesystem::path ownLink = dir.path() / "mine";     // root's own link to roots
    std::filesystem::path kept = roots / "kept";             // a file of root's no world may take away
    std::filesystem::path report = roots / "phones.jsonl";   // one no world may append to

    PlantedPlaces() {
        namespace fs = std::filesystem;
        const fs::perms open = platform::testing::kOpen;
        fs::permissions(dir.path(), open);
        fs::create_directory(roots);
        fs::permissions(roots, open);
        fs::create_directory(theirs);
        fs::permissions(theirs, open);
        EXPECT_EQ(::chown(theirs.c_str(), kOtherAccount, kOtherAccount), 0);
        fs::create_directory(shared);
        fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
        fs::create_directory_symlink(roots, link);
        EXPECT_EQ(::lchown(link.c_str(), kOtherAccount, kOtherAccount), 0);
        fs::create_directory_symlink(roots, ownLink);
        std::ofstream(kept) << "root's own\n";
        std::ofstream(report) << "root's own\n";
    }

    // A world at file, of the account owner, whose USB phone (plugged in at once) takes plugAgain
    // away and whose phones report to report.
    static std::filesystem::path world(const std::filesystem::path& file, const std::filesystem::path& plugAgain,
                                       const std::filesystem::path& report, std::uint32_t owner) {
        const nlohmann::json usb{{"pluggedInAfterMs", 0}, {"plugAgainFile", plugAgain.string()}};
        std::ofstream(file) << nlohmann::json{{"phoneReport", report.string()},
                                              {"phones", {{{"name", "Demo Phone"}, {"usb", usb}}}}}
                                   .dump();
        EXPECT_EQ(::chown(file.c_str(), owner, owner), 0);
        return file;
    }

    // The file of root's is there, and root's report as it was.
    bool untouched() const { return readFile(kept) == "root's own\n" && readFile(report) == "root's own\n"; }
};

}  // namespace platform::testing
