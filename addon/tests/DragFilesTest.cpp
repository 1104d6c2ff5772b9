#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "TestPlatform.h"
#include "dropwell/DragInfo.h"
#include "dropwell/DragTempFolder.h"
#include "dropwell/KeptFolders.h"

using dropwell::DragTempFolder;
using platform::testing::readFile;
using platform::testing::TempDir;
namespace fs = std::filesystem;

TEST(DragUrls, AreBuiltFromACheckedHostAndAnEncodedId) {
    const auto urls = dropwell::makeDragUrls("192.168.43.1", dropwell::kDefaultPhonePort, "abc");
    ASSERT_TRUE(urls);
    EXPECT_EQ(urls->infoUrl, "https://192.168.43.1:10178/pc_file_manager/download_info?id=abc");
    EXPECT_EQ(urls->downloadUrlPrefix, "https://192.168.43.1:10178/pc_file_manager/download?id=abc&pos=");
    EXPECT_EQ(dropwell::makeDragUrls("phone.local", 8443, "x")->infoUrl,
              "https://phone.local:8443/pc_file_manager/download_info?id=x");
    EXPECT_EQ(dropwell::makeDragUrls("[fe80::1]", 443, "x")->infoUrl, "https://[fe80::1]:443/pc_file_manager/download_info?id=x");
    // An id can never reach another path or add a query value.
    EXPECT_EQ(dropwell::makeDragUrls("h", 1, "a&pos=1/../../x#y z")->downloadUrlPrefix,
              "https://h:1/pc_file_manager/download?id=a%26pos%3D1%2F..%2F..%2Fx%23y%20z&pos=");
    EXPECT_EQ(dropwell::urlEncode("传"), "%E4%BC%A0");
}

TEST(DragUrls, RefuseHostsThatCouldRedirectTheRequest) {
    for (const char* host : {"", "evil.com/path", "user@evil.com", "host:99", "host?x", "host#x", "a b", "-lead",
                             "trail-", "a..b", "[::1", "[zz::1]", "host\\x", "h\r\nX-Injected: 1"}) {
        std::string error;
        EXPECT_FALSE(dropwell::makeDragUrls(host, 10178, "abc", &error)) << host;
        EXPECT_FALSE(error.empty());
    }
    for (const std::int64_t port : {0LL, -1LL, 65536LL}) EXPECT_FALSE(dropwell::makeDragUrls("h", port, "abc")) << port;
    EXPECT_TRUE(dropwell::makeDragUrls("h", 65535, "abc"));
}

