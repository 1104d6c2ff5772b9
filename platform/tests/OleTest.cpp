/*
 * Exercises the OLE-style layer (clipboard formats, global memory blocks, drop lists, file
 * descriptors, marshalling, format enumeration), then bitmap loading, code page conversion and the
 * simulated desktop. Block layouts are checked against bytes and sizes written out by hand, so an
 * encoder and decoder that agree on a wrong layout still fail. Reference counts are read from what
 * Release returns, which makes the order of calls in those tests part of the check. Tests that
 * need files make them in a temporary folder of their own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "TestPlatform.h"
#include "platform/code_page.h"
#include "platform/desktop.h"
#include "platform/ole.h"
#include "platform/sim_desktop.h"

using platform::testing::TempDir;
using namespace platform::com;
namespace fs = std::filesystem;

namespace {

// A 24-bit bitmap file of w x h pixels.
std::string bitmapFile(int w, int h, int headerSize = 40) {
    // Rows of a bitmap file are padded to a multiple of four bytes: 4 pixels are 96 bits, so 12
    // bytes, and 2 pixels are 48 bits, padded from 6 bytes to 8.
    const int row = ((w * 24 + 31) / 32) * 4;
    // Zero filling leaves black pixels and an uncompressed format, so only the fields that differ
    // from zero are written below. A 4 x 3 bitmap takes 14 + 40 + 36 = 90 bytes.
    std::string b(14 + headerSize + row * h, '\0');
    auto put32 = [&b](std::size_t at, std::uint32_t v) {
        // The format is little-endian, so the bytes are placed one by one rather than copied in
        // the host's order.
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
    };
    auto put16 = [&b](std::size_t at, std::uint16_t v) {
        b[at] = static_cast<char>(v);
        b[at + 1] = static_cast<char>(v >> 8);
    };
    b[0] = 'B';
    b[1] = 'M';
    put32(2, static_cast<std::uint32_t>(b.size()));
    // Where the pixels begin: 54 with the 40-byte header, 26 with the 12-byte one.
    put32(10, static_cast<std::uint32_t>(14 + headerSize));
    put32(14, static_cast<std::uint32_t>(headerSize));
    // The 12-byte core header keeps width and height in 16 bits each, which moves the plane count
    // and the bit depth to 22 and 24 instead of 26 and 28.
    if (headerSize == 12) {
        put16(18, static_cast<std::uint16_t>(w));
        put16(20, static_cast<std::uint16_t>(h));
        put16(22, 1);
        put16(24, 24);
    } else {
        put32(18, static_cast<std::uint32_t>(w));
        put32(22, static_cast<std::uint32_t>(h));
        put16(26, 1);
        put16(28, 24);
    }
    return b;
}

}  // namespace

TEST(Ole, RegisteredFormatsKeepTheirNumberAndName) {
    const CLIPFORMAT fgd = registerClipboardFormat("FileGroupDescriptor");
    // Registered formats are numbered from 0xC000 up, clear of predefined ones such as CF_HDROP.
    EXPECT_GE(fgd, 0xC000);
    EXPECT_EQ(registerClipboardFormat("filegroupdescriptor"), fgd);  // names compare without case
    EXPECT_NE(registerClipboardFormat("FileGroupDescriptorW"), fgd);
    EXPECT_EQ(clipboardFormatName(fgd), "FileGroupDescriptor");
    // The length counts the closing NUL, so 5 leaves room for four characters.
    EXPECT_EQ(clipboardFormatName(fgd, 5), "File");
    EXPECT_EQ(clipboardFormatName(CF_HDROP), std::nullopt);
    // 0 is no valid format, so it serves as the failure value.
    EXPECT_EQ(registerClipboardFormat(""), 0);
}

TEST(Ole, GlobalBlocksAreExactlyTheSizeAskedFor) {
    // The last size is 1000 bytes: a 4-byte count and three descriptors of 332 bytes. Size 0 must
    // still give a block that can be locked, copied and freed.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4 + 332 * 3}}) {
        HGLOBAL b = globalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(globalSize(b), size);
        const auto* p = static_cast<const std::uint8_t*>(globalLock(b));
        EXPECT_TRUE(std::all_of(p, p + size, [](std::uint8_t c) { return c == 0; }));
        globalUnlock(b);
        // The copy is a block of its own and is freed separately. globalFree returns null on
        // success.
        HGLOBAL copy = oleDuplicateData(b, CF_HDROP, 0);
        EXPECT_EQ(globalSize(copy), size);
        EXPECT_EQ(globalFree(copy), nullptr);
        EXPECT_EQ(globalFree(b), nullptr);
    }
    EXPECT_EQ(globalAlloc(GMEM_FIXED, globalAllocLimit() + 1), nullptr);
}

// The file list of a CF_HDROP block, ANSI and wide, read from hand-written bytes; a list that runs
// past its block is refused.
TEST(Ole, DropFileListsReadBackFromTheirBytes) {
    // The 20-byte header in little-endian 32-bit fields: the offset of the list (20), the drop
    // point (5, 6), the non-client flag and the wide flag, both 0 here.
    std::vector<std::uint8_t> ansi = {20, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The length is given because the text holds NULs: two paths of four characters, a NUL after
    // each, and one more that closes the list make 11.
    for (const char c : std::string_view("/t/a\0/t/b\0\0", 11)) ansi.push_back(static_cast<std::uint8_t>(c));
    const auto list = decodeDropFiles(ansi.data(), ansi.size());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->header.ptX, 5);
    EXPECT_EQ(list->header.ptY, 6);
    EXPECT_EQ(list->paths, (std::vector<std::string>{"/t/a", "/t/b"}));
    EXPECT_EQ(encodeDropFilesA(list->header, list->paths), ansi);
    EXPECT_FALSE(decodeDropFiles(ansi.data(), ansi.size() - 1));  // no closing NUL
    // One byte less than the header itself.
    EXPECT_FALSE(decodeDropFiles(ansi.data(), 19));

    // The last field is 1, so the list is read as 16-bit units.
    std::vector<std::uint8_t> wide = {20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    // One path of two characters, its NUL and the closing NUL, stored low byte first. U+00E9 must
    // come back as the two UTF-8 bytes C3 A9.
    for (const char16_t u : std::u16string(u"/\u00e9\0\0", 4)) {
        wide.push_back(static_cast<std::uint8_t>(u & 0xff));
        wide.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    const auto w = decodeDropFiles(wide.data(), wide.size());
    ASSERT_TRUE(w);
    EXPECT_EQ(w->paths, (std::vector<std::string>{"/\xC3\xA9"}));
    std::vector<std::uint8_t> badOffset = ansi;
    // The list would start at byte 200 of a 31-byte block.
    badOffset[0] = 200;
    EXPECT_FALSE(decodeDropFiles(badOffset.data(), badOffset.size()));
}

TEST(Ole, DescriptorBlocksRefuseWhatDoesNotFit) {
    FILEDESCRIPTORA d;
    // The longest name that fits: 259 characters and a NUL fill the 260-byte field. One descriptor
    // then takes 4 + 332 = 336 bytes.
    d.cFileName = std::string(259, 'n');
    const auto block = encodeFileGroupDescriptorA({d});
    ASSERT_TRUE(block);
    EXPECT_EQ(block->size(), 336u);
    const auto back = decodeFileGroupDescriptorA(block->data(), block->size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->at(0).cFileName, d.cFileName);
    // With 260 characters no room is left for the NUL, and the encoder refuses the name instead of
    // cutting it.
    d.cFileName.push_back('n');
    EXPECT_FALSE(encodeFileGroupDescriptorA({d}));
    std::vector<std::uint8_t> lying = *block;
    lying[0] = 2;  // two descriptors claimed, one present
    EXPECT_FALSE(decodeFileGroupDescriptorA(lying.data(), lying.size()));
    // File times count 100 ns steps from 1601, so the Unix epoch is 11644473600 seconds, or
    // 0x019DB1DED53E8000 steps, split over the two halves.
    EXPECT_EQ(fileTimeFromUnixMs(0).dwHighDateTime, 0x019DB1DEu);
    EXPECT_EQ(fileTimeFromUnixMs(0).dwLowDateTime, 0xD53E8000u);
}

// A marshalled interface holds its object until it is taken on the other side, or until the
// package is dropped unread.
TEST(Ole, AMarshalledInterfaceHoldsItsObjectUntilTaken) {
    TempDir dir;
    IStream* stream = nullptr;
    ASSERT_EQ(createStreamOnFile(dir.path() / "f", STGM_READWRITE | STGM_CREATE, &stream), S_OK);
    IStream* package = nullptr;
    ASSERT_EQ(marshalInterThreadInterface(IID_IStream, stream, &package), S_OK);
    EXPECT_EQ(stream->Release(), 1u);  // the package's reference remains
    IStream* taken = nullptr;
    // The package's reference passes to the taker, so the Release below is the last one and
    // returns 0. The test does not release the package on this path, unlike the unread one further
    // down.
    ASSERT_EQ(getInterfaceAndReleaseStream(package, IID_IStream, reinterpret_cast<void**>(&taken)), S_OK);
    ASSERT_EQ(taken, stream);
    EXPECT_EQ(taken->Release(), 0u);

    ASSERT_EQ(createStreamOnFile(dir.path() / "g", STGM_READWRITE | STGM_CREATE, &stream), S_OK);
    ASSERT_EQ(marshalInterThreadInterface(IID_IStream, stream, &package), S_OK);
    // A refused marshalling must leave no reference behind, or the final Release would return 1.
    EXPECT_EQ(marshalInterThreadInterface(IID_IDataObject, stream, &taken), E_NOINTERFACE);
    package->Release();  // dropped unread: its reference goes with it
    EXPECT_EQ(stream->Release(), 0u);
}

TEST(Ole, TheFormatEnumeratorWalksItsCopies) {
    const std::vector<FORMATETC> formats = {{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL},
                                            {CF_UNICODETEXT, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL},
                                            {7, nullptr, DVASPECT_CONTENT, 2, TYMED_ISTREAM}};
    IEnumFORMATETC* e = nullptr;
    ASSERT_EQ(createStdEnumFormatEtc(formats, &e), S_OK);
    FORMATETC got[3];
    std::uint32_t n = 0;
    EXPECT_EQ(e->Next(1, got, &n), S_OK);
    EXPECT_EQ(got[0].cfFormat, CF_HDROP);
    IEnumFORMATETC* clone = nullptr;
    ASSERT_EQ(e->Clone(&clone), S_OK);
    // Only two formats are left, so the skip falls short and stops at the end, and the next call
    // delivers nothing.
    EXPECT_EQ(e->Skip(5), S_FALSE);
    EXPECT_EQ(e->Next(1, got, &n), S_FALSE);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(clone->Next(3, got, &n), S_FALSE);  // the clone goes on where the original was
    EXPECT_EQ(n, 2u);
    // The clone started after the first format, so its second result is the third entry, the one
    // with lindex 2.
    EXPECT_EQ(got[1].lindex, 2);
    EXPECT_EQ(e->Reset(), S_OK);
    // Asking for exactly as many as are left is a full success, although it reaches the end.
    EXPECT_EQ(e->Next(3, got, &n), S_OK);
    clone->Release();
    e->Release();
}

TEST(Bitmap, OnlyReadableBitmapsLoad) {
    TempDir dir;
    // The stream is a temporary that closes at the end of its statement, so the file is complete
    // before its path goes into the table.
    auto write = [&dir](const std::string& name, const std::string& content) {
        std::ofstream(dir.path() / name, std::ios::binary) << content;
        return dir.path() / name;
    };
    // 90 bytes in all. The cut-short case drops the last one, leaving a sound header that promises
    // more pixels than follow.
    const std::string good = bitmapFile(4, 3);
    struct Case {
        const char* what;
        fs::path path;
        std::uint32_t error;  // 0: loads
    };
    // The pipe has no writer, so a plain blocking open for reading would hang the test.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    const Case cases[] = {
        {"24-bit", write("good.bmp", good), 0},
        {"core header", write("core.bmp", bitmapFile(2, 2, 12)), 0},
        {"not a bitmap", write("text.bmp", "hello, not a bitmap at all"), ERROR_INVALID_DATA},
        {"cut short", write("short.bmp", good.substr(0, good.size() - 1)), ERROR_INVALID_DATA},
        {"missing", dir.path() / "none.bmp", ERROR_FILE_NOT_FOUND},
        {"a folder", dir.path(), ERROR_INVALID_DATA},
        {"a pipe (never waited on)", dir.path() / "fifo", ERROR_INVALID_DATA},
        {"no path", fs::path(), ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        // None of the expected codes, so a failed load that does not set the error is noticed.
        std::uint32_t error = 99;
        HBITMAP b = loadBitmapFromFile(c.path, 90, 90, LR_LOADFROMFILE | LR_CREATEDIBSECTION, &error);
        if (c.error == 0) {
            ASSERT_NE(b, nullptr) << c.what;
            BITMAP info;
            ASSERT_TRUE(getBitmapInfo(b, &info));
            EXPECT_EQ(info.bmWidth, 90) << c.what;  // made at the size asked for
            EXPECT_EQ(info.bmHeight, 90);
            EXPECT_EQ(info.bmBitsPixel, 24);
            EXPECT_TRUE(deleteBitmap(b));
        } else {
            EXPECT_EQ(b, nullptr) << c.what;
            EXPECT_EQ(error, c.error) << c.what;
        }
    }
}

TEST(CodePage, AnsiTextReadsBackAsUtf8) {
    // The code page may be given as CP936 or, as below, by its bare number.
    EXPECT_EQ(platform::codepage::ansiToUtf8("\xD5\xD5\xC6\xAC.jpg", "CP936"), "照片.jpg");
    EXPECT_EQ(platform::codepage::ansiToUtf8("caf\xE9", "1252"), "café");
    EXPECT_EQ(platform::codepage::ansiToUtf8("a\x81", "CP936"), "a\xEF\xBF\xBD");  // a lead byte alone
    // An unknown code page is no failure: the ASCII text comes back as it was.
    EXPECT_EQ(platform::codepage::ansiToUtf8("same", "no-such-code-page"), "same");
    Window parent{"手机屏幕", nullptr};
    Window child{"x", &parent};
    char title[100];
    ::setenv("HARBO_ANSI_CODEPAGE", "936", 1);
    // Each character takes two bytes in code page 936, so a buffer of 5 holds two of the four and
    // the NUL. The result counts bytes without the NUL.
    EXPECT_EQ(getWindowTextA(getParent(&child), title, 5), 4);  // cut to the buffer
    EXPECT_EQ(std::string(title), "\xCA\xD6\xBB\xFA");
    EXPECT_EQ(getParent(&parent), nullptr);
    ::unsetenv("HARBO_ANSI_CODEPAGE");
}

TEST(SimDesktop, ADragNeedsOleAndACheckedScript) {
    platform::sim::SimDesktop desktop([] { return std::optional<platform::sim::DropScript>(); });
    std::uint32_t effect = 7;
    // Nothing here initialises OLE, and that is reported ahead of the null arguments.
    EXPECT_EQ(desktop.doDragDrop(nullptr, nullptr, DROPEFFECT_COPY, &effect), CO_E_NOTINITIALIZED);
    std::string error;
    // Refused in turn: a top level that is no object, a reader count of 0 and a title that is no
    // string.
    EXPECT_FALSE(platform::sim::DropScript::fromJson("[]", &error));
    EXPECT_FALSE(platform::sim::DropScript::fromJson(R"({"readers":0})", &error));
    EXPECT_FALSE(platform::sim::DropScript::fromJson(R"({"windows":[{"parentTitle":5}]})", &error));
    EXPECT_FALSE(error.empty());
    const auto script = platform::sim::DropScript::fromJson(
        R"({"windows":[{"parentTitle":"Ferrin","actions":["formats"]},{}],"onDrop":["fileDrop"],"async":false})");
    ASSERT_TRUE(script);
    // The empty window object is valid and simply has no parent title.
    ASSERT_EQ(script->windows.size(), 2u);
    EXPECT_EQ(script->windows[0].parentTitle, "Ferrin");
    EXPECT_FALSE(script->windows[1].parentTitle);
    EXPECT_FALSE(script->async);
    IDragSourceHelper2* helper = nullptr;
    ASSERT_EQ(desktop.createInstance(CLSID_DragDropHelper, IID_IDragSourceHelper2, reinterpret_cast<void**>(&helper)), S_OK);
    helper->Release();
    // An interface id stands in for a class id that nobody registered.
    EXPECT_EQ(desktop.createInstance(IID_IStream, IID_IUnknown, reinterpret_cast<void**>(&helper)), REGDB_E_CLASSNOTREG);
}
