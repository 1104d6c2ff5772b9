#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "TestHttpsServer.h"
#include "TestPipeServer.h"
#include "TestPlatform.h"
#include "dropwell/Cancel.h"
#include "dropwell/DragFlow.h"
#include "dropwell/DragInfo.h"
#include "dropwell/SdkDataObject.h"
#include "platform/sim_desktop.h"

using dropwell::DragOptions;
using dropwell::testing::TestHttpsServer;
using dropwell::testing::TestPipeServer;
using dropwell::testing::frame;
using platform::sim::DropScript;
using platform::sim::SimDesktop;
using platform::testing::readFile;
using platform::testing::TempDir;
using namespace platform::com;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A phone with two files, the front end's pipe, and a desktop whose drop target follows the
// test's script.
struct DragFlow : ::testing::Test {
    TempDir dir;
    std::map<std::string, std::string> files{{"0", "hello"}, {"1", "world!!"}};
    TestHttpsServer phone{[this](const TestHttpsServer::Request& r) {
        const std::string get = "/pc_file_manager/download?id=abc&pos=";
        if (r.target.rfind(get, 0) == 0 && files.count(r.target.substr(get.size())) != 0) {
            return TestHttpsServer::Reply{200, files.at(r.target.substr(get.size()))};
        }
        if (r.target == "/pc_file_manager/download_info?id=abc") return TestHttpsServer::Reply{200, "{}"};
        return TestHttpsServer::Reply{404, "none"};
    }};
    TestPipeServer frontEnd{dir.path() / "pipe"};
    DropScript script;
    SimDesktop desktop{[this] { return std::optional<DropScript>(script); }};

    DragOptions options() const {
        DragOptions o;
        o.files = {{"a.txt", 5, 0}, {"b.txt", 7, 0}};
        o.hostname = "127.0.0.1";
        o.port = phone.port();
        o.cuid = "abc";
        o.type = "t";
        o.postBody = "{}";
        return o;
    }
    dropwell::DragEnvironment environment() {
        dropwell::DragEnvironment env{desktop, {}, std::chrono::seconds(10)};
        env.pipe.socketPath = frontEnd.path();
        return env;
    }
    json lastReport() const {
        const auto reports = desktop.reports();
        return reports.empty() ? json() : json::parse(reports.back());
    }
};

}  // namespace

// The target takes the virtual files after the drop and reads both streams on its own threads
// once the drag returned; the front end hears the whole transfer.
TEST_F(DragFlow, TwoVirtualFilesAreReadAfterTheDropOnTheTargetsThreads) {
    script.windows = {{std::string("Downloads"), {"formats"}}};
    script.onDrop = {"virtualFiles"};
    script.saveTo = dir.path() / "saved";
    fs::create_directories(script.saveTo);
    auto env = environment();
    ASSERT_TRUE(dropwell::runFileDrag(options(), env));
    ASSERT_TRUE(desktop.waitIdle(std::chrono::seconds(60)));
    const json report = lastReport();
    EXPECT_EQ(report["result"], "0x00040100");
    EXPECT_EQ(report["effect"], DROPEFFECT_COPY);
    EXPECT_EQ(report["asyncStarted"], true);
    EXPECT_EQ(report["endOperation"], "0x00000000");
    std::vector<std::string> formats;
    for (const auto& f : report["formats"]) formats.push_back(f["format"]);
    EXPECT_EQ(formats, (std::vector<std::string>{"FileGroupDescriptor", "FileGroupDescriptorW", "FileContents",
                                                 "FileContents", "CF_HDROP"}));
    ASSERT_EQ(report["files"].size(), 2u);
    for (const auto& f : report["files"]) EXPECT_EQ(f["onDragThread"], false);
    EXPECT_EQ(readFile(script.saveTo / "a.txt"), "hello");
    EXPECT_EQ(readFile(script.saveTo / "b.txt"), "world!!");
    // The data object is gone (its pipe client closed) and with it the drag's folder.
    EXPECT_TRUE(frontEnd.waitForClientsClosed());
    const std::string received = frontEnd.received();
    EXPECT_EQ(received.rfind(frame(R"({"args":[{"fileCount":2,"firstFileName":"YS50eHQ=","id":"abc","total":12,"type":"t"}],)"
                                   R"("event":"drag_transfer_start"})"), 0), 0u);
    EXPECT_NE(received.find(R"("current":12,"id":"abc","total":12}],"event":"drag_transfer_progress")"), std::string::npos);
    EXPECT_EQ(received.substr(received.size() - 64), R"(61#{"args":[{"id":"abc","state":0}],"event":"drag_transfer_end"})");
}

// A target that keeps the data object after a synchronous drag keeps it alive: the drag gives
// back only its own reference, once, and the object goes with the target's last release.
TEST_F(DragFlow, TheDataObjectLivesWhileATargetHoldsIt) {
    struct Keeper final : IDesktop {
        IDataObject* kept = nullptr;
        bool endAtOnce = false;
        HRESULT doDragDrop(IDataObject* data, IDropSource*, std::uint32_t, std::uint32_t* effect) override {
            *effect = DROPEFFECT_NONE;
            data->AddRef();
            kept = data;
            if (endAtOnce) {
                // An operation that starts and ends on another thread before the drag returns.
                IDataObjectAsyncCapability* async = nullptr;
                data->QueryInterface(IID_IDataObjectAsyncCapability, reinterpret_cast<void**>(&async));
                async->StartOperation(nullptr);
                std::thread([async] { async->EndOperation(S_OK, nullptr, DROPEFFECT_COPY); }).join();
                async->Release();
            }
            return DRAGDROP_S_DROP;
        }
        HRESULT createInstance(const platform::Guid&, const platform::Guid&, void** out) override {
            *out = nullptr;
            return REGDB_E_CLASSNOTREG;
        }
        int messageBox(HWND, std::string_view, std::string_view, std::uint32_t) override { return IDOK; }
    };
    for (const bool endAtOnce : {false, true}) {
        SCOPED_TRACE(endAtOnce ? "operation ended before the drag returned" : "synchronous");
        Keeper keeper;
        keeper.endAtOnce = endAtOnce;
        dropwell::DragEnvironment env{keeper, {}, std::chrono::seconds(10)};
        env.pipe.socketPath = frontEnd.path();
        ASSERT_TRUE(dropwell::runFileDrag(options(), env));
        ASSERT_NE(keeper.kept, nullptr);
        // Still usable: the formats are all there.
        const FORMATETC hdrop{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        EXPECT_EQ(keeper.kept->QueryGetData(&hdrop), S_OK);
        EXPECT_EQ(keeper.kept->Release(), 0u);
        EXPECT_TRUE(frontEnd.waitForClientsClosed());
    }
}

// A cancel reaches the drags running when it is made; a drag started later is not cancelled, and
// its start does not undo the cancel of the earlier one.
TEST(Cancel, ACancelAppliesToTheDragsRunningWhenItIsCalled) {
    dropwell::DragInfo before;
    dropwell::requestCancel();
    dropwell::DragInfo after;
    EXPECT_TRUE(before.cancelled());
    EXPECT_FALSE(after.cancelled());
    dropwell::DragInfo later;
    EXPECT_TRUE(before.cancelled());
    dropwell::requestCancel();
    EXPECT_TRUE(after.cancelled());
    EXPECT_TRUE(later.cancelled());
}
