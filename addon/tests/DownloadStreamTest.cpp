#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include "AddonLog.h"
#include "TestHttpsServer.h"
#include "TestPipeServer.h"
#include "Logging.h"
#include "RequiredSkip.h"
#include "TestPlatform.h"
#include "dropwell/Cancel.h"
#include "dropwell/DownloadIStream.h"
#include "dropwell/Downloads.h"
#include "dropwell/DragInfo.h"
#include "dropwell/DragTempFolder.h"
#include "ipc/PipeEventQueue.h"

using dropwell::DownloadIStream;
using dropwell::DragInfo;
using dropwell::testing::LogInto;
using dropwell::testing::TestHttpsServer;
using dropwell::testing::TestPipeServer;
using dropwell::testing::addonLog;
using dropwell::testing::frame;
using platform::testing::readFile;
using platform::testing::TempDir;
using namespace platform::com;
namespace fs = std::filesystem;

namespace {

using Reply = TestHttpsServer::Reply;
using Fault = TestHttpsServer::Fault;

const std::string kEnd0 = R"(61#{"args":[{"id":"abc","state":0}],"event":"drag_transfer_end"})";
const std::string kEndFailed = R"(62#{"args":[{"id":"abc","state":-2}],"event":"drag_transfer_end"})";
const std::string kEndCancelled = R"(62#{"args":[{"id":"abc","state":-1}],"event":"drag_transfer_end"})";

// Reads a stream to its end.
std::string readAll(IStream* s, HRESULT* last = nullptr) {
    std::string out;
    char buf[4096];
    for (;;) {
        std::uint32_t got = 0;
        const HRESULT hr = s->Read(buf, sizeof(buf), &got);
        out.append(buf, got);
        if (last != nullptr) *last = hr;
        if (hr != S_OK || got == 0) break;
    }
    return out;
}

// How often needle occurs in text.
std::size_t countOf(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// A close-by port on which nothing listens.
std::uint16_t deadPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A phone serving the drag's files over HTTPS and a front end reading the pipe, around one drag
// of two files whose transfer id is "abc".
struct DownloadStream : ::testing::Test {
    TempDir dir;
    std::mutex mutex;
    std::vector<std::string> files{"hello", "world!!"};
    std::map<int, int> attempts;  // GETs per file position
    // Answers of the GETs by position and attempt (from 1); nullopt: the file as it is.
    std::function<std::optional<Reply>(int pos, int attempt)> getReply = [](int, int) { return std::nullopt; };
    Reply infoReply{200, "{}"};
    TestHttpsServer phone{[this](const TestHttpsServer::Request& r) { return answer(r); }};
    TestPipeServer frontEnd{dir.path() / "pipe"};
    std::shared_ptr<dropwell::PipeEventQueue> events;
    std::shared_ptr<DragInfo> info = std::make_shared<DragInfo>();

    Reply answer(const TestHttpsServer::Request& r) {
        std::lock_guard lock(mutex);
        const std::string infoPath = "/pc_file_manager/download_info?id=abc";
        const std::string getPath = "/pc_file_manager/download?id=abc&pos=";
        if (r.target == infoPath) return infoReply;
        if (r.target.rfind(getPath, 0) == 0) {
            const int pos = std::stoi(r.target.substr(getPath.size()));
            const int attempt = ++attempts[pos];
            if (auto custom = getReply(pos, attempt)) return *custom;
            if (pos >= 0 && pos < static_cast<int>(files.size())) return Reply{200, files[static_cast<std::size_t>(pos)]};
        }
        return Reply{404, "no such page"};
    }

    void SetUp() override {
        info->cuid = "abc";
        info->type = "t";
        info->firstFileName = "a.txt";
        info->postBody = R"({"files":2})";
        useFiles(files);
        const auto urls = dropwell::makeDragUrls("127.0.0.1", phone.port(), "abc");
        ASSERT_TRUE(urls);
        info->infoUrl = urls->infoUrl;
        info->downloadUrlPrefix = urls->downloadUrlPrefix;
        info->transfer.lowSpeedTime = std::chrono::seconds(60);
        info->tempRoot = dir.path();
        dropwell::PipeOptions options;
        options.socketPath = frontEnd.path();
        events = std::make_shared<dropwell::PipeEventQueue>(options);
        ASSERT_TRUE(events->pipeclient_init());
        events->pipeclient_start();
        info->events = events;
    }

    // The phone's files and the drag's record of them.
    void useFiles(std::vector<std::string> contents) {
        std::lock_guard lock(mutex);
        files = std::move(contents);
        info->fileSizes.clear();
        info->total = 0;
        info->fileCount = static_cast<int>(files.size());
        for (const auto& f : files) info->addFile(static_cast<std::int64_t>(f.size()));
    }

    // Everything the front end received once the drag's pipe is stopped.
    std::string stopEvents() {
        events->pipeclient_stop();
        EXPECT_TRUE(frontEnd.waitForClientsClosed());
        return frontEnd.received();
    }

    std::string startEvent() const {
        return frame(R"({"args":[{"fileCount":2,"firstFileName":"YS50eHQ=","id":"abc","total":12,"type":"t"}],)"
                     R"("event":"drag_transfer_start"})");
    }
    static std::string progress(int current) {
        return frame(R"({"args":[{"current":)" + std::to_string(current) +
                     R"(,"id":"abc","total":12}],"event":"drag_transfer_progress"})");
    }
    int gets(int pos) {
        std::lock_guard lock(mutex);
        return attempts[pos];
    }
};

}  // namespace

// Nothing is fetched until the target reads; the first read posts the drag's information and
// downloads the file; the last file read whole ends the transfer.
TEST_F(DownloadStream, ReadsDownloadOnDemandAndReportTheTransfer) {
    DownloadIStream* first = DownloadIStream::create(info, 0, true);
    DownloadIStream* second = DownloadIStream::create(info, 1, true);
    EXPECT_EQ(phone.requestCount(), 0u);

    HRESULT last = S_OK;
    EXPECT_EQ(readAll(first, &last), "hello");
    EXPECT_EQ(last, S_FALSE);
    const fs::path firstFile = first->tempPath();
    EXPECT_EQ(firstFile.parent_path().parent_path(), dir.path());  // in the drag's own folder
    EXPECT_EQ(first->Release(), 0u);
    EXPECT_FALSE(fs::exists(firstFile));
    EXPECT_EQ(readAll(second), "world!!");
    EXPECT_EQ(second->Release(), 0u);
    EXPECT_EQ(info->ended.load(), 1);

    const auto requests = phone.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/pc_file_manager/download_info?id=abc");
    EXPECT_EQ(requests[0].body, R"({"files":2})");
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/json;charset=UTF-8");
    EXPECT_EQ(requests[0].headers.count("expect"), 0u);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target, "/pc_file_manager/download?id=abc&pos=0");
    EXPECT_EQ(requests[2].target, "/pc_file_manager/download?id=abc&pos=1");

