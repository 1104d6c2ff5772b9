/*
 * Exercises the control commands against a Worker and a simulated machine whose radios, launcher
 * and hotspot the tests set up, hold or make fail. A test sends a command, compares the framed
 * reply exactly, then reads the Worker's flags, the simulated device and the log. Several commands
 * hold a busy mark while they run; to show it, a test blocks one request on another thread, sends
 * a second and then releases the first. The connect flag works the other way round: a running
 * attempt clears m_isCanConnectDevice, and a cancel waits for it to be set again.
 */
#include <future>

#include "BluetoothConnect/NetworkShare/ApShare.h"
#include "ClientCommandServer.h"
#include "MsgHandler/CommandReply.h"
#include "platform/sim_sessions.h"

using clientcommands::framed;
using nlohmann::json;
using platform::RadioState;
using platform::testing::readFile;
using platform::testing::waitUntil;
using platform::sim::SimBluetooth;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Replies are compared as whole framed texts, so a change in the order of members or in the
// spacing of the JSON fails the tests too.
const std::string kUnknown = framed(R"({"error":-10000,"error_message":"UNKNOWN"})");
const std::string kStateBusy = framed(R"({"error":-10001,"error_message":"STATE_BUSY"})");
const std::string kEmptySuccess = framed(R"({"error":0,"error_message":""})");
const std::string kWlanGuid = "{6f1e2a3b-0000-4000-8000-00000000a211}";

// The settings commands put their result into the error number and leave the text at "UNKNOWN ",
// trailing space included. In these tests 0 means that nothing had to be opened, 1 that the
// Bluetooth page was opened and 2 that the network page was.
std::string settingReply(int error) {
    return framed(R"({"error":)" + std::to_string(error) + R"(,"error_message":"UNKNOWN "})");
}

using ControlCommands = clientcommands::ClientCommandServer;

}  // namespace

// ---- cancel ----

TEST_F(ControlCommands, CancelFromASecondRequestWhileTheWorkerIsBusy) {
    // Long enough for the attempt below to notice the cancel; bounded all the same.
    osko::Worker::ApiTimings t;
    // 2000 checks 10 ms apart let the cancel wait up to about 20 seconds, as long as the attempt
    // below waits for the cancel byte.
    t.cancelChecks = 2000;
    t.cancelSleep = 10ms;
    worker.setApiTimings(t);
    std::atomic<bool> sawCanceling{false};
    // A connection attempt as the connect commands run one: it claims the Worker, clears the
    // cancel byte at its start and polls it.
    startServer(&worker, [&](MsgHandler& h) {
        h.registerFunction("testAttempt", [&](json&, const CommandContext&) {
            // This flag is how the test, and the cancel, see that an attempt is under way.
            worker.SetIsCanConnectDeivce(false);
            ConnectStateFlags::getInstance().setCancelConnect(false);
            const bool cancelled = waitUntil([] { return ConnectStateFlags::getInstance().getCancelConnect(); }, 20s);
            // Read before the Worker is given back, because the cancel drops its mark once the
            // attempt has ended.
            sawCanceling = worker.m_isCanceling.load();
            // Lets the waiting cancel finish; until then its request stays unanswered.
            worker.SetIsCanConnectDeivce(true);
            return cancelled ? CommandReply(CommandReplyCode::CANCEL, "CANCEL").toJson() : CommandReply(0, "").toJson();
        });
    });
    auto accept = tp.platform().namedEvents.createEvent("", true, false);
    // Puts an event the test can poll in the place where a LAN connect would wait. The store is
    // atomic because other threads may load the same shared pointer.
    std::atomic_store(&worker.m_acceptEvent, accept);

    // On a thread of its own, since command() returns only with the reply and the attempt gives
    // none before it is cancelled.
    auto attempt = std::async(std::launch::async, [this] { return command("testAttempt"); });
    // Without this wait the cancel could arrive before the attempt has claimed the Worker. It
    // would then find nothing to wait for, and the checks below would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return !worker.m_isCanConnectDevice.load(); }));
    EXPECT_EQ(command("cancelConnect"), kEmptySuccess);
    // The cancel answered once the attempt had ended.
    EXPECT_TRUE(worker.m_isCanConnectDevice.load());
    // The attempt reports the cancel in its own reply, while the cancel request itself answers
    // plain success.
    EXPECT_EQ(attempt.get(), framed(R"({"error":-10005,"error_message":"CANCEL"})"));
    EXPECT_TRUE(sawCanceling.load());  // connect requests were refused meanwhile
    EXPECT_FALSE(worker.m_isCanceling.load());
    EXPECT_EQ(accept->wait(0ms), platform::EventWait::Signalled);  // a waiting LAN connect is woken
    EXPECT_TRUE(logged("Cancel the ble connecting to a device..."));
    EXPECT_TRUE(logged(" cancelConnect end ..."));
}

