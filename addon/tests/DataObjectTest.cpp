#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>

#include "TestHttpsServer.h"
#include "TestPlatform.h"
#include "dropwell/DownloadIStream.h"
#include "dropwell/DragInfo.h"
#include "dropwell/DragTempFolder.h"
#include "dropwell/KeptFolders.h"
#include "dropwell/SdkDataObject.h"
#include "dropwell/SdkDropSource.h"

using dropwell::DraggedFile;
using dropwell::SdkDataObject;
using dropwell::SdkDropSource;
using dropwell::testing::TestHttpsServer;
using platform::testing::TempDir;
using namespace platform::com;
namespace fs = std::filesystem;

namespace {

// Hex text (blanks ignored) as bytes.
std::vector<std::uint8_t> hexBytes(std::string_view text) {
    std::vector<std::uint8_t> out;
    std::string digits;
    for (const char c : text) {
        if (c != ' ') digits.push_back(c);
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::vector<std::uint8_t> bytesOf(HGLOBAL block) {
    const auto* p = static_cast<const std::uint8_t*>(globalLock(block));
    std::vector<std::uint8_t> out(p, p + globalSize(block));
    globalUnlock(block);
    return out;
}

// A desktop that records its message boxes and whose drag does what the test says.
class FakeDesktop final : public IDesktop {
public:
    std::function<HRESULT(IDataObject*, IDropSource*)> drag = [](IDataObject*, IDropSource*) { return DRAGDROP_S_DROP; };
    std::vector<std::pair<std::string, std::string>> boxes;

    HRESULT doDragDrop(IDataObject* data, IDropSource* source, std::uint32_t, std::uint32_t* effect) override {
        *effect = DROPEFFECT_NONE;
        return drag(data, source);
    }
    HRESULT createInstance(const platform::Guid&, const platform::Guid&, void** out) override {
        *out = nullptr;
        return REGDB_E_CLASSNOTREG;
    }
    int messageBox(HWND, std::string_view text, std::string_view caption, std::uint32_t) override {
        boxes.emplace_back(text, caption);
        return IDOK;
    }
};

FORMATETC formatOf(std::string_view name, std::uint32_t tymed, std::int32_t lindex = -1) {
    return FORMATETC{registerClipboardFormat(name), nullptr, DVASPECT_CONTENT, lindex, tymed};
}

// A data object over a temporary root, with a stream maker that records the file positions asked
// for, and a drop source that knows it.
struct DataObjectTest : ::testing::Test {
    TempDir dir;
    FakeDesktop desktop;
    std::mutex mutex;
    std::vector<int> positionsMade;
    // Where the lists' files wait after their drag (a minute: the tests end it themselves).
    dropwell::KeptFolders kept{{std::chrono::seconds(60)}};
    dropwell::KeptFolders* store = &kept;
    SdkDataObject* data = nullptr;
    // How long a request waits for the helper that makes its stream: the add-on's own bound, which a
    // helper on a busy machine never comes near.
    std::chrono::milliseconds streamWait = SdkDataObject::Options{}.streamWait;

    SdkDataObject* make(std::function<IStream*(int)> maker = nullptr) {
        SdkDataObject::Options options;
        options.desktop = &desktop;
        options.pipe.socketPath = dir.path() / "no-front-end";
        options.streamWait = streamWait;
        options.keptFolders = store;
        options.makeStream = [this, maker](std::shared_ptr<dropwell::DragInfo> info, int position,
                                           bool progress) -> IStream* {
            {
                std::lock_guard lock(mutex);
                positionsMade.push_back(position);
            }
            if (maker) return maker(position);
            return dropwell::DownloadIStream::create(std::move(info), position, progress);
        };
        data = SdkDataObject::create(nullptr, nullptr, std::move(options));
        data->dragInfo().tempRoot = dir.path();
        return data;
    }
    // The drag is one file of `size` bytes on the phone at port.
    void oneFileFrom(std::uint16_t port, std::int64_t size) {
        auto& info = data->dragInfo();
        const auto urls = dropwell::makeDragUrls("127.0.0.1", port, "abc");
        info.infoUrl = urls->infoUrl;
        info.downloadUrlPrefix = urls->downloadUrlPrefix;
        info.fileCount = 1;
        info.addFile(size);
    }
    void TearDown() override {
        if (data != nullptr) {
            EXPECT_EQ(data->Release(), 0u);
        }
    }
};

}  // namespace

// The descriptor block is exactly the count and one 332-byte descriptor per offered file, as a
// hand-written descriptor shows it; a name that does not fit is left out after one message box,
// and the streams keep the files' positions.
TEST_F(DataObjectTest, TheDescriptorBlockIsTheFilesInTheirExactLayout) {
    make();
    const std::vector<DraggedFile> files = {
        {"a.txt", 5, 0},
        {std::string(300, 'x'), 1, 0},
        {"\xD5\xD5\xC6\xAC.jpg", 0x100000005LL, 1700000000123LL},  // 照片.jpg in GBK
    };
    ASSERT_EQ(data->SetIStreamFileAByOutside(files), S_OK);

    ASSERT_EQ(desktop.boxes.size(), 1u);
    EXPECT_EQ(desktop.boxes[0].first,
              "\xCE\xC4\xBC\xFE\xC3\xFB\xB9\xFD\xB3\xA4\xA3\xAC\xB3\xAC\xB9\xFD" "256" "\xD7\xD6\xBD\xDA\xB4\xF3\xD0\xA1");
    EXPECT_EQ(desktop.boxes[0].second, "\xBE\xAF\xB8\xE6");

    const FORMATETC fgd = formatOf("FileGroupDescriptor", TYMED_HGLOBAL);
    STGMEDIUM m;
    ASSERT_EQ(data->GetData(&fgd, &m), S_OK);
    const std::vector<std::uint8_t> block = bytesOf(m.hGlobal);
    releaseStgMedium(&m);
    ASSERT_EQ(block.size(), 4u + 332u * 2u);  // no work area, no room for the refused file

    // cItems, then the first descriptor: flags 0x68, zero clsid/sizel/pointl/attributes, the
    // creation time (1970-01-01 is 116444736000000000), no access time, the write time, the size
    // (high, low) and the NUL-padded name.
    const std::string name1(reinterpret_cast<const char*>(block.data()) + 4 + 72);
    const auto expected = hexBytes(
        "02000000"
        "68000000" "00000000000000000000000000000000" "0000000000000000" "0000000000000000" "00000000"
        "00803ED5DEB19D01" "0000000000000000" "00803ED5DEB19D01" "00000000" "05000000");
    ASSERT_GE(block.size(), expected.size());
    EXPECT_EQ(std::vector<std::uint8_t>(block.begin(), block.begin() + static_cast<long>(expected.size())), expected);
    EXPECT_EQ(name1, "a.txt");
    EXPECT_TRUE(std::all_of(block.begin() + 4 + 72 + 5, block.begin() + 4 + 332, [](std::uint8_t b) { return b == 0; }));

    // The second descriptor is the third file: 1700000000123 ms is 0x01DA1747C67FC4B0 x 100 ns
    // since 1601, and 0x100000005 bytes.
    const std::size_t d2 = 4 + 332;
    EXPECT_EQ(std::vector<std::uint8_t>(block.begin() + d2 + 40, block.begin() + d2 + 72),
              hexBytes("B0C47FC64717DA01" "0000000000000000" "B0C47FC64717DA01" "01000000" "05000000"));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data()) + d2 + 72), "\xD5\xD5\xC6\xAC.jpg");

    // "FileContents" lindex 0 is file 0, lindex 1 is file 2.
    for (const int lindex : {0, 1}) {
        const FORMATETC contents = formatOf("FileContents", TYMED_ISTREAM, lindex);
        ASSERT_EQ(data->GetData(&contents, &m), S_OK);
        EXPECT_EQ(m.tymed, TYMED_ISTREAM);
        ASSERT_NE(m.pstm, nullptr);
        releaseStgMedium(&m);
    }
    const FORMATETC third = formatOf("FileContents", TYMED_ISTREAM, 2);
    EXPECT_EQ(data->GetData(&third, &m), DV_E_FORMATETC);
    EXPECT_EQ(positionsMade, (std::vector<int>{0, 2}));
}

