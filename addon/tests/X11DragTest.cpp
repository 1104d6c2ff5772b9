// Drags on a real X11 display: an X server of the test's own, GTK 3 drop targets in another
// process, and the pointer and keyboard driven through XTEST, as a user drags a phone's files out
// of the product's window onto an application's window.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "AddonLog.h"
#include "RequiredSkip.h"
#include "TestHttpsServer.h"
#include "TestPipeServer.h"
#include "TestPlatform.h"
#include "X11Session.h"
#include "dropwell/Desktops.h"
#include "dropwell/DragFlow.h"
#include "dropwell/KeptFolders.h"
#include "platform/x11_desktop.h"

using dropwell::DragOptions;
using dropwell::testing::DropTarget;
using dropwell::testing::FileManager;
using dropwell::testing::LogInto;
using dropwell::testing::addonLog;
using dropwell::testing::TargetWindow;
using dropwell::testing::TestHttpsServer;
using dropwell::testing::TestPipeServer;
using dropwell::testing::frame;
using dropwell::testing::Xvfb;
using dropwell::testing::xdotool;
using platform::testing::readFile;
using platform::testing::TempDir;
using platform::x11::X11Desktop;
using namespace platform::com;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The X11 desktop, recording what each DoDragDrop answered.
class RecordingDesktop final : public IDesktop {
public:
    explicit RecordingDesktop(IDesktop& inner) : inner_(inner) {}
    HRESULT doDragDrop(IDataObject* data, IDropSource* source, std::uint32_t ok, std::uint32_t* effect) override {
        const HRESULT hr = inner_.doDragDrop(data, source, ok, effect);
        std::lock_guard lock(mutex_);
        results_.emplace_back(hr, *effect);
        return hr;
    }
    HRESULT createInstance(const platform::Guid& clsid, const platform::Guid& iid, void** out) override {
        return inner_.createInstance(clsid, iid, out);
    }
    int messageBox(HWND owner, std::string_view text, std::string_view caption, std::uint32_t type) override {
        return inner_.messageBox(owner, text, caption, type);
    }
    std::vector<std::pair<HRESULT, std::uint32_t>> results() const {
        std::lock_guard lock(mutex_);
        return results_;
    }

private:
    IDesktop& inner_;
    mutable std::mutex mutex_;
    std::vector<std::pair<HRESULT, std::uint32_t>> results_;
};

bool has(const json& window, const char* counter) { return window.value(counter, 0) > 0; }

// A display of the test's own with a phone's two files, the front end's pipe and the X11 desktop
// (with the add-on's own waits: a target on a busy machine may take its time to answer).
struct X11Drag : ::testing::Test {
    TempDir dir;
    Xvfb xvfb{dir.path()};
    std::map<std::string, std::string> files{{"0", std::string(300000, 'p')}, {"1", "notes of the phone"}};
    // A different answer for a file, by its position; nullopt: the file as it is.
    std::function<std::optional<TestHttpsServer::Reply>(const std::string& pos)> phoneReply = [](const std::string&) {
        return std::optional<TestHttpsServer::Reply>();
    };
    TestHttpsServer phone{[this](const TestHttpsServer::Request& r) {
        const std::string get = "/pc_file_manager/download?id=t-7&pos=";
        if (r.target.rfind(get, 0) == 0) {
            if (auto custom = phoneReply(r.target.substr(get.size()))) return *custom;
        }
        if (r.target.rfind(get, 0) == 0 && files.count(r.target.substr(get.size())) != 0) {
            return TestHttpsServer::Reply{200, files.at(r.target.substr(get.size()))};
        }
        if (r.target == "/pc_file_manager/download_info?id=t-7") return TestHttpsServer::Reply{200, "{}"};
        return TestHttpsServer::Reply{404, "none"};
    }};
    TestPipeServer frontEnd{dir.path() / "pipe"};
    // The lists' files wait here for their targets (the test ends the wait itself); it outlives
    // the desktop, whose operations end the drags.
    dropwell::KeptFolders kept{{std::chrono::minutes(10)}};
    X11Desktop x11{dropwell::Desktops::x11Options()};
    RecordingDesktop desktop{x11};

    void SetUp() override { x11.useDisplay(xvfb.display()); }

    // The add-on's desktop (its lines go into the add-on's log) with short waits, for targets that
    // do not answer: a target that answers may miss them on a busy machine.
    static X11Desktop::Options quickOptions() {
        X11Desktop::Options o = dropwell::Desktops::x11Options();
        o.statusWait = std::chrono::seconds(1);
        o.finishWait = std::chrono::seconds(2);
        return o;
    }