    EXPECT_EQ(stopEvents(), startEvent() + progress(5) + progress(12) + kEnd0);
}

// An error page, a phone that stalls and a connection that drops each end the file as failed:
// the stream answers E_ABORT, the end event carries -2 and nothing of the answer is kept.
TEST_F(DownloadStream, FailedAnswersEndTheTransferAsFailed) {
    struct Case {
        const char* what;
        Reply reply;
    };
    const Case cases[] = {
        {"404", Reply{404, "<html>not found</html>"}},
        {"stalled", Reply{200, std::string(1000, 's'), Fault::Stall, 100}},
        {"dropped", Reply{200, std::string(1000, 'd'), Fault::Drop, 100}},
    };
    info->transfer.lowSpeedTime = std::chrono::seconds(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        getReply = [&](int, int) { return std::optional<Reply>(c.reply); };
        DownloadIStream* s = DownloadIStream::create(info, 0, true);
        char buf[64];
        std::uint32_t got = 7;
        EXPECT_EQ(s->Read(buf, sizeof(buf), &got), E_ABORT);
        EXPECT_EQ(got, 0u);
        const fs::path file = s->tempPath();
        EXPECT_TRUE(fs::exists(file));
        EXPECT_EQ(fs::file_size(file), 0u);
        EXPECT_EQ(info->ended.load(), 1);
        EXPECT_TRUE(frontEnd.waitForText(kEndFailed));
        EXPECT_EQ(s->Release(), 0u);
        EXPECT_EQ(info->failed.load(), 1);
        EXPECT_FALSE(info->allFilesComplete());
    }
    phone.releaseStalled();
    const std::string received = stopEvents();
    EXPECT_EQ(received.find(kEnd0), std::string::npos);
}