TEST_F(ControlCommands, CancelWithoutAnAttemptAndOfOneThatDoesNotEnd) {
    // No attempt holds the Worker, so there is nothing to wait for, and the reply is success all
    // the same.
    EXPECT_EQ(command("cancelConnect"), kEmptySuccess);
    // Left set: the next attempt clears it when it starts.
    EXPECT_TRUE(ConnectStateFlags::getInstance().getCancelConnect());

    // An attempt that ignores the cancel: the cancel answers success once its checks are used up.
    worker.m_isCanConnectDevice = false;
    // The flag was cleared by hand and no thread will set it again, so the cancel has to run
    // through all its checks.
    EXPECT_EQ(command("cancelConnect"), kEmptySuccess);
    // The cancel does not take the Worker away from an attempt that is still running; it only
    // drops its own mark.
    EXPECT_FALSE(worker.m_isCanConnectDevice.load());
    EXPECT_FALSE(worker.m_isCanceling.load());
    worker.m_isCanConnectDevice = true;
}

TEST_F(ControlCommands, LanAndPreconnectCancelsSetTheirOwnBytes) {
    worker.m_isCanConnectDevice = false;
    // Called on the Worker itself, so the text comes back without the frame that the command
    // server adds.
    EXPECT_EQ(worker.cancelSSDPConnect(), R"({"error":0,"error_message":""})");
    EXPECT_TRUE(worker.m_cancelSsdpConnect.load());
    // The LAN cancel has a byte of its own, so an attempt that polls the other one does not see
    // it.
    EXPECT_FALSE(ConnectStateFlags::getInstance().getCancelConnect());
    worker.m_isCanConnectDevice = true;
    EXPECT_TRUE(logged(" cancelSSDPConnect end ..."));

    osko::Worker::ApiTimings t;
    t.cancelChecks = 2000;
    t.cancelSleep = 10ms;
    worker.setApiTimings(t);
    // The primary connection has its own flag too, separate from m_isCanConnectDevice.
    worker.setIsCanPrimaryConnect(false);
    // Plays the running attempt: it waits for the cancel byte and then sets the flag, which lets
    // cancelPrimaryConnect return. If the byte never came it would go on after 20 seconds, so the
    // join below cannot hang.
    std::thread primary([this] {
        waitUntil([] { return ConnectStateFlags::getInstance().getPrimaryCancel(); }, 20s);
        worker.setIsCanPrimaryConnect(true);
    });
    EXPECT_EQ(worker.cancelPrimaryConnect(), R"({"error":0,"error_message":""})");
    EXPECT_TRUE(worker.getIsCanPrimaryConnect());
    primary.join();
    EXPECT_TRUE(logged(" preconnect_cancel Connect end ..."));
}

// ---- disconnect ----

TEST_F(ControlCommands, DisconnectPassesThroughTheWorkerThread) {
    // No connection was made before, and a disconnect without one still counts as success.
    EXPECT_EQ(command("disconnect"), kEmptySuccess);
    EXPECT_TRUE(logged("Disconnect wifip2p connection..."));
    EXPECT_TRUE(logged("handlerMessage stopGO ok "));
    EXPECT_TRUE(logged(" disconnect stopGO ok "));
    // Once the worker thread has ended nothing can answer the message: a failure, at once.
    worker.stop();
    EXPECT_EQ(command("disconnect"), kUnknown);
}

// ---- Wi-Fi Direct ----