TEST(DragTempFolder, ReducesAPhoneFileNameToAPlainName) {
    // Bytes that are no UTF-8 (0x90 alone is a stray continuation byte) and what each becomes.
    const auto stray = [](std::size_t n) { return std::string(n, '\x90'); };
    const auto replaced = [](std::size_t n) {
        std::string text;
        for (std::size_t i = 0; i < n; ++i) text += "\xEF\xBF\xBD";
        return text;
    };
    std::string wide;  // 300 bytes of three-byte characters
    for (int i = 0; i < 100; ++i) wide += "传";
    const std::pair<std::string, std::string> cases[] = {
        {"photo.jpg", "photo.jpg"},
        {"../../etc/passwd", "passwd"},
        {"..\\..\\Windows\\win.ini", "win.ini"},
        {"dir/", "file"},
        {"..", "file"},
        {".", "file"},
        {"...", "file"},
        {"", "file"},
        {"a\x01" "b\nc.txt", "abc.txt"},
        {"CON", "_CON"},
        {"nul.txt", "_nul.txt"},
        {"Com1.tar.gz", "_Com1.tar.gz"},
        {"LPT9", "_LPT9"},
        {"COM10", "COM10"},
        {"console.log", "console.log"},
        {".bashrc", ".bashrc"},
        // Made valid UTF-8 before the cut to 255 bytes, so the cut never walks back over stray
        // bytes to an empty name, "." or "..".
        {"5" + stray(263), "5" + replaced(84)},
        {".." + stray(300), ".." + replaced(84)},
        {"." + stray(300), "." + replaced(84)},
        {stray(300), replaced(85)},
        {"a\xFF" "b.txt", "a" + replaced(1) + "b.txt"},
        {"caf\xC3", "caf" + replaced(1)},
        {"\xC0\xAF" "etc", replaced(2) + "etc"},  // a "/" written too long is no separator
        {wide + ".txt", wide.substr(0, 249) + ".txt"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(DragTempFolder::safeBaseName(in), out) << in;
    const std::string longName = std::string(300, 'n') + ".jpeg";
    const std::string cut = DragTempFolder::safeBaseName(longName);
    EXPECT_EQ(cut.size(), 255u);
    EXPECT_EQ(cut.substr(cut.size() - 5), ".jpeg");
}

TEST(DragTempFolder, IsAFreshPrivateFolderPerDrag) {
    TempDir root;
    auto a = DragTempFolder::create(root.path());
    auto b = DragTempFolder::create(root.path());
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->path(), b->path());
    EXPECT_EQ(a->path().parent_path(), root.path());
    EXPECT_EQ(fs::status(a->path()).permissions() & fs::perms::all, fs::perms::owner_all);
    const fs::path gone = b->path();
    b.reset();
    EXPECT_FALSE(fs::exists(gone));  // an empty folder goes with its drag
}

// Same names in one drag get "1" before the extension; a name already taken by something else
// (a planted link) is never opened, the next free name is used.
TEST(DragTempFolder, ReservedNamesNeverReuseAFile) {
    TempDir root, elsewhere;
    auto folder = DragTempFolder::create(root.path());
    ASSERT_TRUE(folder);
    const fs::path victim = elsewhere.path() / "victim";
    { std::ofstream(victim) << "keep"; }
    fs::create_symlink(victim, folder->path() / "readme");

    EXPECT_EQ(folder->reserveFile("a.txt")->filename(), "a.txt");
    EXPECT_EQ(folder->reserveFile("a.txt")->filename(), "a1.txt");
    EXPECT_EQ(folder->reserveFile("sub/a.txt")->filename(), "a11.txt");
    // A name at the length limit, taken: the "1"s take the place of its stem's last bytes, a
    // character never split.
    const std::string longName = std::string(249, 'b') + "\xC3\xA9.txt";  // 255 bytes, "é" last
    EXPECT_EQ(folder->reserveFile(longName).value_or("none").filename(), longName);
    EXPECT_EQ(folder->reserveFile(longName).value_or("none").filename(), std::string(249, 'b') + "1.txt");
    EXPECT_EQ(folder->reserveFile(longName).value_or("none").filename(), std::string(249, 'b') + "11.txt");
    EXPECT_EQ(folder->reserveFile(longName).value_or("none").filename(), std::string(248, 'b') + "111.txt");
    const fs::path readme = folder->reserveFile("readme").value();
    EXPECT_EQ(readme.filename(), "readme1");
    EXPECT_EQ(readFile(victim), "keep");
    EXPECT_TRUE(folder->owns(readme));
    EXPECT_FALSE(folder->owns(folder->path() / "readme"));

    const auto stream = folder->createStreamFile(3);
    ASSERT_TRUE(stream);
    EXPECT_TRUE(fs::exists(*stream));
    EXPECT_EQ(folder->remove(*stream), 0);
    EXPECT_FALSE(fs::exists(*stream));
    EXPECT_EQ(folder->remove(folder->path() / "readme"), -1);  // not one of its files
    EXPECT_TRUE(fs::is_symlink(folder->path() / "readme"));
}

// Each file counts once towards the drag's progress, however often it is fetched.
TEST(DragProgress, CountsEachFileOnce) {
    dropwell::DragInfo info;
    info.fileCount = 2;
    info.addFile(100);
    info.addFile(50);
    EXPECT_EQ(info.total, 150);
    EXPECT_EQ(info.countReceived(0, 40), 40);
    EXPECT_EQ(info.countReceived(0, 30), 40);   // a second attempt, not beyond the first yet
    EXPECT_EQ(info.countReceived(0, 100), 100);
    EXPECT_EQ(info.countReceived(1, 50), 150);
    EXPECT_FALSE(info.allFilesComplete());
    info.markFileComplete(1);
    EXPECT_FALSE(info.allFilesComplete());
    info.markFileComplete(0);
    EXPECT_TRUE(info.allFilesComplete());
}

// The store of the lists' files left for their targets: a bounded number of drags, each removed
// when due (at a drag's start, or by the store's timer), all at the end; after the end nothing
// is kept any more.
TEST(KeptFolders, RemovesFilesWhenDueAndAtTheEnd) {
    TempDir root;
    dropwell::KeptFolders store{{std::chrono::seconds(60), 2}};
    std::vector<fs::path> files;
    const auto keepOne = [&](dropwell::KeptFolders& into) {
        auto folder = DragTempFolder::create(root.path());
        const fs::path file = folder->reserveFile("a.txt").value();
        files.push_back(file);
        into.keep(std::move(folder), {file});
        return file;
    };
    const fs::path first = keepOne(store);
    const fs::path second = keepOne(store);
    EXPECT_EQ(store.removeDue(), 0u);  // not due yet
    EXPECT_TRUE(fs::exists(first) && fs::exists(second));
    const fs::path third = keepOne(store);  // one more than the store holds: the oldest goes
    EXPECT_FALSE(fs::exists(first.parent_path()));
    EXPECT_TRUE(fs::exists(second) && fs::exists(third));
    EXPECT_EQ(store.size(), 2u);
    store.stop();
    EXPECT_FALSE(fs::exists(second.parent_path()));
    EXPECT_FALSE(fs::exists(third.parent_path()));
    const fs::path late = keepOne(store);  // after the end: removed at once
    EXPECT_FALSE(fs::exists(late.parent_path()));
    EXPECT_TRUE(fs::is_empty(root.path()));

    dropwell::KeptFolders due{{std::chrono::milliseconds(0), 8}};
    const fs::path now = keepOne(due);
    due.removeDue();
    EXPECT_FALSE(fs::exists(now.parent_path()));
}

// At the process's normal end, the process's own store removes the files it still keeps, however
// young (a child process keeps a drag's file and ends).
TEST(KeptFolders, TheProcessStoreRemovesItsFilesAtTheProcessEnd) {
    TempDir root;
    auto folder = DragTempFolder::create(root.path());
    ASSERT_TRUE(folder);
    const fs::path file = folder->reserveFile("a.txt").value();
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dropwell::KeptFolders::process().keep(std::move(folder), {file});
        std::exit(::access(file.c_str(), F_OK) == 0 ? 0 : 3);  // kept until here
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(file));
    folder.reset();  // the parent's hold on the folder (now empty)
    EXPECT_TRUE(fs::is_empty(root.path()));
}
