#include <gtest/gtest.h>

#include <fstream>

#include "TestPlatform.h"
#include "platform/com_stream.h"

using namespace platform::com;
using platform::testing::TempDir;
namespace fs = std::filesystem;

TEST(FileStream, ReadsSeeksAndStatsAFile) {
    TempDir dir;
    { std::ofstream(dir.path() / "f.bin") << "0123456789"; }
    IStream* s = nullptr;
    ASSERT_EQ(createStreamOnFile(dir.path() / "f.bin", STGM_READ, &s), S_OK);
    char buf[16] = {0};
    std::uint32_t got = 0;
    EXPECT_EQ(s->Read(buf, 4, &got), S_OK);
    EXPECT_EQ(std::string(buf, got), "0123");
    std::uint64_t pos = 0;
    EXPECT_EQ(s->Seek(-2, SeekOrigin::End, &pos), S_OK);
    EXPECT_EQ(pos, 8u);
    EXPECT_EQ(s->Read(buf, 16, &got), S_FALSE);  // fewer bytes than asked: the end
    EXPECT_EQ(std::string(buf, got), "89");
    EXPECT_EQ(s->Seek(-1, SeekOrigin::Set, &pos), STG_E_INVALIDFUNCTION);
    StreamStat st;
    ASSERT_EQ(s->Stat(&st, STATFLAG_DEFAULT), S_OK);
    EXPECT_EQ(st.size, 10u);
    EXPECT_EQ(st.name, "f.bin");
    EXPECT_EQ(s->Write("x", 1, &got), STG_E_ACCESSDENIED);

    // A clone reads the same file from its own position.
    ASSERT_EQ(s->Seek(5, SeekOrigin::Set, &pos), S_OK);
    IStream* clone = nullptr;
    ASSERT_EQ(s->Clone(&clone), S_OK);
    s->Release();
    EXPECT_EQ(clone->Read(buf, 5, &got), S_OK);
    EXPECT_EQ(std::string(buf, got), "56789");
    void* same = nullptr;
    EXPECT_EQ(clone->QueryInterface(IID_IStream, &same), S_OK);
    EXPECT_EQ(same, clone);
    clone->Release();
    EXPECT_EQ(clone->Release(), 0u);
}

TEST(FileStream, WritesAndRefusesLinksAndMissingFiles) {
    TempDir dir;
    IStream* s = nullptr;
    EXPECT_EQ(createStreamOnFile(dir.path() / "none", STGM_READ, &s), STG_E_FILENOTFOUND);
    ASSERT_EQ(createStreamOnFile(dir.path() / "new", STGM_READWRITE | STGM_CREATE, &s), S_OK);
    std::uint32_t put = 0;
    EXPECT_EQ(s->Write("abc", 3, &put), S_OK);
    EXPECT_EQ(put, 3u);
    EXPECT_EQ(s->SetSize(2), S_OK);
    s->Release();
    EXPECT_EQ(platform::testing::readFile(dir.path() / "new"), "ab");

    fs::create_symlink(dir.path() / "new", dir.path() / "link");
    EXPECT_EQ(createStreamOnFile(dir.path() / "link", STGM_READ, &s), STG_E_ACCESSDENIED);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(createStreamOnFile(dir.path(), STGM_READ, &s), STG_E_ACCESSDENIED);  // not a file
}