    // "照片 1.jpg" is in the ANSI code page, "ไทย.txt" is not: both keep their names.
    DragOptions options(std::vector<dropwell::DragFileSpec> specs = {{"照片 1.jpg", 300000, 0},
                                                                      {"ไทย.txt", 18, 1700000000123LL}}) const {
        DragOptions o;
        o.files = std::move(specs);
        o.hostname = "127.0.0.1";
        o.port = phone.port();
        o.cuid = "t-7";
        o.type = "photo";
        o.postBody = "{}";
        return o;
    }
    dropwell::DragEnvironment environment() { return environment(desktop); }
    dropwell::DragEnvironment environment(IDesktop& on) {
        dropwell::DragEnvironment env{on, {}, std::chrono::seconds(10)};
        env.pipe.socketPath = frontEnd.path();
        env.keptFolders = &kept;
        return env;
    }
    // The drag's folder of a file: URI of its list.
    static fs::path folderOf(const std::string& uri) {
        const auto path = platform::x11::localPathOfUri(uri, "");
        return path ? fs::path(*path).parent_path() : fs::path();
    }
    // With the button pressed where no window is (before the drag starts), drags onto the window
    // in steps (as a hand does, giving the target time to look at the offer) and lets go there.
    void dropOnto(const TargetWindow& w) {
        for (int step = 1; step <= 8; ++step) {
            ASSERT_TRUE(pointer({"mousemove", std::to_string(w.centreX() - 80 + 10 * step), std::to_string(w.centreY())}));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(pointer({"mouseup", "1"}));
    }
    bool pointer(const std::vector<std::string>& args) { return xdotool(xvfb.display(), args); }
    // Moves the pointer onto a window (in steps, as a hand does) and waits until the window saw the
    // drag there.
    bool dragOnto(const DropTarget& target, const TargetWindow& w) {
        const int before = target.window(w.title).value("motions", 0);
        for (int step = 1; step <= 4; ++step) {
            pointer({"mousemove", std::to_string(w.centreX() - 40 + 10 * step), std::to_string(w.centreY())});
        }
        return target.waitFor([&w, before](const json& r) { return r["windows"][w.title].value("motions", 0) > before; },
                              std::chrono::seconds(20));
    }
    // Runs a drag on its own thread while the test moves the pointer; the bounded wait for its end
    // lets go of the pointer (Esc, button up) so that a drag that did not end is ended.
    struct Running {
        std::future<bool> result;
        X11Drag* test;
        bool wait(std::chrono::seconds timeout = std::chrono::seconds(30)) {
            if (result.wait_for(timeout) == std::future_status::ready) return result.get();
            test->pointer({"key", "Escape"});
            test->pointer({"mouseup", "1"});
            result.wait();
            ADD_FAILURE() << "the drag did not end within " << timeout.count() << " s";
            return false;
        }
    };
    Running start(std::function<bool()> drag) { return Running{std::async(std::launch::async, std::move(drag)), this}; }
};

}  // namespace