TEST_F(ControlCommands, WifiDirectCommandsOnlyAnswer) {
    // No Wi-Fi adapter has been added to the simulated machine, and both commands report success
    // nevertheless.
    EXPECT_EQ(command("startWifiDirect"), framed(R"({"error":0,"error_message":"Create Wifi Direct Success"})"));
    EXPECT_EQ(command("stopWifiDirect"), framed(R"({"error":0,"error_message":"Stop Wifi Direct Success"})"));
    EXPECT_FALSE(worker.m_isStoppingNetworkShare.load());
    EXPECT_TRUE(logged("start to create Wifi Direct!"));
    EXPECT_TRUE(logged("leave stopWifiDirect handler ..."));
}

// ---- settings pages ----

struct OpenCommand : ControlCommands {
    // The base fixture is built first, so tp can be used here. These are only paths: nothing
    // exists below them until installHelpers() runs, and a test that skips it sees a machine
    // without the helpers.
    fs::path install = tp.stateDir() / "tarnbox-install";
    fs::path records = tp.stateDir() / "records";

    void installHelpers() {
        fs::create_directories(install / "LinkGlance");
        fs::create_directories(records);
        // One recorder program plays both helpers. It leaves its arguments in a file named after
        // the program it was started as, which is how argvOf() tells the two apart.
        fs::copy_file(ARGV_RECORDER_PATH, install / "LinkGlance" / "Luvrin.exe");
        fs::copy_file(ARGV_RECORDER_PATH, install / "LinkGlance" / "Pelmat.exe");
        auto& reg = tp.platform().registry;
        // The install path is written in the 32-bit view of the key, and the helpers are then
        // started from LinkGlance below it.
        const platform::RegKey key{platform::RegHive::LocalMachine, "SOFTWARE\\tarnbox", platform::RegView::Wow64_32};
        ASSERT_EQ(reg.createKey(key), platform::RegStatus::Ok);
        ASSERT_EQ(reg.setValue(key, "InstPath", platform::RegType::String, platform::regStringBytes(install.string())),
                  platform::RegStatus::Ok);
        // The helpers are started as the console user, so the output directory has to be in that
        // user's environment and not in the test's own.
        world.sessions().setUserEnvironment(tp.platform().settings.userName, "ARGV_RECORDER_OUT", records.string());
    }
    // How the helper was started (argv), once its record is there.
    std::vector<std::string> argvOf(const std::string& program) {
        const fs::path f = records / (program + ".json");
        // The helper is a separate process and may write its record after the reply has come, so
        // the file is awaited. If it does not appear in 20 seconds the result is empty and the
        // caller's comparison fails.
        if (!waitUntil([&] { return fs::exists(f); }, 20s)) return {};
        // Parsing without exceptions turns bad text into a discarded value. That is not an object,
        // so it too ends in an empty list and not in a throw.
        const json r = json::parse(readFile(f), nullptr, false);
        return r.is_object() ? r["argv"].get<std::vector<std::string>>() : std::vector<std::string>{};
    }
};

TEST_F(OpenCommand, OpensThePageThenStartsBothWindowHelpers) {
    installHelpers();
    // The radio is off, which is what gives "ble" a reason to open the settings page.
    world.bluetooth().addAdapter({0xA4C3F0112233, true, true, true, true}, RadioState::Off);
    EXPECT_EQ(command("open", {"ble"}), settingReply(1));
    EXPECT_EQ(world.launcher().launched(), std::vector<std::string>{"ms-settings:bluetooth"});
    // Each helper is started with its bare path as the whole command line.
    EXPECT_EQ(argvOf("Luvrin.exe"), std::vector<std::string>{(install / "LinkGlance" / "Luvrin.exe").string()});
    EXPECT_EQ(argvOf("Pelmat.exe"), std::vector<std::string>{(install / "LinkGlance" / "Pelmat.exe").string()});
    EXPECT_FALSE(logged("StartProcessAsCurrentUser flase"));
}

TEST_F(OpenCommand, WhichPageOpens) {
    // The radio is on for all four cases, which leaves "wifi" as the only one that opens a page.
    world.bluetooth().addAdapter({0xA4C3F0112233, true, true, true, true}, RadioState::On);
    const struct {
        json args;
        std::string reply;
        std::vector<std::string> launched;
    } cases[] = {
        {{"ble"}, settingReply(0), {}},  // the radio is on: nothing to open
        {{"wifi"}, settingReply(2), {"ms-settings:network"}},
        {{"BLE"}, settingReply(0), {}},
        {{"bluetooth"}, settingReply(0), {}},
    };
    for (const auto& c : cases) {
        // The launcher's list grows through the whole test, so each case looks only at what was
        // added after this point.
        const auto before = world.launcher().launched().size();
        EXPECT_EQ(command("open", c.args), c.reply) << c.args;
        const auto all = world.launcher().launched();
        // Takes the tail that starts at before. In the third case before is 1 and the list still
        // has one entry, so the tail is empty, as expected.
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.launched)
            << c.args;
    }
    // The helpers are not installed: two failed starts are logged, the reply stays.
    EXPECT_TRUE(logged("StartProcessAsCurrentUser flase"));
}