// The file is whole when it arrived whole by its own framing (its length, its last chunk, or the
// TLS close where only the end of the connection delimits it) with at least the size the front
// end gave (any size when it gave 0): a longer one is the file as it grew since it was listed. A
// cut short of its framing fails whatever the length, in a stream and in the file list alike.
TEST_F(DownloadStream, AFileShorterThanListedOrCutShortOfItsOwnFramingFails) {
    const LogInto logging(dir.path());
    const auto noLength = [](std::string body, Fault fault = Fault::None, std::size_t after = 0) {
        Reply r{200, std::move(body), fault, after};
        r.declareLength = false;
        return r;
    };
    const auto inChunks = [](std::string body, Fault fault = Fault::None, std::size_t after = 0) {
        Reply r{200, std::move(body), fault, after};
        r.chunked = true;
        return r;
    };
    struct Case {
        const char* what;
        std::int64_t fileSize;
        Reply reply;
        bool whole;
    };
    const Case cases[] = {
        {"declared, whole", 5, Reply{200, "hello"}, true},
        {"undeclared, ended with the TLS close", 5, noLength("hello"), true},
        {"undeclared, cut without the TLS close", 5, noLength("hello", Fault::Drop, 3), false},
        {"undeclared, all bytes but no TLS close", 5, noLength("hello", Fault::Drop, 5), false},
        {"in chunks, whole", 5, inChunks("hello"), true},
        {"shorter than the file", 5, Reply{200, "hel"}, false},
        // A file that grew on the phone since the front end listed it arrives whole by its framing.
        {"longer than the file, declared", 5, Reply{200, "hello, world"}, true},
        {"longer than the file, in chunks", 5, inChunks("hello, world"), true},
        {"longer than the file, ended with the TLS close", 5, noLength("hello, world"), true},
        // Cut short of its own framing, whatever the listing says.
        {"longer, cut short of its declared length", 5, Reply{200, "hello, world", Fault::Drop, 8}, false},
        {"longer, cut before its last chunk", 5, inChunks("hello, world", Fault::Drop, 8), false},
        {"longer, cut without the TLS close", 5, noLength("hello, world", Fault::Drop, 8), false},
        {"size unknown", 0, Reply{200, "hel"}, true},
        {"size unknown, undeclared, cut", 0, noLength("hello", Fault::Drop, 3), false},
    };
    std::size_t failures = 0;
    for (const bool list : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (list ? " (file list)" : " (stream)"));
            info->fileSizes = {c.fileSize, 7};
            getReply = [&](int, int) { return std::optional<Reply>(c.reply); };
            std::string got;
            if (list) {
                auto folder = info->tempFolder();
                ASSERT_TRUE(folder);
                const fs::path path = folder->reserveFile("a.txt").value();
                const auto whole = dropwell::downloadAllForHdrop(*info, {path}, {false, true});
                EXPECT_EQ(whole.at(0), c.whole);
                got = readFile(path);
                folder->remove(path);
            } else {
                DownloadIStream* s = DownloadIStream::create(info, 0, false);
                char buf[64];
                std::uint32_t n = 0;
                const HRESULT hr = s->Read(buf, sizeof(buf), &n);
                EXPECT_EQ(succeeded(hr), c.whole) << hr;
                if (!c.whole) {
                    EXPECT_EQ(hr, E_ABORT);
                }
                got.assign(buf, n);
                s->Release();
            }
            EXPECT_EQ(got, c.whole ? c.reply.body : "");  // nothing of a failed answer is kept
            failures += c.whole ? 0 : 1;
        }
    }
    // Each failed file told the front end the transfer failed; no whole one did.
    EXPECT_EQ(countOf(stopEvents(), kEndFailed), failures);
    // A longer file says so in the log, with both sizes.
    const std::string log = addonLog(dir.path());
    EXPECT_EQ(countOf(log, "12 bytes, more than the 5 listed for the file; taken whole"), 6u) << log;
}