// A name the code page cannot write keeps its form where a format can carry it: the wide
// descriptors describe the same files (592 bytes each, same fields) with the front end's names,
// the list's file has that name, and the list is the wide one; a drag the code page writes whole
// keeps the ANSI list (see TheFileListIsTheHeaderAndThePathsInTheDragsFolder).
TEST_F(DataObjectTest, NamesOutsideTheCodePageKeepTheirFormInTheWideDescriptorsAndTheList) {
    TestHttpsServer phone([](const TestHttpsServer::Request& r) {
        return TestHttpsServer::Reply{200, r.target.find("pos=0") != std::string::npos ? "thai" : "bee"};
    });
    make();
    const std::string thai = "\xE0\xB9\x84\xE0\xB8\x97\xE0\xB8\xA2.txt";  // ไทย.txt
    const std::vector<DraggedFile> files = {{"???.txt", 4, 0, thai}, {"b.txt", 3, 1700000000123LL, "b.txt"}};
    auto& info = data->dragInfo();
    const auto urls = dropwell::makeDragUrls("127.0.0.1", phone.port(), "abc");
    info.infoUrl = urls->infoUrl;
    info.downloadUrlPrefix = urls->downloadUrlPrefix;
    info.fileCount = 2;
    for (const auto& f : files) info.addFile(f.size);
    ASSERT_EQ(data->SetIStreamFileAByOutside(files), S_OK);
    ASSERT_EQ(data->SetHDropByOutside(files), S_OK);

    STGMEDIUM m;
    const FORMATETC fgd = formatOf("FileGroupDescriptor", TYMED_HGLOBAL);
    const FORMATETC fgdw = formatOf("FileGroupDescriptorW", TYMED_HGLOBAL);
    ASSERT_EQ(data->GetData(&fgd, &m), S_OK);
    const auto ansi = bytesOf(m.hGlobal);
    releaseStgMedium(&m);
    ASSERT_EQ(data->GetData(&fgdw, &m), S_OK);
    const auto wide = bytesOf(m.hGlobal);
    releaseStgMedium(&m);
    ASSERT_EQ(wide.size(), 4u + 2u * 592u);
    const auto a = decodeFileGroupDescriptorA(ansi.data(), ansi.size());
    const auto w = decodeFileGroupDescriptorW(wide.data(), wide.size());
    ASSERT_TRUE(a && w);
    ASSERT_EQ(w->size(), 2u);
    EXPECT_EQ((*a)[0].cFileName, "???.txt");
    EXPECT_EQ((*w)[0].cFileName, thai);
    EXPECT_EQ((*w)[1].cFileName, "b.txt");
    for (std::size_t i = 0; i < 2; ++i) {
        // Everything before the name is the ANSI descriptor's.
        EXPECT_TRUE(std::equal(ansi.begin() + 4 + 332 * i, ansi.begin() + 4 + 332 * i + 72, wide.begin() + 4 + 592 * i));
    }
    // The name in UTF-16, NUL-padded: ไ is U+0E44.
    EXPECT_EQ(std::vector<std::uint8_t>(wide.begin() + 4 + 72, wide.begin() + 4 + 80), hexBytes("440E170E220E2E00"));

    const auto paths = data->hdropPaths();
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].filename().string(), thai);
    // Reading the descriptors made this a virtual-file target; entering an allowed window undoes it.
    EXPECT_TRUE(data->virtualOnly());
    data->setVirtualOnly(false);
    data->setDropAllowed(true);
    const FORMATETC hdrop{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    ASSERT_EQ(data->GetData(&hdrop, &m), S_OK);
    const auto block = bytesOf(m.hGlobal);
    releaseStgMedium(&m);
    const auto list = decodeDropFiles(block.data(), block.size());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->header.fWide, TRUE);
    EXPECT_EQ(list->header.pFiles, 20u);
    EXPECT_EQ(list->paths, (std::vector<std::string>{paths[0].string(), paths[1].string()}));
    EXPECT_EQ(platform::testing::readFile(paths[0]), "thai");
    EXPECT_EQ(platform::testing::readFile(paths[1]), "bee");
}