// The user presses the button over the product's own window, drags over it onto a GTK window and
// lets go: the target asks for the file list, both phone files are downloaded into the drag's
// folder under their own names, the target copies them whole, and the drag's folder is gone
// afterwards. The front end hears the start and the end; a file list reports no progress.
TEST_F(X11Drag, TwoPhoneFilesArriveWholeInTheTargetsFolder) {
    const TargetWindow product{"Ferrin", 20, 20, 300, 300, "files"};
    const TargetWindow downloads{"Downloads", 500, 100, 300, 300, "files"};
    DropTarget target(xvfb.display(), {product, downloads}, dir.path());
    // The press lands on the product's window, whose client then holds the pointer: the drag
    // cannot grab it and reads it from the server instead.
    ASSERT_TRUE(pointer({"mousemove", std::to_string(product.centreX()), std::to_string(product.centreY()), "mousedown", "1"}));
    auto env = environment();
    const DragOptions o = options();
    auto drag = start([&] { return dropwell::runFileDrag(o, env); });
    ASSERT_TRUE(dragOnto(target, product));
    ASSERT_TRUE(dragOnto(target, downloads));
    ASSERT_TRUE(pointer({"mouseup", "1"}));
    ASSERT_TRUE(drag.wait());
    ASSERT_TRUE(x11.waitIdle(std::chrono::seconds(60)));

    EXPECT_EQ(desktop.results(), (std::vector<std::pair<HRESULT, std::uint32_t>>{{DRAGDROP_S_DROP, DROPEFFECT_COPY}}));
    const json got = target.window("Downloads");
    EXPECT_EQ(got["offered"], json({"text/uri-list"}));  // two files: no direct save
    EXPECT_EQ(got["drops"], 1);
    ASSERT_EQ(got["received"].size(), 1u);
    const json& list = got["received"][0];
    EXPECT_EQ(list["type"], "text/uri-list");
    ASSERT_EQ(list["uris"].size(), 2u);
    const std::string first = list["uris"][0];
    EXPECT_EQ(first.rfind("file:///", 0), 0u) << first;
    EXPECT_NE(first.find("/%E7%85%A7%E7%89%87%201.jpg"), std::string::npos) << first;
    EXPECT_EQ(list["copied"], json::parse(R"([{"name":"照片 1.jpg","bytes":300000},{"name":"ไทย.txt","bytes":18}])"));
    EXPECT_EQ(readFile(target.saveTo() / "照片 1.jpg"), files["0"]);
    EXPECT_EQ(readFile(target.saveTo() / "ไทย.txt"), files["1"]);
    // The product's own window was passed over, never dropped on.
    const json own = target.window("Ferrin");
    EXPECT_TRUE(has(own, "motions"));
    EXPECT_TRUE(has(own, "leaves"));
    EXPECT_EQ(own["drops"], 0);

    std::vector<std::string> asked;
    for (const auto& r : phone.requests()) asked.push_back(r.method + " " + r.target);
    EXPECT_EQ(asked, (std::vector<std::string>{"POST /pc_file_manager/download_info?id=t-7",
                                               "GET /pc_file_manager/download?id=t-7&pos=0",
                                               "GET /pc_file_manager/download?id=t-7&pos=1"}));
    // The list's files stay whole after the drag for the target to copy, in the drag's private
    // folder, until the store of kept files ends them; then the folder is gone too.
    const fs::path dragFolder = folderOf(list["uris"][0]);
    EXPECT_EQ(fs::status(dragFolder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(readFile(dragFolder / "照片 1.jpg") == files["0"]);
    EXPECT_EQ(kept.size(), 1u);
    kept.removeAll();
    EXPECT_FALSE(fs::exists(dragFolder));
    ASSERT_TRUE(frontEnd.waitForText("drag_transfer_end"));
    ASSERT_TRUE(frontEnd.waitForClientsClosed());
    const std::string events = frontEnd.received();
    EXPECT_EQ(events, frame(R"({"args":[{"fileCount":2,"firstFileName":"54Wn54mHIDEuanBn","id":"t-7","total":300018,"type":"photo"}],)"
                            R"("event":"drag_transfer_start"})") +
                          frame(R"({"args":[{"id":"t-7","state":0}],"event":"drag_transfer_end"})"));
}

// A target that finishes the drop first and copies afterwards, as a file manager's copy job
// does (1.5 s later, or on the next turn of its main loop): the files it was told of are still
// there, whole.
TEST_F(X11Drag, ATargetThatCopiesAfterItFinishedTheDropGetsTheFilesWhole) {
    for (const char* mode : {"filesLater", "filesNextTurn"}) {
        SCOPED_TRACE(mode);
        const fs::path folder = dir.path() / mode;
        fs::create_directories(folder);
        const TargetWindow downloads{"Downloads", 500, 100, 300, 300, mode};
        DropTarget target(xvfb.display(), {downloads}, folder);
        auto env = environment();
        const DragOptions o = options();
        ASSERT_TRUE(pointer({"mousemove", "100", "600", "mousedown", "1"}));
        auto drag = start([&] { return dropwell::runFileDrag(o, env); });
        ASSERT_TRUE(dragOnto(target, downloads));
        ASSERT_TRUE(pointer({"mouseup", "1"}));
        ASSERT_TRUE(drag.wait());
        ASSERT_TRUE(x11.waitIdle(std::chrono::seconds(60)));  // the target finished the drop
        ASSERT_TRUE(target.waitFor([](const json& r) {
            const json& got = r["windows"]["Downloads"]["received"];
            return got.size() == 1 && got[0].value("copyDone", false);
        })) << target.report().dump() << target.output();
        const json list = target.window("Downloads")["received"][0];
        EXPECT_EQ(target.window("Downloads")["finished"], json({true}));
        EXPECT_EQ(list["copied"], json::parse(R"([{"name":"照片 1.jpg","bytes":300000},{"name":"ไทย.txt","bytes":18}])"));
        EXPECT_TRUE(readFile(target.saveTo() / "照片 1.jpg") == files["0"]);
        EXPECT_TRUE(readFile(target.saveTo() / "ไทย.txt") == files["1"]);
        kept.removeAll();
        EXPECT_FALSE(fs::exists(folderOf(list["uris"][0])));
    }
}

// Two phone files dropped onto a real file manager's window showing a folder: its own copy job,
// which runs after it finished the drop, puts both whole into that folder.
TEST_F(X11Drag, TwoPhoneFilesDroppedOnAFileManagerArriveInItsFolder) {
    const fs::path show = dir.path() / "drop-here";
    fs::create_directories(show);
    std::unique_ptr<FileManager> manager;
    try {
        manager = std::make_unique<FileManager>(xvfb.display(), show, dir.path());
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    auto env = environment();
    const DragOptions o = options();
    ASSERT_TRUE(pointer({"mousemove", "1000", "740", "mousedown", "1"}));
    auto drag = start([&] { return dropwell::runFileDrag(o, env); });
    dropOnto(manager->window());
    ASSERT_TRUE(drag.wait());
    ASSERT_TRUE(x11.waitIdle(std::chrono::seconds(60)));
    EXPECT_EQ(desktop.results(), (std::vector<std::pair<HRESULT, std::uint32_t>>{{DRAGDROP_S_DROP, DROPEFFECT_COPY}}));
    // The copy job runs on after the drop; it is done once both files have their whole content.
    const auto whole = [&] {
        return fs::exists(show / "照片 1.jpg") && fs::exists(show / "ไทย.txt") &&
               readFile(show / "照片 1.jpg") == files["0"] && readFile(show / "ไทย.txt") == files["1"];
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!whole() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(show)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ไทย.txt", "照片 1.jpg"})) << manager->output();
    ASSERT_TRUE(whole()) << manager->output();
    EXPECT_EQ(fs::file_size(show / "照片 1.jpg"), 300000u);
    EXPECT_EQ(fs::file_size(show / "ไทย.txt"), 18u);
    ASSERT_TRUE(frontEnd.waitForText(frame(R"({"args":[{"id":"t-7","state":0}],"event":"drag_transfer_end"})")));
    EXPECT_EQ(kept.size(), 1u);
}

// The phone cuts the first file off without having declared its length and without the TLS
// close, and the front end did not know the file's size either: that file never reaches the
// target (the list names only the whole one), and the front end hears the transfer failed.
TEST_F(X11Drag, AFileCutOffWithoutADeclaredLengthNeverReachesTheTarget) {
    phoneReply = [this](const std::string& pos) -> std::optional<TestHttpsServer::Reply> {
        if (pos != "0") return std::nullopt;
        TestHttpsServer::Reply cut{200, files["0"], TestHttpsServer::Fault::Drop, files["0"].size() / 2};
        cut.declareLength = false;
        return cut;
    };
    const TargetWindow downloads{"Downloads", 500, 100, 300, 300, "filesLater"};
    DropTarget target(xvfb.display(), {downloads}, dir.path());
    auto env = environment();
    const DragOptions o = options({{"照片 1.jpg", 0, 0}, {"ไทย.txt", 18, 1700000000123LL}});
    ASSERT_TRUE(pointer({"mousemove", "100", "600", "mousedown", "1"}));
    auto drag = start([&] { return dropwell::runFileDrag(o, env); });
    ASSERT_TRUE(dragOnto(target, downloads));
    ASSERT_TRUE(pointer({"mouseup", "1"}));
    ASSERT_TRUE(drag.wait());
    ASSERT_TRUE(x11.waitIdle(std::chrono::seconds(60)));
    ASSERT_TRUE(target.waitFor([](const json& r) {
        const json& got = r["windows"]["Downloads"]["received"];
        return got.size() == 1 && got[0].value("copyDone", false);
    })) << target.output();
    const json list = target.window("Downloads")["received"][0];
    ASSERT_EQ(list["uris"].size(), 1u) << list["uris"].dump();
    EXPECT_EQ(list["copied"], json::parse(R"([{"name":"ไทย.txt","bytes":18}])"));
    EXPECT_FALSE(fs::exists(target.saveTo() / "照片 1.jpg"));
    ASSERT_TRUE(frontEnd.waitForText(frame(R"({"args":[{"id":"t-7","state":-2}],"event":"drag_transfer_end"})")));
    ASSERT_TRUE(frontEnd.waitForClientsClosed());
    EXPECT_EQ(frontEnd.received().find(R"("state":0)"), std::string::npos) << frontEnd.received();
}

// Esc ends the drag as a cancel; letting go where no window takes drops is no drop. Either way
// the window passed over hears the drag leave, nothing is downloaded and the front end hears of
// no transfer.
TEST_F(X11Drag, EscCancelsAndADropOnNoWindowDropsNothing) {
    const TargetWindow downloads{"Downloads", 500, 100, 300, 300, "files"};
    DropTarget target(xvfb.display(), {downloads}, dir.path());
    const struct {
        const char* what;
        bool escape;
        HRESULT result;
    } cases[] = {{"Esc over the window", true, DRAGDROP_S_CANCEL}, {"let go over no window", false, DRAGDROP_S_DROP}};
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++round;
        // The press lands where no client listens: the drag grabs the pointer and the keyboard.
        ASSERT_TRUE(pointer({"mousemove", "100", "600", "mousedown", "1"}));
        auto env = environment();
        const DragOptions o = options();
        auto drag = start([&] { return dropwell::runFileDrag(o, env); });
        ASSERT_TRUE(dragOnto(target, downloads));
        if (c.escape) {
            ASSERT_TRUE(pointer({"key", "Escape"}));
        } else {
            ASSERT_TRUE(pointer({"mousemove", "100", "600"}));
        }
        ASSERT_TRUE(target.waitFor([round](const json& r) { return r["windows"]["Downloads"].value("leaves", 0) >= round; }))
            << target.report().dump() << target.output();
        ASSERT_TRUE(pointer({"mouseup", "1"}));
        ASSERT_TRUE(drag.wait());
        ASSERT_EQ(desktop.results().size(), static_cast<std::size_t>(round));
        EXPECT_EQ(desktop.results().back(), (std::pair<HRESULT, std::uint32_t>{c.result, DROPEFFECT_NONE}));
    }
    EXPECT_EQ(target.window("Downloads")["drops"], 0);
    EXPECT_TRUE(fs::is_empty(target.saveTo()));
    EXPECT_EQ(phone.requestCount(), 0u);
    ASSERT_TRUE(frontEnd.waitForClientsClosed());
    EXPECT_EQ(frontEnd.received(), "");
}

// A text drag offers the text in UTF-8 (and as ISO-8859-1 "text/plain" only when it is ASCII);
// the GTK window receives it as it was, a long one in parts (INCR).
TEST_F(X11Drag, ATextDragArrivesAsText) {
    const TargetWindow notes{"Notes", 500, 100, 300, 300, "text"};
    DropTarget target(xvfb.display(), {notes}, dir.path());
    std::string longText;
    while (longText.size() < 700000) longText += "line " + std::to_string(longText.size()) + " of a long text\n";
    const struct {
        std::string text;
        json offered;
    } cases[] = {{"Grüße, 你好 👋\nline two", {"text/plain;charset=utf-8", "UTF8_STRING"}},
                 {longText, {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain"}}};
    std::size_t round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(round);
        ++round;
        ASSERT_TRUE(pointer({"mousemove", "100", "600", "mousedown", "1"}));
        auto env = environment();
        auto drag = start([&] { return dropwell::runTextDrag(c.text, env); });
        ASSERT_TRUE(dragOnto(target, notes));
        ASSERT_TRUE(pointer({"mouseup", "1"}));
        ASSERT_TRUE(drag.wait());
        // A text drag ends inside DoDragDrop, once the target said it finished.
        ASSERT_EQ(desktop.results().size(), round);
        EXPECT_EQ(desktop.results().back(), (std::pair<HRESULT, std::uint32_t>{DRAGDROP_S_DROP, DROPEFFECT_COPY}));
        const json got = target.window("Notes");
        EXPECT_EQ(got["offered"], c.offered);
        ASSERT_EQ(got["received"].size(), round) << target.output();
        EXPECT_EQ(got["received"].back()["type"], "text/plain;charset=utf-8");
        EXPECT_TRUE(got["received"].back()["text"] == c.text) << got["received"].back()["text"].get<std::string>().size();
        EXPECT_EQ(got["finished"].back(), true);
    }
}

// A single virtual file goes to a target that saves directly: the target names the place (in its
// folder, under the file's own name), the file is downloaded there on demand, and the target
// hears "S". The transfer runs after the drop, so the front end hears its progress too.
TEST_F(X11Drag, ASingleFileIsSavedWhereADirectSaveTargetSays) {
    const LogInto logging(dir.path());
    const TargetWindow folder{"Folder", 500, 100, 300, 300, "directSave"};
    DropTarget target(xvfb.display(), {folder}, dir.path());
    const std::string name = "ไทย 照片.jpg";
    ASSERT_TRUE(pointer({"mousemove", "100", "600", "mousedown", "1"}));
    auto env = environment();
    const DragOptions o = options({{name, 300000, 0}});
    auto drag = start([&] { return dropwell::runFileDrag(o, env); });
    ASSERT_TRUE(dragOnto(target, folder));
    ASSERT_TRUE(pointer({"mouseup", "1"}));
    ASSERT_TRUE(drag.wait());
    ASSERT_TRUE(x11.waitIdle(std::chrono::seconds(60)));

    const json got = target.window("Folder");
    EXPECT_EQ(got["offered"], json({"text/uri-list", "XdndDirectSave0"}));
    EXPECT_EQ(got["directSaveName"], name) << target.output();
    ASSERT_EQ(got["received"].size(), 1u);
    EXPECT_EQ(got["received"][0]["type"], "XdndDirectSave0");
    EXPECT_EQ(got["received"][0]["answer"], "S");
    EXPECT_EQ(got["finished"], json({true}));
    EXPECT_EQ(readFile(target.saveTo() / name), files["0"]);
    EXPECT_EQ(phone.requestCount(), 2u);  // the information POST and the one file
    ASSERT_TRUE(frontEnd.waitForText("drag_transfer_end"));
    ASSERT_TRUE(frontEnd.waitForClientsClosed());
    const std::string events = frontEnd.received();
    EXPECT_EQ(events.find(frame(R"({"args":[{"fileCount":1,"firstFileName":"4LmE4LiX4LiiIOeFp+eJhy5qcGc=","id":"t-7",)"
                                R"("total":300000,"type":"photo"}],"event":"drag_transfer_start"})")),
              0u)
        << events;
    EXPECT_NE(events.find(R"("current":300000,"id":"t-7","total":300000}],"event":"drag_transfer_progress")"), std::string::npos)
        << events;
    EXPECT_EQ(events.substr(events.size() - 64), R"(61#{"args":[{"id":"t-7","state":0}],"event":"drag_transfer_end"})");

    // The same file again: what the folder has already is never overwritten; the target hears "E",
    // nothing is fetched, and the add-on's log says why.
    ASSERT_TRUE(pointer({"mousemove", "100", "600", "mousedown", "1"}));
    auto again = start([&] { return dropwell::runFileDrag(o, env); });
    ASSERT_TRUE(dragOnto(target, folder));
    ASSERT_TRUE(pointer({"mouseup", "1"}));
    ASSERT_TRUE(again.wait());
    ASSERT_TRUE(x11.waitIdle(std::chrono::seconds(60)));
    ASSERT_TRUE(target.waitFor([](const json& r) { return r["windows"]["Folder"]["received"].size() == 2; }));
    EXPECT_EQ(target.window("Folder")["received"][1]["answer"], "E");
    EXPECT_EQ(target.window("Folder")["finished"], json({true, false}));
    EXPECT_EQ(readFile(target.saveTo() / name), files["0"]);
    EXPECT_EQ(phone.requestCount(), 2u);
    const std::string log = addonLog(dir.path());
    EXPECT_NE(log.find("direct save to " + (target.saveTo() / name).string() + " not made: File exists"), std::string::npos)
        << log;
}

// The folder a user drops a phone file into is theirs to choose: a team folder its group shares,
// their own folder shared with a group, a disk every account may write, a share of another
// account, the folders below these, and a place reached through their own link all take the file.
// A link of another account on the way is refused: the target hears "E", nothing is fetched, and
// the add-on's log says which link. (The file lands in the named folder's "target-saved".)
TEST_F(X11Drag, ADirectSaveGoesIntoSharedFoldersButNeverThroughAnotherAccountsLink) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "folders of shared groups and a link of another account");
    const LogInto logging(dir.path());
    constexpr std::uint32_t kOther = 65534;
    // Groups that several accounts share, as a machine has them.
    const auto groupOf = [](const char* name, std::uint32_t otherwise) {
        const struct group* g = ::getgrnam(name);
        return g != nullptr ? static_cast<std::uint32_t>(g->gr_gid) : otherwise;
    };
    const std::uint32_t staff = groupOf("staff", 64991);
    const std::uint32_t users = groupOf("users", 64992);
    const auto folder = [](const fs::path& path, std::uint32_t owner, std::uint32_t group, fs::perms perms) {
        fs::create_directories(path);
        EXPECT_EQ(::chown(path.c_str(), owner, group), 0);
        fs::permissions(path, perms);
        return path;
    };
    const auto link = [](const fs::path& to, const fs::path& at, std::uint32_t owner) {
        fs::create_directory_symlink(to, at);
        EXPECT_EQ(::lchown(at.c_str(), owner, owner), 0);
        return at;
    };
    const fs::perms shared = fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read | fs::perms::others_exec;
    const fs::perms team = shared | fs::perms::set_gid;  // 2775
    const fs::path open = folder(dir.path() / "open", 0, 0, fs::perms::all);  // not sticky
    const fs::path away = folder(dir.path() / "away", 0, 0, fs::perms::owner_all);
    const struct {
        const char* what;
        fs::path named;  // the target's folder as it names it (it saves into its "target-saved")
        fs::path real;   // where that is
        const char* refusal;  // what the log says when it is refused
    } cases[] = {
        {"a team folder (root's, 2775, a shared group)",
         (folder(dir.path() / "team" / "target-saved", 0, staff, team), dir.path() / "team"), dir.path() / "team", nullptr},
        {"a folder below a team folder", folder(dir.path() / "team2", 0, staff, team), dir.path() / "team2", nullptr},
        {"the user's folder shared with a group (0775)",
         (folder(dir.path() / "ours" / "target-saved", 0, users, shared), dir.path() / "ours"), dir.path() / "ours", nullptr},
        {"a folder below it", folder(dir.path() / "ours2", 0, users, shared), dir.path() / "ours2", nullptr},
        {"a disk every account may write (0777)",
         (folder(dir.path() / "disk" / "target-saved", 0, 0, fs::perms::all), dir.path() / "disk"), dir.path() / "disk", nullptr},
        {"a folder below it", folder(open / "sub", 0, 0, fs::perms::all), open / "sub", nullptr},
        {"another account's share (0777)", folder(open / "theirs", kOther, kOther, fs::perms::all), open / "theirs", nullptr},
        {"the user's own link in a folder all can write", link(away, open / "mine", 0), away, nullptr},
        {"another account's link in a folder all can write",
         link(folder(dir.path() / "elsewhere", 0, 0, fs::perms::owner_all), open / "planted", kOther), dir.path() / "elsewhere",
         "/open/planted: a link of another account (uid 65534)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TargetWindow window{"Shared", 500, 100, 300, 300, "directSave"};
        DropTarget target(xvfb.display(), {window}, c.named);
        const std::size_t requestsBefore = phone.requestCount();
        const std::string logBefore = addonLog(dir.path());
        ASSERT_TRUE(pointer({"mousemove", "100", "600", "mousedown", "1"}));
        auto env = environment();
        const DragOptions o = options({{"photo.jpg", 300000, 0}});
        auto drag = start([&] { return dropwell::runFileDrag(o, env); });
        ASSERT_TRUE(dragOnto(target, window));
        ASSERT_TRUE(pointer({"mouseup", "1"}));
        ASSERT_TRUE(drag.wait());
        ASSERT_TRUE(x11.waitIdle(std::chrono::seconds(60)));
        ASSERT_TRUE(target.waitFor([](const json& r) { return r["windows"]["Shared"]["received"].size() == 1; }))
            << target.output();
        EXPECT_EQ(target.window("Shared")["received"][0]["answer"], c.refusal == nullptr ? "S" : "E");
        const fs::path file = c.real / "target-saved" / "photo.jpg";
        const std::string said = addonLog(dir.path()).substr(logBefore.size());
        if (c.refusal == nullptr) {
            EXPECT_TRUE(readFile(file) == files["0"]);  // the whole file
            EXPECT_EQ(phone.requestCount() - requestsBefore, 2u);  // the information POST and the file
            EXPECT_EQ(said.find("direct save"), std::string::npos) << said;
        } else {
            EXPECT_FALSE(fs::exists(file));
            EXPECT_EQ(phone.requestCount(), requestsBefore);
            EXPECT_NE(said.find("direct save to " + (c.named / "target-saved" / "photo.jpg").string() + " not made: " +
                                fs::canonical(dir.path()).string() + c.refusal),
                      std::string::npos)
                << said;
        }
    }
}

// A target that never answers a position is no drop, within the wait for its answer; one that
// accepts the drop but then never asks for the data nor finishes ends its operation within the
// wait for its next step. Neither holds the drag, and nothing is downloaded.
TEST_F(X11Drag, ATargetThatNeverAnswersDoesNotHoldTheDrag) {
    const TargetWindow downloads{"Downloads", 20, 20, 300, 300, "files"};
    DropTarget target(xvfb.display(), {downloads}, dir.path());
    // Short waits for the mute targets, so that the test does not sit out the add-on's own.
    X11Desktop quick{quickOptions()};
    quick.useDisplay(xvfb.display());
    RecordingDesktop recording{quick};
    const struct {
        const char* mode;
        std::uint32_t effect;
    } cases[] = {{"silent", DROPEFFECT_NONE}, {"neverFinish", DROPEFFECT_COPY}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        fs::create_directories(dir.path() / c.mode);
        const TargetWindow mute{"Mute", 500, 100, 300, 300, c.mode};
        DropTarget other(xvfb.display(), {mute}, dir.path() / c.mode);
        ASSERT_TRUE(pointer({"mousemove", "100", "600", "mousedown", "1"}));
        auto env = environment(recording);
        const DragOptions o = options();
        const std::size_t before = recording.results().size();
        auto drag = start([&] { return dropwell::runFileDrag(o, env); });
        // Over a window that answers first, so the drag is known to run, then onto the mute one.
        ASSERT_TRUE(dragOnto(target, downloads));
        for (int step = 1; step <= 4; ++step) {
            pointer({"mousemove", std::to_string(mute.centreX() - 40 + 10 * step), std::to_string(mute.centreY())});
        }
        if (std::string(c.mode) == "neverFinish") {
            ASSERT_TRUE(dragOnto(other, mute));
        }
        ASSERT_TRUE(pointer({"mouseup", "1"}));
        ASSERT_TRUE(drag.wait());
        ASSERT_TRUE(quick.waitIdle(std::chrono::seconds(30)));
        ASSERT_EQ(recording.results().size(), before + 1);
        EXPECT_EQ(recording.results().back(), (std::pair<HRESULT, std::uint32_t>{DRAGDROP_S_DROP, c.effect}));
    }
    EXPECT_EQ(phone.requestCount(), 0u);
    ASSERT_TRUE(frontEnd.waitForClientsClosed());
    EXPECT_EQ(frontEnd.received(), "");
}

// Without a desktop the drag cannot run: DoDragDrop fails, the log says why, the front end hears
// the transfer failed, and nothing reaches JavaScript.
TEST(NoDesktop, TheDragFailsAndTheFrontEndHearsIt) {
    TempDir dir;
    TestPipeServer frontEnd{dir.path() / "pipe"};
    platform::x11::UnavailableDesktop none("no desktop to drag on: DISPLAY is not set");
    X11Desktop unreachable;
    unreachable.useDisplay(":" + std::to_string(65000));
    for (IDesktop* desktop : std::initializer_list<IDesktop*>{&none, &unreachable}) {
        dropwell::DragEnvironment env{*desktop, {}, std::chrono::seconds(10)};
        env.pipe.socketPath = frontEnd.path();
        DragOptions o;
        o.files = {{"a.txt", 1, 0}};
        o.hostname = "127.0.0.1";
        o.port = 9;
        o.cuid = "n-1";
        EXPECT_TRUE(dropwell::runFileDrag(o, env));
        EXPECT_FALSE(desktop->lastError().empty());
    }
    EXPECT_EQ(X11Desktop().lastError(), "");  // a desktop that never failed has nothing to tell
    const std::string end = frame(R"({"args":[{"id":"n-1","state":-2}],"event":"drag_transfer_end"})");
    EXPECT_TRUE(frontEnd.waitForText(end + end));
    EXPECT_EQ(frontEnd.received(), end + end);
}

// The file URIs of the file list and of direct save.
TEST(FileUris, LocalPathsAndTheirUris) {
    EXPECT_EQ(platform::x11::fileUri("/tmp/a b/照.txt"), "file:///tmp/a%20b/%E7%85%A7.txt");
    EXPECT_EQ(platform::x11::fileUri("/x/%#?;~-_."), "file:///x/%25%23%3F%3B~-_.");
    const struct {
        const char* uri;
        std::optional<std::string> path;
    } cases[] = {
        {"file:///tmp/a%20b/%E7%85%A7.txt", "/tmp/a b/照.txt"},
        {"file://localhost/tmp/x", "/tmp/x"},
        {"file://ThisHost/tmp/x\r\n", "/tmp/x"},  // the host's own name; a line end is not part of it
        {"FILE:/tmp/x", "/tmp/x"},
        {"file://elsewhere/tmp/x", std::nullopt},  // another machine's file
        {"file:tmp/x", std::nullopt},             // not absolute
        {"http://host/tmp/x", std::nullopt},
        {"file:///tmp/%2", std::nullopt},      // a broken escape
        {"file:///tmp/a%00b", std::nullopt},   // a NUL inside
        {"file:///tmp/x?y", std::nullopt},     // a query is no part of a path
        {"file://", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::x11::localPathOfUri(c.uri, "thishost"), c.path) << c.uri;
    }
}