TEST_F(OpenCommand, FailuresAndTheBusyMark) {
    // No kind: no reply, and the mark is clear again.
    EXPECT_FALSE(exchange({{"cmd", "open"}, {"args", json::array()}}).answered);
    EXPECT_FALSE(exchange({{"cmd", "open"}, {"args", {3}}}).answered);
    // Would answer STATE_BUSY if one of the two malformed requests had left the mark set.
    EXPECT_EQ(command("open", {"wifi"}), settingReply(2));

    // The caller gets a bare UNKNOWN; the details go to the log only, as the HRESULT for access
    // denied, 0x80070005, with the message text given here.
    world.launcher().setFailure(platform::kErrorAccessDenied, "denied");
    EXPECT_EQ(command("open", {"wifi"}), kUnknown);
    EXPECT_TRUE(logged("hresult_error 0x80070005 message denied"));
    world.launcher().setFailure(0);

    // From here on a launch blocks inside the launcher, which keeps the first request under way
    // while the second is sent.
    world.launcher().hold();
    auto first = std::async(std::launch::async, [this] { return command("open", {"wifi"}); });
    // Makes sure the first request holds the mark. A second one sent sooner might take it instead,
    // and the two replies would change places.
    ASSERT_TRUE(waitUntil([&] { return world.launcher().waiting() == 1; }));
    EXPECT_EQ(command("open", {"wifi"}), kStateBusy);
    // Has to come before get(), which would otherwise wait for a launch that is still held.
    world.launcher().release();
    EXPECT_EQ(first.get(), settingReply(2));
}

TEST_F(ControlCommands, OpenWifi) {
    // Gives the same result number and opens the same page as the open command with "wifi".
    EXPECT_EQ(command("openWifi"), settingReply(2));
    EXPECT_EQ(world.launcher().launched(), std::vector<std::string>{"ms-settings:network"});
    EXPECT_TRUE(logged("Is hard device opened..."));

    world.launcher().setFailure(platform::kErrorUnexpected);
    // A failed launch must also free the mark, or the held request below could not start.
    EXPECT_EQ(command("openWifi"), kUnknown);
    world.launcher().setFailure(0);

    world.launcher().hold();
    auto first = std::async(std::launch::async, [this] { return command("openWifi"); });
    ASSERT_TRUE(waitUntil([&] { return world.launcher().waiting() == 1; }));
    // Refused at once while the first launch is held, not queued behind it.
    EXPECT_EQ(command("openWifi"), kStateBusy);
    world.launcher().release();
    EXPECT_EQ(first.get(), settingReply(2));
    EXPECT_TRUE(logged("leave openWifi handler ..."));
}

// ---- radios ----