TEST_F(DataObjectTest, ANameOf259BytesFitsAndOneOf260DoesNot) {
    make();
    ASSERT_EQ(data->SetIStreamFileAByOutside({{std::string(259, 'a'), 1, 0}, {std::string(260, 'b'), 1, 0}, {"", 1, 0}}),
              S_OK);
    EXPECT_EQ(desktop.boxes.size(), 1u);
    const FORMATETC fgd = formatOf("FileGroupDescriptor", TYMED_HGLOBAL);
    STGMEDIUM m;
    ASSERT_EQ(data->GetData(&fgd, &m), S_OK);
    const auto block = bytesOf(m.hGlobal);
    releaseStgMedium(&m);
    ASSERT_EQ(block.size(), 4u + 332u);
    EXPECT_EQ(block[0], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data()) + 4 + 72), std::string(259, 'a'));
}

// The file list is the 20-byte header (list at 20, point (300, 300), ANSI) and one path per file,
// each ended by a NUL, then a closing NUL; its files are made in the drag's own folder, a taken
// name getting "1" before its extension and a character the code page lacks being "?".
TEST_F(DataObjectTest, TheFileListIsTheHeaderAndThePathsInTheDragsFolder) {
    TestHttpsServer phone([](const TestHttpsServer::Request&) { return TestHttpsServer::Reply{200, "x"}; });
    make();
    const std::vector<DraggedFile> files = {
        {"a.txt", 1, 0}, {"a.txt", 1, 0}, {"readme", 1, 0}, {"???.txt", 1, 0}, {"", 1, 0}};
    auto& info = data->dragInfo();
    const auto urls = dropwell::makeDragUrls("127.0.0.1", phone.port(), "abc");
    info.infoUrl = urls->infoUrl;
    info.downloadUrlPrefix = urls->downloadUrlPrefix;
    info.fileCount = static_cast<int>(files.size());
    for (const auto& f : files) info.addFile(f.size);
    ASSERT_EQ(data->SetHDropByOutside(files), S_OK);
    const auto paths = data->hdropPaths();
    ASSERT_EQ(paths.size(), 5u);
    const fs::path folder = paths[0].parent_path();
    EXPECT_EQ(folder.parent_path(), dir.path());
    std::vector<std::string> names;
    for (const auto& p : paths) {
        EXPECT_EQ(p.parent_path(), folder);
        EXPECT_TRUE(fs::is_regular_file(p));
        names.push_back(p.filename().string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "a1.txt", "readme", "???.txt", "file"}));

    STGMEDIUM m;
    const FORMATETC hdrop{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    // Nothing downloads before the drop, and files not downloaded are no list to give.
    EXPECT_EQ(data->GetData(&hdrop, &m), E_FAIL);
    EXPECT_EQ(phone.requestCount(), 0u);
    data->setDropAllowed(true);
    ASSERT_EQ(data->GetData(&hdrop, &m), S_OK);
    const auto block = bytesOf(m.hGlobal);
    releaseStgMedium(&m);
    std::string list;
    for (const auto& p : paths) list += p.string() + std::string(1, '\0');
    list.push_back('\0');
    std::vector<std::uint8_t> expected = hexBytes("14000000 2C010000 2C010000 00000000 00000000");
    expected.insert(expected.end(), list.begin(), list.end());
    EXPECT_EQ(block, expected);

    for (const auto& p : paths) EXPECT_EQ(platform::testing::readFile(p), "x");
    // Released after a synchronous drop (the target copied inside it), the object leaves no file
    // and no folder behind.
    EXPECT_EQ(data->Release(), 0u);
    data = nullptr;
    EXPECT_EQ(kept.size(), 0u);
    EXPECT_FALSE(fs::exists(folder));
}

