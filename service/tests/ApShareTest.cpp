/*
 * Runs ApShare, the singleton that lends the PC's hotspot to the service, against a simulated
 * tethering adapter and registry. The usual path is getUserApConfig, which reads the user's
 * hotspot settings and saves them; setRequested, which names the service's network; start, which
 * configures the hotspot and waits for it to come on; and stop, which switches it off and writes
 * the user's settings back. One fixture drops the singleton around each test. The failure tests
 * script an error or a delay into the simulator, then check the result, the log, the hotspot's
 * state and the configuration left behind.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <sys/stat.h>

#include "BluetoothConnect/NetworkShare/ApShare.h"
#include "TestPlatform.h"
#include "Utils/Utils.h"
#include "platform/PlatformHost.h"

using namespace platform;
using platform::sim::TetheringOperation;
using platform::sim::TetheringOutcome;
using platform::testing::waitUntil;
namespace fs = std::filesystem;

namespace {

// The saved name and passphrase live under this key as the values "Ssid" and "Password", in the
// 32-bit registry view. A test that clears them has to use the same view.
const RegKey kTarnbox{RegHive::LocalMachine, "SOFTWARE\\tarnbox", RegView::Wow64_32};
const RegKey kVersion{RegHive::LocalMachine, kOsVersionKey};

const AccessPointConfiguration kUsers{"Home Hotspot", "user-secret-1", TetheringBand::FiveGigahertz};
// This has the shape of the names that start-up takes for the service's own leftovers (see
// StartUpFindsTheNameItLeftBehind), so it must not be replaced by an arbitrary name.
const std::string kOwnSsid = "osko_616263_QX";
// The same text is the passphrase of the default network, so only the SSID tells a requested
// network from the default one.
const std::string kOwnPass = "90817263";

// A PC whose hotspot is set up by its user; the platform clock is moved by hand, so the timed
// steps of start and stop pass without real sleeps.
struct ApShareFixture : ::testing::Test {
    // Declared before the platform that uses it: members are built in this order and destroyed in
    // reverse, so the clock outlives the platform. The two references below point into that
    // platform and need it built first.
    platform::testing::ManualClock clock;
    platform::testing::TestPlatform tp{[this](PlatformHost& h) { h.useClock(clock); }};
    sim::SimTethering& hotspot = tp.host().simWorld().tethering();
    IRegistry& reg = tp.platform().registry;

    // Dropping the singleton first keeps an instance made by an earlier test, on an earlier
    // platform, out of this one. EXPECT is used because the ASSERT macros return from the
    // function, which a constructor does not allow.
    ApShareFixture() {
        ApShare::releaseInstance();
        hotspot.setConfiguration(kUsers);
        EXPECT_EQ(reg.createKey(kTarnbox), RegStatus::Ok);
    }
    // The destructor body runs before the members are destroyed, so the singleton goes while the
    // platform and its clock still exist.
    ~ApShareFixture() override { ApShare::releaseInstance(); }

    // Fetched anew on each call, so the tests that release the instance half way do not go on with
    // the old one.
    std::shared_ptr<ApShare> ap() { return ApShare::getInstance(); }
    // Searches the output gathered since the fixture was built, not just that of the last step. A
    // text logged early in a test can therefore be checked at its end, and it also matches again
    // in later rounds of a loop.
    bool logged(const std::string& text) { return tp.debugOutput().contains(text); }
    // Both texts start empty, so a registry without saved values compares equal to a pair of empty
    // strings.
    std::pair<std::string, std::string> saved() {
        std::string name, pass;
        osko::Utils::getApReg(name, pass);
        return {name, pass};
    }
    void setBuild(const std::string& build) {
        ASSERT_EQ(reg.createKey(kVersion), RegStatus::Ok);
        ASSERT_EQ(reg.setValue(kVersion, "CurrentBuildNumber", RegType::String, regStringBytes(build)), RegStatus::Ok);
    }
    // Start-up as the service does it: the user's settings, then the service's network.
    void startUp() {
        // The order matters: the user's settings have to be read and saved before a start puts the
        // service's network in their place.
        ASSERT_TRUE(ap()->getUserApConfig());
        ap()->setRequested(kOwnSsid, kOwnPass);
    }
    // Sees what has been logged up to the call, so it belongs at the end of a test, after the last
    // start or stop.
    void expectNoSecretLogged() {
        for (const auto& l : tp.debugOutput().lines()) {
            EXPECT_EQ(l.find(kUsers.passphrase), std::string::npos) << l;
            EXPECT_EQ(l.find(kOwnPass), std::string::npos) << l;
        }
    }
};

}  // namespace

TEST_F(ApShareFixture, OpensTheServicesNetworkAndGivesTheUserTheirsBackOnStop) {
    startUp();
    // The user's settings are saved for a run that ends without a stop.
    EXPECT_EQ(saved(), std::make_pair(kUsers.ssid, kUsers.passphrase));
    EXPECT_EQ(ap()->userSsid(), kUsers.ssid);
    EXPECT_EQ(ap()->userPassword(), kUsers.passphrase);
    EXPECT_EQ(ap()->band(), "5GHz");
    EXPECT_FALSE(ap()->isApOpen());
    // -1 means that there is no running hotspot to count on. Once the hotspot is on, the same call
    // gives 0 while nobody is connected, so callers can tell the two apart.
    EXPECT_EQ(ap()->getClientCount(), -1);

    hotspot.setStartBehaviour(2500);  // a start that takes a while to come on
    // With the delay above, the hotspot is not yet on when the request has been made. A start that
    // judged the state at once would report a failure here.
    ASSERT_TRUE(ap()->start());
    EXPECT_TRUE(ap()->opened());
    EXPECT_EQ(hotspot.state(), TetheringState::On);
    const AccessPointConfiguration running = hotspot.configuration();
    EXPECT_EQ(running.ssid, kOwnSsid);
    EXPECT_EQ(running.passphrase, kOwnPass);
    EXPECT_EQ(running.band, TetheringBand::FiveGigahertz);  // untouched
    EXPECT_EQ(ap()->ssid(), kOwnSsid);
    EXPECT_EQ(ap()->password(), kOwnPass);
    EXPECT_TRUE(logged("Start Ap, ssid name is " + kOwnSsid));
    // The name is logged in clear and the passphrase as four asterisks; expectNoSecretLogged
    // checks the same for the whole test.
    EXPECT_TRUE(logged("Successfully open AP! ssid_: " + kOwnSsid + ", password_: ****"));

    EXPECT_EQ(ap()->getClientCount(), 0);
    ASSERT_TRUE(hotspot.addClient());
    EXPECT_EQ(ap()->getClientCount(), 1);

    // The mirror image of the slow start: stop has to wait for the off state before it reports
    // success and writes the user's settings back.
    hotspot.setStopBehaviour(1800);
    EXPECT_TRUE(ap()->stop());
    EXPECT_FALSE(ap()->opened());
    EXPECT_EQ(hotspot.state(), TetheringState::Off);
    const AccessPointConfiguration restored = hotspot.configuration();
    EXPECT_EQ(restored.ssid, kUsers.ssid);
    EXPECT_EQ(restored.passphrase, kUsers.passphrase);
    EXPECT_TRUE(logged("Restore Ap success, ssid: Home Hotspot \t password: ****"));
    EXPECT_TRUE(logged("End to close the AP by inner!"));

    // The next share opens the service's network again.
    ASSERT_TRUE(ap()->start());
    // setRequested was not called again, so the requested name and passphrase have to outlive a
    // stop, even though that stop put the user's network back.
    EXPECT_EQ(hotspot.configuration().ssid, kOwnSsid);
    EXPECT_TRUE(ap()->stop());
    EXPECT_EQ(hotspot.configuration().ssid, kUsers.ssid);
    expectNoSecretLogged();
}

// False here means that there was nothing to close. If stop wrote the saved values back without
// looking at the state first, it would replace what the user has changed by hand since start-up.
TEST_F(ApShareFixture, StopWhenAlreadyOffWritesNothingBack) {
    startUp();
    hotspot.setConfiguration({"changed by hand", "other-pass", TetheringBand::Auto});
    EXPECT_FALSE(ap()->stop());
    EXPECT_TRUE(logged("It is no need to close the AP by inner because it is not opened!"));
    EXPECT_EQ(hotspot.configuration().ssid, "changed by hand");
    EXPECT_FALSE(ap()->opened());
}

// A hotspot that already runs is taken over instead of restarted, because reconfiguring it would
// cut off the clients it has. It must be switched on before startUp, so that the service's request
// is already pending when start finds it running.
TEST_F(ApShareFixture, AdoptsTheUsersRunningHotspotAsItIs) {
    hotspot.setOn(true);
    startUp();
    ASSERT_TRUE(hotspot.addClient());
    // The phone is told the user's network.
    EXPECT_TRUE(ap()->isApOpen());
    EXPECT_EQ(ap()->ssid(), kUsers.ssid);
    EXPECT_EQ(ap()->password(), kUsers.passphrase);

    ASSERT_TRUE(ap()->start());
    EXPECT_EQ(hotspot.startRequests(), 0);  // nothing was reconfigured or started
    EXPECT_EQ(hotspot.configuration().ssid, kUsers.ssid);
    // startUp had requested the service's own network. On taking over the hotspot, start replaces
    // that request with the running settings, so that what is reported matches what a phone can
    // really join.
    EXPECT_EQ(ap()->requestSsid(), kUsers.ssid);
    EXPECT_EQ(ap()->requestPassword(), kUsers.passphrase);
    EXPECT_TRUE(ap()->opened());
    EXPECT_EQ(ap()->getClientCount(), 1);

    // The next stop switches it off and writes the saved values back.
    EXPECT_TRUE(ap()->stop());
    EXPECT_EQ(hotspot.state(), TetheringState::Off);
    EXPECT_EQ(hotspot.configuration().ssid, kUsers.ssid);
    expectNoSecretLogged();
}

// Checks whose settings the current configuration holds. Were a leftover name saved as the user's,
// it would overwrite the real settings in the registry, and a later stop would restore the
// service's network instead of the user's.
TEST_F(ApShareFixture, StartUpFindsTheNameItLeftBehind) {
    struct Case {
        std::string current;
        // No value means that neither registry value exists when the case starts.
        std::optional<std::pair<std::string, std::string>> inRegistry;
        std::string userSsid, userPass;
        std::pair<std::string, std::string> registryAfter;
    } cases[] = {
        // A run that ended without a stop: the saved values are the user's.
        {"osko_aaaaaa_XY", std::make_pair("Home", "pw-home"), "Home", "pw-home", {"Home", "pw-home"}},
        // Nothing saved: the leftover values become the user's, and nothing is written.
        {"osko_aaaaaa_XY", std::nullopt, "osko_aaaaaa_XY", "left-pass", {"", ""}},
        // Names that are not the service's are saved.
        {"osk", std::make_pair("Home", "pw-home"), "osk", "left-pass", {"osk", "left-pass"}},
        {"OSKO net", std::make_pair("Home", "pw-home"), "OSKO net", "left-pass", {"OSKO net", "left-pass"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current);
        // The instance holds the user's values of the previous case, so each case needs a new one.
        // The results of the deletions are not checked, because the values may not exist yet.
        ApShare::releaseInstance();
        reg.deleteValue(kTarnbox, "Ssid");
        reg.deleteValue(kTarnbox, "Password");
        if (c.inRegistry) {
            ASSERT_TRUE(osko::Utils::setApReg(c.inRegistry->first, c.inRegistry->second));
        }
        // The current passphrase is the same in each case, so userPassword shows the source:
        // "left-pass" comes from the hotspot and "pw-home" from the registry.
        hotspot.setConfiguration({c.current, "left-pass", TetheringBand::Auto});
        ASSERT_TRUE(ap()->getUserApConfig());
        EXPECT_EQ(ap()->userSsid(), c.userSsid);
        EXPECT_EQ(ap()->userPassword(), c.userPass);
        EXPECT_EQ(saved(), c.registryAfter);
    }
}

// Looks through each regular file below the state folder, once for the clear passphrase and once
// for its stored form. Exactly one file may hold the stored form; it must lie in the registry
// folder and be readable and writable by its owner alone.
TEST_F(ApShareFixture, TheSavedPassphraseIsKeptOnlyInThePrivateRegistryHive) {
    startUp();
    ASSERT_TRUE(ap()->start());
    ASSERT_TRUE(ap()->stop());
    // The hive stores value bytes as hex: the passphrase widened to UTF-16LE.
    std::string storedForm;
    // Each character gives four hex digits, low byte first: 'u' is 0x75 and becomes "7500", 's'
    // becomes "7300". The buffer holds those four and the terminating zero. The loop variable is
    // unsigned, as a negative char would print as eight digits.
    for (unsigned char ch : kUsers.passphrase) {
        char hex[5];
        std::snprintf(hex, sizeof hex, "%02x00", ch);
        storedForm += hex;
    }
    std::vector<fs::path> holders;
    for (const auto& e : fs::recursive_directory_iterator(tp.stateDir())) {
        if (!e.is_regular_file()) continue;
        const std::string text = platform::testing::readFile(e.path());
        EXPECT_EQ(text.find(kUsers.passphrase), std::string::npos) << e.path();  // never in clear
        if (text.find(storedForm) != std::string::npos) holders.push_back(e.path());
    }
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].parent_path(), tp.platform().settings.registryDir());
    struct stat st {};
    ASSERT_EQ(::stat(holders[0].c_str(), &st), 0);
    // The mask drops the file type bits that st_mode carries beside the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    expectNoSecretLogged();
}

// The band is reported from build 19041 on. For 19040 the text stays empty although the hotspot is
// set to 5 GHz, so the build is looked at before the configuration.
TEST_F(ApShareFixture, BandFollowsTheBuildAndTheConfiguration) {
    struct Case {
        std::string build;
        TetheringBand band;
        std::string expected;
    } cases[] = {
        {"19040", TetheringBand::FiveGigahertz, ""},
        {"19041", TetheringBand::Auto, "auto"},
        {"22631", TetheringBand::TwoPointFourGigahertz, "2.4GHz"},
        {"22631", TetheringBand::FiveGigahertz, "5GHz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.build + " " + c.expected);
        ApShare::releaseInstance();
        // The build has to be in place before getUserApConfig, which is the call that sets the
        // band text.
        setBuild(c.build);
        hotspot.setConfiguration({"Home", "pw", c.band});
        ASSERT_TRUE(ap()->getUserApConfig());
        EXPECT_EQ(ap()->band(), c.expected);
    }
    EXPECT_TRUE(logged("This PC system version is: 19040, is not support getting ap band"));
    // A band the service has no word for leaves the text as it was.
    hotspot.setConfiguration({"Home", "pw", TetheringBand::SixGigahertz});
    // The instance is not released here, so it still holds "5GHz" from the last case. That is the
    // text that has to remain.
    ASSERT_TRUE(ap()->getUserApConfig());
    EXPECT_EQ(ap()->band(), "5GHz");
}

// An incomplete request is not filled up from the defaults. With both texts empty the default
// network is used; with a name alone, the name is dropped and both values come from the hotspot's
// configuration.
TEST_F(ApShareFixture, DefaultsAndMissingRequestedValues) {
    startUp();
    // No name requested: the default network.
    ap()->setRequested("", "");
    ASSERT_TRUE(ap()->start());
    EXPECT_EQ(hotspot.configuration().ssid, ApShare::kDefaultSsid);
    EXPECT_EQ(hotspot.configuration().passphrase, "90817263");
    EXPECT_EQ(ap()->ssid(), ApShare::kDefaultSsid);
    ASSERT_TRUE(ap()->stop());

    // A name without a passphrase: both come from the current configuration.
    ap()->setRequested("osko_only_name", "");
    ASSERT_TRUE(ap()->start());
    // The stop above has put the user's settings back, so the current configuration is the user's,
    // and "osko_only_name" appears nowhere.
    EXPECT_EQ(hotspot.configuration().ssid, kUsers.ssid);
    EXPECT_EQ(hotspot.configuration().passphrase, kUsers.passphrase);
    EXPECT_EQ(ap()->requestSsid(), kUsers.ssid);
    ASSERT_TRUE(ap()->stop());
}

TEST_F(ApShareFixture, NoInternetConnectionMeansNoHotspot) {
    hotspot.setInternetConnection(false);
    EXPECT_FALSE(ap()->getUserApConfig());
    EXPECT_TRUE(logged("Failed to open the Ap, maybe computer is not support the AP !"));
    EXPECT_EQ(saved(), std::make_pair(std::string(), std::string()));  // nothing saved
    ap()->setRequested(kOwnSsid, kOwnPass);
    EXPECT_FALSE(ap()->start());
    EXPECT_TRUE(logged("GetCurrentTetheringManage hresult_error 0x80070490 "));
    // This text differs from the one checked after getUserApConfig by the missing blank after the
    // comma, so each check proves the message of its own method.
    EXPECT_TRUE(logged("Failed to open the Ap,maybe computer is not support the AP !"));
    EXPECT_FALSE(ap()->opened());
    EXPECT_FALSE(ap()->isApOpen());
    EXPECT_EQ(ap()->getClientCount(), -1);
    EXPECT_FALSE(ap()->stop());
    EXPECT_EQ(hotspot.state(), TetheringState::Off);
}

// There are two kinds of failure. When the hotspot merely does not come on, the requested network
// is kept for another try; when the platform reports an error, the requested and current texts are
// emptied. The last case has to be of the second kind, because the check after the loop relies on
// an empty request.
TEST_F(ApShareFixture, StartFailuresAreReportedAsFailures) {
    struct Case {
        const char* what;
        std::function<void()> script;
        const char* log;
        bool requestKept;  // false: a platform error emptied the requested and current texts
    } cases[] = {
        {"never comes on", [&] { hotspot.setStartBehaviour(0, TetheringOutcome::NeverSettles); }, "Failed to open AP!",
         true},
        {"falls back off", [&] { hotspot.setStartBehaviour(700, TetheringOutcome::Fails); }, "Failed to open AP!", true},
        {"configure refused", [&] { hotspot.setFailure(TetheringOperation::Configure, kErrorAccessDenied, "denied"); },
         "hresult_error as: Failed to get the Ap's ssid and password,error code is:-2147024891 and error message is: "
         "denied",
         false},
        {"state unreadable", [&] { hotspot.setFailure(TetheringOperation::ReadState, kErrorUnexpected, "gone"); },
         "error code is:-2147418113 and error message is: gone", false},
    };
    startUp();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Requested anew for each case, since a platform error in the case before may have emptied
        // the texts.
        ap()->setRequested(kOwnSsid, kOwnPass);
        c.script();
        EXPECT_FALSE(ap()->start());
        EXPECT_TRUE(logged(c.log));
        EXPECT_FALSE(ap()->opened());
        EXPECT_NE(hotspot.state(), TetheringState::On);
        EXPECT_EQ(ap()->requestSsid(), c.requestKept ? kOwnSsid : "");
        EXPECT_EQ(ap()->ssid(), c.requestKept ? kOwnSsid : "");
        EXPECT_EQ(ap()->password(), c.requestKept ? kOwnPass : "");
        // Code 0 takes a scripted failure away. Each case has to leave the simulator working and
        // switched off, or the next start would fail for the old reason or take over a running
        // hotspot.
        hotspot.setFailure(TetheringOperation::Configure, 0);
        hotspot.setFailure(TetheringOperation::ReadState, 0);
        hotspot.setStartBehaviour(0);
        hotspot.setOn(false);
    }
    // After a platform error the next start falls back to the default network.
    ASSERT_TRUE(ap()->start());
    EXPECT_EQ(hotspot.configuration().ssid, ApShare::kDefaultSsid);
    EXPECT_TRUE(logged("Failed to open AP!"));
}

TEST_F(ApShareFixture, RunningHotspotWhoseSettingsCannotBeRead) {
    startUp();
    hotspot.setOn(true);
    // Scripted after startUp, which has to read the configuration itself.
    hotspot.setFailure(TetheringOperation::ReadConfiguration, kErrorAccessDenied, "denied");
    EXPECT_FALSE(ap()->isApOpen());  // an unreadable hotspot counts as not open
    EXPECT_FALSE(ap()->start());
    EXPECT_TRUE(logged("hresult_error as: Failed to get the Ap's ssid and password,error code is:-2147024891"));
    EXPECT_EQ(ap()->requestSsid(), "");
    EXPECT_FALSE(ap()->opened());
    EXPECT_EQ(hotspot.state(), TetheringState::On);  // someone else's hotspot is left alone
}

TEST_F(ApShareFixture, ARequestThatNeverCompletesEndsTheStartAfterItsTimeOut) {
    startUp();
    // Only the time limit of a request is shortened; the other timings keep their defaults.
    ApShare::Timings t;
    t.requestTimeout = std::chrono::milliseconds(30);
    ap()->setTimings(t);
    hotspot.holdRequests();
    EXPECT_FALSE(ap()->start());
    // The time-out is reported like a platform error, with 0x800705B4 printed as a signed number.
    EXPECT_TRUE(logged("error code is:-2147023436"));
    // Checked before the release, while the configure request is still held and cannot have
    // changed the network.
    EXPECT_EQ(hotspot.configuration().ssid, kUsers.ssid);
    hotspot.releaseRequests();
}

TEST_F(ApShareFixture, StopWaitsForTheStateToSettle) {
    startUp();
    // It flips back on after the first request: asked again, then off for good.
    ASSERT_TRUE(ap()->start());
    hotspot.setStopBehaviour(1200, TetheringOutcome::Settles, 1);
    EXPECT_TRUE(ap()->stop());
    // Two requests prove that stop went on watching the state after its first request. Had it
    // trusted that one, the hotspot would be on again.
    EXPECT_EQ(hotspot.stopRequests(), 2);
    EXPECT_EQ(hotspot.state(), TetheringState::Off);
    EXPECT_EQ(hotspot.configuration().ssid, kUsers.ssid);
}

TEST_F(ApShareFixture, StopFailuresAreReportedAsFailures) {
    struct Case {
        const char* what;
        std::function<void()> script;
        const char* log;
    } cases[] = {
        {"never settles", [&] { hotspot.setStopBehaviour(0, TetheringOutcome::NeverSettles); },
         "Failed to close the AP by inner: still not off after 120 state reads"},
        {"refuses to go off", [&] { hotspot.setStopBehaviour(0, TetheringOutcome::Fails); },
         "Failed to close the AP by inner: still not off after 120 state reads"},
        {"stop refused", [&] { hotspot.setFailure(TetheringOperation::Stop, kErrorAccessDenied, "denied"); },
         "] catch msgerr: Failed to stop AP:-2147024891 and error message is: denied"},
    };
    startUp();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case leaves a hotspot that did not go off. Without this reset the next
        // start would take it over instead of opening the service's network.
        hotspot.setStopBehaviour(0);
        hotspot.setFailure(TetheringOperation::Stop, 0);
        hotspot.setOn(false);
        ASSERT_TRUE(ap()->start());
        c.script();
        EXPECT_FALSE(ap()->stop());
        EXPECT_TRUE(logged(c.log));
        // The share counts as closed even though the stop failed, so opened() cannot be used to
        // tell whether the hotspot is still on.
        EXPECT_FALSE(ap()->opened());
        // Not off: the service's network stays configured, nothing is written over it.
        EXPECT_EQ(hotspot.configuration().ssid, kOwnSsid);
    }
}

// The log text is the one of a refused stop, but the result differs: what counts is that the
// hotspot is off, not that the user's settings could be written back.
TEST_F(ApShareFixture, WriteBackFailureAfterTheHotspotWentOffIsStillAStop) {
    startUp();
    ASSERT_TRUE(ap()->start());
    hotspot.setFailure(TetheringOperation::Configure, kErrorAccessDenied, "denied");
    EXPECT_TRUE(ap()->stop());
    EXPECT_EQ(hotspot.state(), TetheringState::Off);
    EXPECT_TRUE(logged("] catch msgerr: Failed to stop AP:-2147024891 and error message is: denied"));
    EXPECT_TRUE(logged("End to close the AP by inner!"));
    EXPECT_FALSE(ap()->opened());
}

TEST_F(ApShareFixture, StopWhileStartingWaitsForTheStartThenClosesWhatItOpened) {
    startUp();
    // The start's configure request stays in flight until the test lets it go.
    hotspot.holdRequests();
    // std::launch::async gives each call a thread of its own. The default policy may put the call
    // off until get(), and the wait below would then see no held request.
    auto starting = std::async(std::launch::async, [this] { return ap()->start(); });
    // Stop may be launched only when start is known to be inside its request. If stop ran first,
    // it would find the hotspot off and return false.
    ASSERT_TRUE(waitUntil([&] { return hotspot.heldRequests() == 1; }));
    auto stopping = std::async(std::launch::async, [this] { return ap()->stop(); });
    // The log line shows that stop has been entered while start is still blocked, which is the
    // overlap under test.
    ASSERT_TRUE(waitUntil([&] { return logged("Begin to close the AP !"); }));
    hotspot.releaseRequests();
    ASSERT_EQ(starting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(stopping.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(starting.get());
    EXPECT_TRUE(stopping.get());
    EXPECT_EQ(hotspot.state(), TetheringState::Off);
    EXPECT_EQ(hotspot.configuration().ssid, kUsers.ssid);
    EXPECT_FALSE(ap()->opened());
}

// The two queries depend on different reads. An unreadable state makes the hotspot count as closed
// and the client count -1; an unreadable client count gives -1 too but leaves isApOpen true.
TEST_F(ApShareFixture, QueriesOnAnUnreadableHotspot) {
    hotspot.setOn(true);
    hotspot.setFailure(TetheringOperation::ReadState, kErrorUnexpected, "gone");
    EXPECT_FALSE(ap()->isApOpen());
    EXPECT_EQ(ap()->getClientCount(), -1);
    hotspot.setFailure(TetheringOperation::ReadState, 0);
    hotspot.setFailure(TetheringOperation::ReadClientCount, kErrorUnexpected, "gone");
    EXPECT_TRUE(ap()->isApOpen());
    EXPECT_EQ(ap()->getClientCount(), -1);
    // Start-up cannot read the configuration: nothing saved, false.
    hotspot.setFailure(TetheringOperation::ReadConfiguration, kErrorAccessDenied, "denied");
    EXPECT_FALSE(ap()->getUserApConfig());
    EXPECT_TRUE(logged("] catch msgerr:  Failed to get the Ap's ssid and password,error code is:-2147024891 and "
                       "error message is: denied"));
    EXPECT_EQ(ap()->userSsid(), "");
}
