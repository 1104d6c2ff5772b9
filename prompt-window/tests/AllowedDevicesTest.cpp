/*
 * Checks AllowedDevices against real files: a list is written or left missing, the object is
 * pointed at its folder, and answers come from contains and append or from the file's bytes. One
 * object serves both calls, so a key appended through it must be found by the next contains.
 * Failure shows as false from either call, not as an exception.
 */
#include <gtest/gtest.h>

#include "QtPrinting.h"

#include <filesystem>
#include <fstream>

#include "AllowedDevices.h"
#include "TestPlatform.h"

using platform::testing::readFile;
using platform::testing::TempDir;
namespace fs = std::filesystem;

namespace {

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

void writeList(const fs::path& folder, const std::string& content) {
    fs::create_directories(folder);
    std::ofstream(folder / "allow_devices", std::ios::binary) << content;
}

}  // namespace

TEST(AllowedDevices, AMissingFolderAndFileAreCreatedEmpty) {
    TempDir dir;
    const fs::path folder = dir.path() / "Roaming" / "LinkGlance";
    // The temporary object alone must create both missing levels, Roaming and LinkGlance, and the
    // file; the lookup in the new list then finds nothing.
    EXPECT_FALSE(AllowedDevices(q(folder)).contains("1a2b"));
    ASSERT_TRUE(fs::is_regular_file(folder / "allow_devices"));
    EXPECT_EQ(fs::file_size(folder / "allow_devices"), 0u);
}

TEST(AllowedDevices, AListedKeyMatchesTrimmedAndCaseSensitive) {
    TempDir dir;
    // One list mixes the awkward forms: CRLF endings, padding around a key, a blank line and a
    // last line without a break.
    writeList(dir.path(), "other\r\n  1a2b \r\n\r\nlast-no-break");
    const AllowedDevices list(q(dir.path()));
    struct Case {
        QString key;
        bool listed;
    };
    const std::vector<Case> cases = {
        {"1a2b", true},  {" 1a2b\t", true}, {"1A2B", false}, {"1a2", false},
        {"last-no-break", true}, {"", false}, {"  ", false},  // an empty key never matches the empty line
    };
    for (const Case& c : cases) EXPECT_EQ(list.contains(c.key), c.listed) << c.key.toStdString();
}

TEST(AllowedDevices, AppendAddsTheTrimmedKeyAsALine) {
    TempDir dir;
    writeList(dir.path(), "first\r\n");
    const AllowedDevices list(q(dir.path()));
    EXPECT_TRUE(list.append(" 1a2b "));
    EXPECT_TRUE(list.append("1a2b"));  // listed twice: the file is only ever appended to
    EXPECT_FALSE(list.append("   "));
    EXPECT_EQ(readFile(dir.path() / "allow_devices"), "first\r\n1a2b\r\n1a2b\r\n");
    EXPECT_TRUE(list.contains("1a2b"));
}

TEST(AllowedDevices, AFolderThatCannotBeMadeListsNothing) {
    TempDir dir;
    // A regular file in the path makes folder creation fail even for root, whom permission bits
    // would not stop.
    std::ofstream(dir.path() / "blocker") << "a file where the folder would go";
    const AllowedDevices list(q(dir.path() / "blocker" / "LinkGlance"));
    EXPECT_FALSE(list.contains("1a2b"));
    EXPECT_FALSE(list.append("1a2b"));
    EXPECT_FALSE(AllowedDevices(QString()).contains("1a2b"));
}