TEST_F(ControlCommands, EnableBluetoothOnTheSimulatedRadio) {
    SimBluetooth& bt = world.bluetooth();
    // The JSON library sorts object keys, so error comes before error_message here just as in the
    // replies written out by hand.
    const auto reply = [](int error, const std::string& message) {
        return framed(json{{"error", error}, {"error_message", message}}.dump());
    };
    // No adapter has been added yet.
    EXPECT_EQ(command("enable", {"ble"}), reply(-1, "Computer not support BLE"));

    bt.addAdapter({0xA4C3F0112233, true, true, true, true}, RadioState::On);
    // A radio that is already on is reported as an error, not as a success with nothing to do.
    EXPECT_EQ(command("enable", {"ble"}), reply(-1, "Computer's BLE have been open"));

    bt.setRadioState(RadioState::Off);
    EXPECT_EQ(command("enable", {"ble"}), reply(0, "Open bluetooth successed"));
    // The reply alone would not prove it, so the simulated radio is asked as well.
    EXPECT_EQ(bt.radioState(), RadioState::On);

    bt.setRadioState(RadioState::Off);
    // The switch can fail in two ways, by access to the radio being denied or by the call that
    // sets its state. Both give the caller the same reply, so they are tried one after the other.
    bt.setRequestAnswer(platform::RadioAccessStatus::DeniedByUser);
    EXPECT_EQ(command("enable", {"ble"}), reply(-1, "Open bluetooth failed"));
    // Back to the usual answer, so that the next failure comes from setting the state alone.
    bt.setRequestAnswer(std::nullopt);
    bt.setFailure(SimBluetooth::Operation::SetRadioState, platform::kErrorDeviceNotConnected);
    EXPECT_EQ(command("enable", {"ble"}), reply(-1, "Open bluetooth failed"));
    bt.setFailure(SimBluetooth::Operation::SetRadioState, 0);
    // Neither of the two failures may have turned the radio on.
    EXPECT_EQ(bt.radioState(), RadioState::Off);

    // The adapter cannot be asked: counted as no BLE.
    bt.setFailure(SimBluetooth::Operation::GetDefaultAdapter, platform::kErrorUnexpected);
    EXPECT_EQ(command("enable", {"ble"}), reply(-1, "Computer not support BLE"));
    bt.setFailure(SimBluetooth::Operation::GetDefaultAdapter, 0);
    // An adapter without the central role does not count as BLE either.
    bt.addAdapter({0xA4C3F0112233, true, false, true, true}, RadioState::Off);
    // The radio is off here, so if the missing role were overlooked the command would switch it on
    // and answer 0.
    EXPECT_EQ(command("enable", {"ble"}), reply(-1, "Computer not support BLE"));
    EXPECT_TRUE(logged("optionType is ble ..."));
    EXPECT_TRUE(logged("leave enable handler ..."));
}

TEST_F(ControlCommands, EnableWifiOnTheSimulatedRadio) {
    platform::sim::SimWlan& wlan = world.wlan();
    const auto reply = [](int error, const std::string& message) {
        return framed(json{{"error", error}, {"error_message", message}}.dump());
    };
    // A machine without an interface counts as having no Wi-Fi.
    EXPECT_EQ(command("enable", {"wifi"}), reply(-1, "Computer not support Wifi"));

    wlan.addInterface({kWlanGuid, "Demo Wi-Fi 6E Adapter 160MHz", platform::WlanInterfaceState::Disconnected});
    EXPECT_EQ(command("enable", {"wifi"}), reply(-1, "Computer's wifi have been open"));

    wlan.setRadioOn(false);
    wlan.setFailure(platform::WlanOperation::SetRadioState, platform::kWlanErrorAccessDenied);
    EXPECT_EQ(command("enable", {"wifi"}), reply(-1, "Open wifi failed"));
    // The radio must still be off after the failed try; the same request succeeds once the failure
    // is lifted below.
    EXPECT_FALSE(wlan.interfaceRadioOn(kWlanGuid));
    wlan.setFailure(platform::WlanOperation::SetRadioState, 0);
    EXPECT_EQ(command("enable", {"wifi"}), reply(0, "Open wifi successed"));
    EXPECT_TRUE(wlan.interfaceRadioOn(kWlanGuid));

    // The interface is still there with its radio on, but without the service it cannot be found,
    // which counts as no Wi-Fi.
    wlan.setServiceAvailable(false);
    EXPECT_EQ(command("enable", {"wifi"}), reply(-1, "Computer not support Wifi"));
}

TEST_F(ControlCommands, EnableArgumentsAndTheBusyMark) {
    const std::string argsError = framed(R"({"error":-10000,"error_message":"args is error"})");
    // The kind must match exactly, so "BLE" and "Wifi" fail just like an empty array, a number,
    // bare text and null. Each of these gets a reply, whereas open gives none for an empty array.
    for (const json& args : {json::array({"BLE"}), json::array({"Wifi"}), json::array(), json::array({1}), json("ble"),
                             json()}) {
        EXPECT_EQ(post({{"cmd", "enable"}, {"args", args}}), argsError) << args;
    }
    world.bluetooth().addAdapter({0xA4C3F0112233, true, true, true, true}, RadioState::Off);
    // Keeps the first request inside its Bluetooth query, so that its mark is still set when the
    // second arrives.
    bluetooth->hold();
    auto first = std::async(std::launch::async, [this] { return command("enable", {"ble"}); });
    ASSERT_TRUE(bluetooth->waitForHeldQuery());
    // Both kinds share one mark: a Wi-Fi request is refused although only Bluetooth is being
    // switched.
    EXPECT_EQ(command("enable", {"wifi"}), kStateBusy);
    bluetooth->release();
    EXPECT_EQ(first.get(), framed(R"({"error":0,"error_message":"Open bluetooth successed"})"));
    // The mark is clear again.
    EXPECT_EQ(command("enable", {"wifi"}), framed(R"({"error":-1,"error_message":"Computer not support Wifi"})"));
}