// A phone that keeps sending past a file's listing (or sends a file that was listed without a
// size) is stopped before it takes the last room of the disk the file is on: the download fails
// where going on would leave less than the reserve free (here 1 % of a 16 MiB disk), the log names
// what came and what the disk had free, nothing of it stays, and the disk never ran full. A file
// that grew a little on the phone still arrives whole on the same disk.
TEST_F(DownloadStream, ADownloadLongerThanItsListingStopsBeforeItsDiskRunsShort) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "a small disk of the test's own (a tmpfs in a mount namespace)");
    const LogInto logging(dir.path());
    constexpr std::int64_t kDisk = std::int64_t{16} << 20;
    // What the phone sends on and on: 1 GiB, from a file with no room of its own (sparse).
    const fs::path endless = dir.path() / "endless";
    std::ofstream(endless).close();
    fs::resize_file(endless, std::uintmax_t{1} << 30);
    const fs::path grown = dir.path() / "grown";
    std::ofstream(grown) << std::string(std::size_t{3} << 20, 'g');
    Reply inChunks{200, ""};
    inChunks.file = endless;
    inChunks.chunked = true;
    Reply declared{200, ""};
    declared.file = endless;
    Reply grew{200, ""};
    grew.file = grown;
    const struct {
        const char* what;
        std::int64_t listed;
        Reply reply;
        bool whole;
    } cases[] = {
        {"listed, then sent on in chunks", 5, inChunks, false},
        {"listed without a size, sent with a length beyond the disk", 0, declared, false},
        {"listed at 1 MiB, grown to 3 MiB", std::int64_t{1} << 20, grew, true},
    };
    const fs::path small = dir.path() / "small";
    fs::create_directory(small);
    std::string noDisk;  // why the small disk could not be made
    // A mount namespace of the thread's own holds the small disk: it goes with the thread.
    std::thread onSmallDisk([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0) {
            noDisk = std::strerror(errno);
            return;
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            {
                std::lock_guard lock(mutex);
                getReply = [&c](int, int) { return std::optional<Reply>(c.reply); };
            }
            const fs::path file = small / "download";
            EXPECT_EQ(dropwell::downloadFile(info->downloadUrlPrefix + "0", file, {}, info->transfer, c.listed), c.whole);
            EXPECT_EQ(fs::file_size(file), c.whole ? fs::file_size(c.reply.file) : 0u);  // nothing of a stopped one
            fs::remove(file);
        }
    });
    onSmallDisk.join();
    if (!noDisk.empty()) HARBO_SKIP_NEEDING("a mount namespace and a tmpfs of its own", noDisk);

    const std::string log = addonLog(dir.path());
    const std::regex stop(R"(stopped with (\d+) bytes received, more than the (\d+) listed for the file: )"
                          R"(its disk has (\d+) bytes free, and going on would leave less than the (\d+) kept free)");
    std::vector<std::int64_t> listed;
    for (auto m = std::sregex_iterator(log.begin(), log.end(), stop); m != std::sregex_iterator(); ++m) {
        const std::int64_t received = std::stoll((*m)[1]);
        const std::int64_t free = std::stoll((*m)[3]);
        const std::int64_t reserve = std::stoll((*m)[4]);
        listed.push_back(std::stoll((*m)[2]));
        EXPECT_EQ(reserve, kDisk / 100);
        EXPECT_GE(free, reserve);  // it stopped before the disk ran short of its reserve
        EXPECT_GT(received, listed.back());
        EXPECT_LT(received, kDisk);
    }
    EXPECT_EQ(listed, (std::vector<std::int64_t>{5, 0})) << log;
    EXPECT_EQ(log.find("No space left on device"), std::string::npos) << log;
}