// After a drop the target took asynchronously, the files it was given stay for keepFor (it copies
// them after the drop), then go by themselves; a file never given (not downloaded whole) goes
// with the drag, and so does every file when the target turned the asynchronous mode off.
TEST_F(DataObjectTest, TheListsFilesStayForTheTargetAfterAnAsynchronousDrop) {
    TestHttpsServer phone([](const TestHttpsServer::Request& r) {
        if (r.target.find("&pos=1") != std::string::npos) return TestHttpsServer::Reply{404, "gone"};
        return TestHttpsServer::Reply{200, "data"};
    });
    // The keep's time runs on the test's own clock: however long the machine takes, the files stay
    // until the test moves that clock past keepFor.
    constexpr std::chrono::seconds kKeepFor{2};
    std::atomic<std::chrono::steady_clock::time_point> clock{std::chrono::steady_clock::now()};
    dropwell::KeptFolders shortly{{kKeepFor, 64, [&] { return clock.load(); }}};
    store = &shortly;
    const auto moveClock = [&](std::chrono::steady_clock::duration by) {
        clock = clock.load() + by;
        shortly.clockMoved();
    };
    for (const bool async : {true, false}) {
        SCOPED_TRACE(async ? "asynchronous" : "synchronous");
        make();
        auto& info = data->dragInfo();
        const auto urls = dropwell::makeDragUrls("127.0.0.1", phone.port(), "abc");
        info.infoUrl = urls->infoUrl;
        info.downloadUrlPrefix = urls->downloadUrlPrefix;
        info.fileCount = 2;
        info.addFile(4);
        info.addFile(4);
        ASSERT_EQ(data->SetHDropByOutside({{"a.txt", 4, 0}, {"b.txt", 4, 0}}), S_OK);
        const auto paths = data->hdropPaths();
        data->setDropAllowed(true);
        const FORMATETC hdrop{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        STGMEDIUM m;
        // As the X11 desktop does: the list asked for while the pointer is over the window (a
        // file manager asks before the drop), then the drop taken asynchronously.
        ASSERT_EQ(data->GetData(&hdrop, &m), S_OK);
        releaseStgMedium(&m);
        ASSERT_EQ(data->StartOperation(nullptr), S_OK);
        if (!async) data->SetAsyncMode(VARIANT_FALSE);
        ASSERT_EQ(data->EndOperation(S_OK, nullptr, DROPEFFECT_COPY), S_OK);
        EXPECT_EQ(data->Release(), 0u);
        data = nullptr;
        EXPECT_FALSE(fs::exists(paths[1]));  // never given
        if (!async) {
            EXPECT_FALSE(fs::exists(paths[0]));
            EXPECT_FALSE(fs::exists(paths[0].parent_path()));
            continue;
        }
        EXPECT_EQ(platform::testing::readFile(paths[0]), "data");
        EXPECT_EQ(shortly.size(), 1u);
        // Still there just before their time is up, and gone by themselves once it is, the drag's
        // folder with them.
        moveClock(kKeepFor - std::chrono::milliseconds(1));
        EXPECT_EQ(shortly.removeDue(), 0u);
        EXPECT_EQ(platform::testing::readFile(paths[0]), "data");
        moveClock(std::chrono::milliseconds(1));
        EXPECT_TRUE(platform::testing::waitUntil([&] { return !fs::exists(paths[0].parent_path()); },
                                                 std::chrono::seconds(20)))
            << paths[0].parent_path();
        EXPECT_EQ(shortly.size(), 0u);
    }
}

TEST_F(DataObjectTest, TheFileListNamesOnlyFilesDownloadedWhole) {
    // The phone gives the first and third file; the second fails on every try.
    std::atomic<int> gets{0};
    TestHttpsServer phone([&gets](const TestHttpsServer::Request& r) {
        if (r.method == "GET") ++gets;
        if (r.target.find("&pos=1") != std::string::npos) return TestHttpsServer::Reply{404, "gone"};
        return TestHttpsServer::Reply{200, "data"};
    });
    make();
    auto& info = data->dragInfo();
    const auto urls = dropwell::makeDragUrls("127.0.0.1", phone.port(), "abc");
    info.infoUrl = urls->infoUrl;
    info.downloadUrlPrefix = urls->downloadUrlPrefix;
    info.fileCount = 3;
    for (int i = 0; i < 3; ++i) info.addFile(4);
    ASSERT_EQ(data->SetHDropByOutside({{"a.txt", 4, 0}, {"b.txt", 4, 0}, {"c.txt", 4, 0}}), S_OK);
    const auto paths = data->hdropPaths();
    ASSERT_EQ(paths.size(), 3u);
    data->setDropAllowed(true);
    const FORMATETC hdrop{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    for (int request = 0; request < 2; ++request) {
        SCOPED_TRACE(request);
        STGMEDIUM m;
        ASSERT_EQ(data->GetData(&hdrop, &m), S_OK);
        const auto list = decodeDropFiles(static_cast<const std::uint8_t*>(globalLock(m.hGlobal)), globalSize(m.hGlobal));
        globalUnlock(m.hGlobal);
        releaseStgMedium(&m);
        ASSERT_TRUE(list);
        EXPECT_EQ(list->paths, (std::vector<std::string>{paths[0].string(), paths[2].string()}));
    }
    // A later request tries only the file still missing.
    EXPECT_EQ(gets.load(), 4);
}

TEST_F(DataObjectTest, QueryGetDataAnswersByTheLastStoredFormat) {
    make();
    const FORMATETC hdropStream{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_ISTREAM};
    EXPECT_EQ(data->QueryGetData(&hdropStream), DV_E_TYMED);  // nothing stored yet
    ASSERT_EQ(data->SetIStreamFileAByOutside({{"a.txt", 1, 0}}), S_OK);
    ASSERT_EQ(data->SetHDropByOutside({{"a.txt", 1, 0}}), S_OK);
    struct Case {
        const char* what;
        FORMATETC format;
        HRESULT answer;
    };
    const Case cases[] = {
        {"list as a stream, the list stored last", hdropStream, DV_E_TYMED},
        {"the list", FORMATETC{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL}, S_OK},
        {"the descriptors", formatOf("FileGroupDescriptor", TYMED_HGLOBAL), S_OK},
        {"a stream of any lindex", formatOf("FileContents", TYMED_ISTREAM, 7), S_OK},
        {"text, never offered", FORMATETC{CF_UNICODETEXT, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL}, DV_E_CLIPFORMAT},
        {"another aspect", FORMATETC{CF_HDROP, nullptr, 4, -1, TYMED_HGLOBAL}, DV_E_DVASPECT},
    };
    for (const auto& c : cases) EXPECT_EQ(data->QueryGetData(&c.format), c.answer) << c.what;
    EXPECT_EQ(data->QueryGetData(nullptr), E_INVALIDARG);
}

TEST_F(DataObjectTest, SetDataKeepsTheFirstEntryAndRefusesTheDropDescription) {
    make();
    const CLIPFORMAT custom = registerClipboardFormat("Harbo Test Format");
    auto blockWith = [](std::uint8_t value) {
        HGLOBAL b = globalAlloc(GMEM_FIXED, 1);
        *static_cast<std::uint8_t*>(globalLock(b)) = value;
        globalUnlock(b);
        return b;
    };
    FORMATETC f{custom, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM first;
    first.tymed = TYMED_HGLOBAL;
    first.hGlobal = blockWith(1);
    ASSERT_EQ(data->SetData(&f, &first, TRUE), S_OK);  // taken over
    STGMEDIUM second;
    second.tymed = TYMED_HGLOBAL;
    second.hGlobal = blockWith(2);
    ASSERT_EQ(data->SetData(&f, &second, FALSE), S_OK);  // copied: the caller keeps its own
    releaseStgMedium(&second);

    STGMEDIUM got;
    ASSERT_EQ(data->GetData(&f, &got), S_OK);
    EXPECT_EQ(bytesOf(got.hGlobal), std::vector<std::uint8_t>{1});
    releaseStgMedium(&got);

    FORMATETC description{registerClipboardFormat("DropDescription"), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM m;
    m.tymed = TYMED_HGLOBAL;
    m.hGlobal = blockWith(3);
    EXPECT_EQ(data->SetData(&description, &m, TRUE), E_FAIL);
    FORMATETC mismatched = f;
    mismatched.tymed = TYMED_ISTREAM;
    EXPECT_EQ(data->SetData(&mismatched, &m, TRUE), E_FAIL);
    releaseStgMedium(&m);
    EXPECT_EQ(data->SetData(nullptr, &m, TRUE), E_INVALIDARG);

    IEnumFORMATETC* e = nullptr;
    EXPECT_EQ(data->EnumFormatEtc(DATADIR_SET, &e), E_NOTIMPL);
    ASSERT_EQ(data->EnumFormatEtc(DATADIR_GET, &e), S_OK);
    FORMATETC listed[4];
    std::uint32_t n = 0;
    EXPECT_EQ(e->Next(4, listed, &n), S_FALSE);
    EXPECT_EQ(n, 2u);
    e->Release();
    EXPECT_EQ(data->EnumFormatEtc(DATADIR_GET, nullptr), E_INVALIDARG);
}

// A stream that cannot be made is an error answer, never success without a stream; a helper that
// does not finish in time is not waited for longer than the bound, and is joined before the
// object goes.
TEST_F(DataObjectTest, AStreamThatCannotBeMadeAnswersAnError) {
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> calls{0};
    streamWait = std::chrono::seconds(2);  // the helper that never finishes is waited for this long
    make([&](int) -> IStream* {
        if (++calls == 1) return nullptr;  // the stream cannot be had
        std::unique_lock lock(gate);
        opened.wait(lock, [&] { return open; });
        IStream* s = nullptr;
        return createStreamOnFile(dir.path() / "slow", STGM_READWRITE | STGM_CREATE, &s) == S_OK ? s : nullptr;
    });
    ASSERT_EQ(data->SetIStreamFileAByOutside({{"a.txt", 1, 0}}), S_OK);
    const FORMATETC contents = formatOf("FileContents", TYMED_ISTREAM, 0);
    STGMEDIUM m;
    EXPECT_EQ(data->GetData(&contents, &m), E_OUTOFMEMORY);
    EXPECT_EQ(m.pstm, nullptr);
    EXPECT_EQ(data->GetData(&contents, &m), RPC_E_TIMEOUT);
    EXPECT_EQ(m.pstm, nullptr);
    {
        std::lock_guard lock(gate);
        open = true;
    }
    opened.notify_all();
    // The late stream is dropped by its helper; the object joins the helper when it goes, before
    // the gate the helper waits on goes.
    EXPECT_EQ(data->Release(), 0u);
    data = nullptr;
}

// A target that asked for the wide descriptors takes virtual files: a list asked for after the
// drop downloads nothing; over an allowed window after the drop it downloads every file.
TEST_F(DataObjectTest, TheListIsDownloadedOnlyForAnAllowedDrop) {
    TestHttpsServer phone([](const TestHttpsServer::Request&) { return TestHttpsServer::Reply{200, "data"}; });
    for (const bool virtualOnly : {true, false}) {
        SCOPED_TRACE(virtualOnly ? "virtual files asked for" : "allowed");
        make();
        oneFileFrom(phone.port(), 4);
        ASSERT_EQ(data->SetIStreamFileAByOutside({{"a.txt", 4, 0}}), S_OK);
        ASSERT_EQ(data->SetHDropByOutside({{"a.txt", 4, 0}}), S_OK);
        const std::size_t before = phone.requestCount();
        STGMEDIUM m;
        if (virtualOnly) {
            const FORMATETC wide = formatOf("FileGroupDescriptorW", TYMED_HGLOBAL);
            ASSERT_EQ(data->GetData(&wide, &m), S_OK);
            releaseStgMedium(&m);
            EXPECT_TRUE(data->virtualOnly());
        }
        data->setDropAllowed(true);
        const FORMATETC hdrop{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        // Nothing downloaded is no list: the target is not handed an empty file.
        ASSERT_EQ(data->GetData(&hdrop, &m), virtualOnly ? E_FAIL : S_OK);
        if (!virtualOnly) releaseStgMedium(&m);
        const fs::path file = data->hdropPaths().at(0);
        // The download leaves the asynchronous mode as it was: the target copies after the drop.
        VARIANT_BOOL async = VARIANT_FALSE;
        data->GetAsyncMode(&async);
        EXPECT_EQ(async, VARIANT_TRUE);
        if (virtualOnly) {
            EXPECT_EQ(phone.requestCount(), before);
            EXPECT_EQ(fs::file_size(file), 0u);
        } else {
            EXPECT_EQ(phone.requestCount(), before + 2);  // the information POST and the file
            EXPECT_EQ(platform::testing::readFile(file), "data");
        }
        EXPECT_EQ(data->Release(), 0u);
        data = nullptr;
        EXPECT_FALSE(fs::exists(file));
    }
}

// A stream handed out keeps the drag's record: the target may read it after the data object is
// gone.
TEST_F(DataObjectTest, AStreamOutlivesItsDataObject) {
    TestHttpsServer phone([](const TestHttpsServer::Request&) { return TestHttpsServer::Reply{200, "late"}; });
    make();
    oneFileFrom(phone.port(), 4);
    ASSERT_EQ(data->SetIStreamFileAByOutside({{"a.txt", 4, 0}}), S_OK);
    const FORMATETC contents = formatOf("FileContents", TYMED_ISTREAM, 0);
    STGMEDIUM m;
    ASSERT_EQ(data->GetData(&contents, &m), S_OK);
    EXPECT_EQ(data->Release(), 0u);
    data = nullptr;
    char buf[16];
    std::uint32_t got = 0;
    EXPECT_TRUE(succeeded(m.pstm->Read(buf, sizeof(buf), &got)));
    EXPECT_EQ(std::string(buf, got), "late");
    releaseStgMedium(&m);
}

// Two requests for the same file make two streams, each with its own file and its own download.
TEST_F(DataObjectTest, EachRequestForAFileMakesItsOwnStream) {
    TestHttpsServer phone([](const TestHttpsServer::Request&) { return TestHttpsServer::Reply{200, "twice"}; });
    make();
    oneFileFrom(phone.port(), 5);
    ASSERT_EQ(data->SetIStreamFileAByOutside({{"a.txt", 5, 0}}), S_OK);
    const FORMATETC contents = formatOf("FileContents", TYMED_ISTREAM, 0);
    STGMEDIUM first;
    STGMEDIUM second;
    ASSERT_EQ(data->GetData(&contents, &first), S_OK);
    ASSERT_EQ(data->GetData(&contents, &second), S_OK);
    ASSERT_NE(first.pstm, second.pstm);
    char buf[8];
    std::uint32_t got = 0;
    for (IStream* s : {first.pstm, second.pstm}) {
        EXPECT_TRUE(succeeded(s->Read(buf, sizeof(buf), &got)));
        EXPECT_EQ(std::string(buf, got), "twice");
    }
    const auto* a = dynamic_cast<dropwell::DownloadIStream*>(first.pstm);
    const auto* b = dynamic_cast<dropwell::DownloadIStream*>(second.pstm);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    EXPECT_NE(a->tempPath(), b->tempPath());
    std::size_t gets = 0;
    for (const auto& r : phone.requests()) gets += r.method == "GET" ? 1 : 0;
    EXPECT_EQ(gets, 2u);
    releaseStgMedium(&first);
    releaseStgMedium(&second);
}

TEST(DropSource, TheWindowEnteredDecidesWhetherTheListMayBeDownloaded) {
    TempDir dir;
    SdkDataObject::Options options;
    options.pipe.socketPath = dir.path() / "none";
    SdkDataObject* data = SdkDataObject::create(nullptr, nullptr, options);
    SdkDropSource* source = SdkDropSource::create(dropwell::kPhoneScreenTitle, dropwell::kProductWindowTitle);
    source->setDataObject(data);
    struct Case {
        std::optional<std::string> parentTitle;  // UTF-8
        bool allowed;
    };
    const Case cases[] = {
        {"Ferrin", false}, {"手机屏幕", false}, {"Downloads", true}, {std::nullopt, true}, {"Ferrin2", true}};
    for (const auto& c : cases) {
        Window parent{c.parentTitle.value_or(""), nullptr};
        Window target{"list view", c.parentTitle ? &parent : nullptr};
        EXPECT_EQ(source->DragEnterTarget(&target), S_OK);
        EXPECT_EQ(data->dropAllowed(), c.allowed) << c.parentTitle.value_or("(none)");
        EXPECT_EQ(data->virtualOnly(), !c.allowed);
    }
    EXPECT_EQ(source->currentTitle(), "Ferrin2");

    data->setDropAllowed(false);
    EXPECT_EQ(source->QueryContinueDrag(FALSE, MK_LBUTTON), S_OK);
    EXPECT_FALSE(data->dropAllowed());
    EXPECT_EQ(source->QueryContinueDrag(TRUE, MK_LBUTTON), DRAGDROP_S_CANCEL);  // Esc with the button down
    EXPECT_EQ(source->QueryContinueDrag(FALSE, 0), DRAGDROP_S_DROP);
    EXPECT_TRUE(data->dropAllowed());
    EXPECT_EQ(source->GiveFeedback(DROPEFFECT_COPY), DRAGDROP_S_USEDEFAULTCURSORS);

    // A text drag's source has no data object and withholds nothing.
    SdkDropSource* text = SdkDropSource::create("", "");
    Window target{"x", nullptr};
    EXPECT_EQ(text->DragEnterTarget(&target), S_FALSE);
    EXPECT_EQ(text->Release(), 0u);
    EXPECT_EQ(source->Release(), 0u);
    EXPECT_EQ(data->Release(), 0u);
}

// The drag image is deleted only when it lies in the temporary folder; a link there is removed
// itself, never the file it points to.
TEST(DropSource, TheDragImageIsDeletedOnlyInTheTemporaryFolder) {
    TempDir dir;
    const fs::path temp = dir.path() / "tmp";
    const fs::path elsewhere = dir.path() / "documents";
    fs::create_directories(temp);
    fs::create_directories(elsewhere);
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old != nullptr ? old : "";
    ::setenv("TMPDIR", temp.c_str(), 1);
    auto write = [](const fs::path& p) { std::ofstream(p) << "BM not really"; };
    write(temp / "image.bmp");
    write(elsewhere / "photo.bmp");
    write(elsewhere / "target.bmp");
    fs::create_symlink(elsewhere / "target.bmp", temp / "link.bmp");
    fs::create_directories(temp / "sub");
    write(temp / "sub" / "deeper.bmp");

    EXPECT_TRUE(dropwell::removeIfInTemporaryFolder(temp / "image.bmp"));
    EXPECT_TRUE(dropwell::removeIfInTemporaryFolder(temp / "sub" / "deeper.bmp"));
    EXPECT_FALSE(dropwell::removeIfInTemporaryFolder(elsewhere / "photo.bmp"));
    EXPECT_FALSE(dropwell::removeIfInTemporaryFolder(temp / ".." / "documents" / "photo.bmp"));
    EXPECT_TRUE(dropwell::removeIfInTemporaryFolder(temp / "link.bmp"));
    EXPECT_FALSE(dropwell::removeIfInTemporaryFolder(temp / "sub"));  // never a folder
    EXPECT_FALSE(fs::exists(temp / "image.bmp"));
    EXPECT_FALSE(fs::exists(temp / "sub" / "deeper.bmp"));
    EXPECT_TRUE(fs::exists(elsewhere / "photo.bmp"));
    EXPECT_FALSE(fs::is_symlink(temp / "link.bmp"));
    EXPECT_TRUE(fs::exists(elsewhere / "target.bmp"));
    EXPECT_TRUE(fs::is_directory(temp / "sub"));

    // Through the drop source: loaded or not, the file is gone only from the temporary folder.
    SdkDropSource* source = SdkDropSource::create("", "");
    write(temp / "drag.bmp");
    source->setDragImage(temp / "drag.bmp");
    source->setDragImage(elsewhere / "photo.bmp");
    source->setDragImage("");
    EXPECT_FALSE(fs::exists(temp / "drag.bmp"));
    EXPECT_TRUE(fs::exists(elsewhere / "photo.bmp"));
    source->Release();
    if (old != nullptr) {
        ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}