// ---- network shares ----

TEST_F(ControlCommands, StopNetworkShareWithNoShareOpen) {
    const std::string failed = framed(R"({"error":-10000,"error_message":"stopNetworkShare failed"})");
    // No entry, one, two, and null in place of the array all end in the same reply, because no
    // share is open.
    for (const json& args : {json::array(), json::array({"phone-1"}), json::array({"phone-1", "x"}), json()}) {
        EXPECT_EQ(post({{"cmd", "stopNetworkShare"}, {"args", args}}), failed) << args;
    }
    // The size comes from the third case, with "phone-1" and "x".
    EXPECT_TRUE(logged("stopNetworkShare param size is: 2"));
    EXPECT_TRUE(logged("stopNetworkShare failed or param size >= 2"));
    EXPECT_FALSE(worker.m_isStoppingNetworkShare.load());

    // Stands for a connection in progress. The stop is then turned down with its own message and
    // not with the general failure.
    worker.m_isCanConnectDevice = false;
    EXPECT_EQ(command("stopNetworkShare", {"phone-1"}),
              framed(R"({"error":-10001,"error_message":"connecting other devices now"})"));
    worker.m_isCanConnectDevice = true;
    // A text in place of the array gets no reply at all, although null was answered above.
    EXPECT_FALSE(exchange({{"cmd", "stopNetworkShare"}, {"args", "phone-1"}}).answered);
}

TEST_F(ControlCommands, StopNetworkShareClosesAHotspotThatServesOnePhoneAtMost) {
    const std::string failed = framed(R"({"error":-10000,"error_message":"stopNetworkShare failed"})");
    const std::string success = framed(R"({"error":0,"error_message":"stopNetworkShare success"})");
    auto& hotspot = world.tethering();
    // The user's own hotspot settings, which must be back once the share is closed.
    hotspot.setConfiguration({"Home", "home-pass", platform::TetheringBand::Auto});
    auto ap = ApShare::getInstance();
    ApShare::Timings t;
    // Cuts the three waits of the stop to 1 ms each, so the test does not sit through the usual
    // pauses.
    t.stopFirstWait = t.stopReadInterval = t.stopRepeatWait = 1ms;
    ap->setTimings(t);
    // Reads the user's settings before start() puts the requested name in their place; read later,
    // the share's own name would be what is brought back.
    ASSERT_TRUE(ap->getUserApConfig());
    ap->setRequested("osko_616263_AB", "90817263");
    ASSERT_TRUE(ap->start());
    // Two clients are one more than a stop allows. With 2 the stop fails, and after removeClient()
    // the remaining 1 lets it through.
    ASSERT_TRUE(hotspot.addClient());
    ASSERT_TRUE(hotspot.addClient());

    // Other phones still use it: it stays on.
    EXPECT_EQ(command("stopNetworkShare", {"phone-1"}), failed);
    // Without a phone named, only a Wi-Fi Direct group would be stopped.
    EXPECT_EQ(command("stopNetworkShare"), failed);
    // Both refused stops must leave the hotspot running for the phones that use it.
    EXPECT_EQ(hotspot.state(), platform::TetheringState::On);

    ASSERT_TRUE(hotspot.removeClient());
    EXPECT_EQ(command("stopNetworkShare", {"phone-1"}), success);
    EXPECT_EQ(hotspot.state(), platform::TetheringState::Off);
    // The requested name and passphrase are gone, and the user's settings are in force again.
    EXPECT_EQ(hotspot.configuration().ssid, "Home");
    EXPECT_EQ(hotspot.configuration().passphrase, "home-pass");
}