// A failed download is tried again at the next read; the bytes of the failed attempt are not
// counted twice, so the transfer still ends at exactly its total.
TEST_F(DownloadStream, ARetriedFileCountsOnce) {
    useFiles({"0123456789", "xx"});
    getReply = [](int pos, int attempt) -> std::optional<Reply> {
        if (pos == 1 && attempt == 1) return Reply{200, "xx", Fault::Drop, 1};
        return std::nullopt;
    };
    DownloadIStream* last = DownloadIStream::create(info, 1, false);
    char buf[16];
    std::uint32_t got = 0;
    EXPECT_EQ(last->Read(buf, sizeof(buf), &got), E_ABORT);
    EXPECT_EQ(info->transferred(), 1);
    EXPECT_EQ(readAll(last), "xx");  // the retry
    EXPECT_EQ(info->transferred(), 2);
    EXPECT_EQ(gets(1), 2);
    DownloadIStream* first = DownloadIStream::create(info, 0, false);
    EXPECT_EQ(readAll(first), "0123456789");
    EXPECT_EQ(info->transferred(), 12);
    first->Release();
    last->Release();  // the last file, every file complete: the transfer ends
    EXPECT_EQ(stopEvents(), startEvent() + kEndFailed + kEnd0);
}

// The last file released after everything arrived ends the transfer; released while another
// file is still missing, it does not.
TEST_F(DownloadStream, TheEndEventWaitsForEveryFile) {
    DownloadIStream* last = DownloadIStream::create(info, 1, false);
    EXPECT_EQ(readAll(last), "world!!");
    last->Release();
    EXPECT_EQ(info->ended.load(), 0);
    DownloadIStream* first = DownloadIStream::create(info, 0, false);
    EXPECT_EQ(readAll(first), "hello");
    first->Release();
    EXPECT_EQ(info->ended.load(), 0);
    EXPECT_EQ(stopEvents(), startEvent());
}

TEST_F(DownloadStream, CancelStopsARunningDownloadAtOnce) {
    getReply = [](int, int) { return std::optional<Reply>(Reply{200, std::string(100000, 'c'), Fault::Stall, 1000}); };
    DownloadIStream* s = DownloadIStream::create(info, 0, true);
    HRESULT result = S_OK;
    std::thread reader([&] {
        char buf[64];
        std::uint32_t got = 0;
        result = s->Read(buf, sizeof(buf), &got);
    });
    EXPECT_TRUE(phone.waitForStall());
    dropwell::requestCancel();
    reader.join();  // the low-speed limit is a minute away: only the cancel ends it
    EXPECT_EQ(result, E_ABORT);
    EXPECT_TRUE(frontEnd.waitForText(kEndCancelled));
    EXPECT_EQ(fs::file_size(s->tempPath()), 0u);

    // While cancelled, a stream not yet downloaded asks the phone nothing.
    const std::size_t before = phone.requestCount();
    DownloadIStream* other = DownloadIStream::create(info, 1, true);
    char buf[8];
    std::uint32_t got = 0;
    EXPECT_EQ(other->Read(buf, sizeof(buf), &got), E_ABORT);
    std::uint64_t pos = 0;
    EXPECT_EQ(other->Seek(0, SeekOrigin::Set, &pos), E_ABORT);
    StreamStat st;
    EXPECT_EQ(other->Stat(&st, STATFLAG_NONAME), E_ABORT);
    EXPECT_EQ(phone.requestCount(), before);
    other->Release();
    s->Release();
    phone.releaseStalled();
}

// A download-info POST that no answer came to leaves the drag unstarted: the next stream's first
// access announces the drag and posts again. A POST the phone answered, even with an error status,
// counts as sent.
TEST_F(DownloadStream, AnInfoPostWithoutAnswerIsRepeatedByTheNextStreamAnAnsweredOneIsNot) {
    const struct Case {
        const char* what;
        bool connects;
        Reply reply;
        int started;   // after each stream's first read
        std::size_t starts;  // start events of the two streams
        std::size_t posts;   // posts the phone received
    } cases[] = {
        {"no connection", false, Reply{200, "{}"}, 0, 2, 0},
        {"HTTP 500", true, Reply{500, "busy"}, 1, 1, 1},
        {"HTTP 404 without body", true, Reply{404, ""}, 1, 1, 1},
    };
    std::size_t expectedStarts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        info->started = 0;
        const auto posts = [&] {
            std::size_t n = 0;
            for (const auto& r : phone.requests()) n += r.method == "POST" ? 1 : 0;
            return n;
        };
        const std::size_t postsBefore = posts();
        if (!c.connects) {
            info->infoUrl = "https://127.0.0.1:" + std::to_string(deadPort()) + "/pc_file_manager/download_info?id=abc";
        } else {
            info->infoUrl = dropwell::makeDragUrls("127.0.0.1", phone.port(), "abc")->infoUrl;
            std::lock_guard lock(mutex);
            infoReply = c.reply;
        }
        for (int pos = 0; pos < 2; ++pos) {
            DownloadIStream* s = DownloadIStream::create(info, pos, false);
            EXPECT_FALSE(readAll(s).empty());
            EXPECT_EQ(info->started.load(), c.started);
            s->Release();
        }
        EXPECT_EQ(posts() - postsBefore, c.posts);
        expectedStarts += c.starts;
    }
    EXPECT_EQ(countOf(stopEvents(), "drag_transfer_start"), expectedStarts);
}

// Two streams of one drag read at the same time: the drag is announced and posted once.
TEST_F(DownloadStream, ConcurrentFirstReadsTakeTurnsOverTheStart) {
    {
        std::lock_guard lock(mutex);
        infoReply.delayBeforeHead = std::chrono::milliseconds(300);
    }
    DownloadIStream* a = DownloadIStream::create(info, 0, false);
    DownloadIStream* b = DownloadIStream::create(info, 1, false);
    std::string ra, rb;
    std::thread ta([&] { ra = readAll(a); });
    std::thread tb([&] { rb = readAll(b); });
    ta.join();
    tb.join();
    EXPECT_EQ(ra, "hello");
    EXPECT_EQ(rb, "world!!");
    std::size_t posts = 0;
    for (const auto& r : phone.requests()) posts += r.method == "POST" ? 1 : 0;
    EXPECT_EQ(posts, 1u);
    a->Release();
    b->Release();
    EXPECT_EQ(stopEvents(), startEvent() + kEnd0);
}

// Seek and Stat download too; Write changes nothing; CopyTo and Clone before the download copy
// nothing and ask nothing; CopyTo after it hands the whole file over.
TEST_F(DownloadStream, StreamOperationsServeTheDownloadedFile) {
    DownloadIStream* s = DownloadIStream::create(info, 0, false);
    std::uint32_t written = 9;
    EXPECT_EQ(s->Write("zz", 2, &written), S_OK);
    EXPECT_EQ(written, 0u);
    IStream* sink = nullptr;
    ASSERT_EQ(createStreamOnFile(dir.path() / "copy", STGM_READWRITE | STGM_CREATE, &sink), S_OK);
    std::uint64_t read = 1, put = 1;
    EXPECT_EQ(s->CopyTo(sink, 100, &read, &put), S_OK);
    EXPECT_EQ(read, 0u);
    IStream* clone = reinterpret_cast<IStream*>(1);
    EXPECT_EQ(s->Clone(&clone), S_OK);
    EXPECT_EQ(clone, nullptr);
    EXPECT_EQ(phone.requestCount(), 0u);

    StreamStat st;
    ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.size, 5u);
    std::uint64_t pos = 0;
    ASSERT_EQ(s->Seek(1, SeekOrigin::Set, &pos), S_OK);
    EXPECT_EQ(pos, 1u);
    EXPECT_EQ(readAll(s), "ello");
    ASSERT_EQ(s->Seek(0, SeekOrigin::Set, &pos), S_OK);
    EXPECT_EQ(s->CopyTo(sink, 100, &read, &put), S_OK);
    EXPECT_EQ(put, 5u);
    sink->Release();
    EXPECT_EQ(readFile(dir.path() / "copy"), "hello");
    EXPECT_EQ(phone.requestCount(), 2u);  // the POST and one GET
    s->Release();
}

// A stream released before the target read it whole marks the drag failed and sends nothing.
TEST_F(DownloadStream, AStreamLeftUnreadMarksTheDragFailed) {
    DownloadIStream* s = DownloadIStream::create(info, 1, true);
    char buf[2];
    std::uint32_t got = 0;
    EXPECT_EQ(s->Read(buf, sizeof(buf), &got), S_OK);
    EXPECT_EQ(got, 2u);
    s->Release();
    EXPECT_EQ(info->failed.load(), 1);
    EXPECT_EQ(info->ended.load(), 0);
}

// A pinned public key turns verification on: the phone's own key passes, any other stops the
// connection before a request is sent.
TEST_F(DownloadStream, APinnedKeyIsChecked) {
    info->transfer.pinnedPublicKey = phone.publicKeyPin();
    DownloadIStream* good = DownloadIStream::create(info, 0, false);
    EXPECT_EQ(readAll(good), "hello");
    good->Release();
    const std::size_t before = phone.requestCount();

    info->transfer.pinnedPublicKey = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    DownloadIStream* bad = DownloadIStream::create(info, 1, false);
    char buf[8];
    std::uint32_t got = 0;
    EXPECT_EQ(bad->Read(buf, sizeof(buf), &got), E_ABORT);
    EXPECT_EQ(phone.requestCount(), before);
    bad->Release();
    EXPECT_TRUE(frontEnd.waitForText(kEndFailed));
}

TEST(PinnedKey, OnlyTheSha256FormIsAccepted) {
    EXPECT_TRUE(dropwell::isValidPin("sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="));
    EXPECT_TRUE(dropwell::isValidPin("sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=;"
                                     "sha256//BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB="));
    for (const char* bad : {"", "/etc/passwd", "sha256//short=", "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=;",
                            "sha1//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
                            "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA!A="})
        EXPECT_FALSE(dropwell::isValidPin(bad)) << bad;
}

// A target that takes the drag as a list of files gets every file downloaded into its place;
// a failed file sends its end event and the next one is still fetched.
TEST_F(DownloadStream, AllFilesForAFileListTarget) {
    useFiles({"first", "second", "third"});
    getReply = [](int pos, int) -> std::optional<Reply> {
        if (pos == 1) return Reply{404, "gone"};
        return std::nullopt;
    };
    auto folder = info->tempFolder();
    ASSERT_TRUE(folder);
    std::vector<fs::path> paths;
    for (const char* name : {"a.txt", "a.txt", "c"}) paths.push_back(folder->reserveFile(name).value());
    EXPECT_EQ(paths[1].filename(), "a1.txt");
    dropwell::downloadAllForHdrop(*info, paths);
    EXPECT_EQ(readFile(paths[0]), "first");
    EXPECT_EQ(readFile(paths[1]), "");
    EXPECT_EQ(readFile(paths[2]), "third");
    EXPECT_EQ(info->transferred(), 10);
    EXPECT_EQ(stopEvents(), frame(R"({"args":[{"fileCount":3,"firstFileName":"YS50eHQ=","id":"abc","total":16,)"
                                  R"("type":"t"}],"event":"drag_transfer_start"})") + kEndFailed);
}

// Only files the drag made are written: any other path is left as it is.
TEST_F(DownloadStream, AFileListNeverWritesAFileTheDragDidNotMake) {
    const fs::path victim = dir.path() / "victim.txt";
    { std::ofstream(victim) << "mine"; }
    auto folder = info->tempFolder();
    ASSERT_TRUE(folder);
    const fs::path mine = folder->reserveFile("b.txt").value();
    dropwell::downloadAllForHdrop(*info, {victim, mine});
    EXPECT_EQ(readFile(victim), "mine");
    EXPECT_EQ(readFile(mine), "world!!");
    EXPECT_EQ(gets(0), 0);
}
