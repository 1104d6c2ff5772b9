// The built harboService on the machine's system services instead of a simulated world: a
// private system bus with mocks of logind (BlueZ and NetworkManager templates can join it), the
// service told of it through DBUS_SYSTEM_BUS_ADDRESS. The roads of the radios run here once their
// backends speak to BlueZ and NetworkManager.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "DbusTestBus.h"
#include "LogindMock.h"
#include "ServiceRun.h"

using namespace e2e;

namespace {

// The service on the test's bus, with the machine's own USB devices and adapters kept out.
struct SystemRoads : ::testing::Test {
    DbusTestBus bus;
    ServiceRun run{false};

    void SetUp() override {
        run.env()["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address();
        run.env()["HARBO_USB"] = "none";
    }
    // The system services of a desktop PC on the bus: logind, BlueZ and NetworkManager (the
    // latter two without adapters until a road adds them).
    void startSystemServices() {
        bus.startTemplate("bluez5", "org.bluez");
        bus.startTemplate("networkmanager", "org.freedesktop.NetworkManager");
    }
    bool logShows(const std::string& text, std::size_t times = 1) {
        return waitUntil([&] {
            const std::string log = run.log();
            std::size_t n = 0;
            for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
            return n >= times;
        }, 60s);
    }
};

}  // namespace

TEST_F(SystemRoads, ALogonAndALogoffFromLogindReachTheServiceAndItStopsCleanly) {
    LogindMock logind(bus);
    startSystemServices();
    ASSERT_TRUE(run.start()) << run.err();
    EXPECT_TRUE(logShows("system service for user sessions: logind (org.freedesktop.login1)")) << run.log();
    EXPECT_EQ(linesStartingWith(run.err(), "user sessions: "), 0u) << run.err();

    // The user logs on at the console: the service deletes old logs and asks the center anew.
    MockSession session;
    session.id = "2";
    session.uid = ::geteuid() == 0 ? 65534u : static_cast<std::uint32_t>(::geteuid());
    session.user = ::geteuid() == 0 ? "nobody" : accountName();
    session.display = ":1";
    logind.addSession(session);
    ASSERT_TRUE(logShows("OnSessionChange WTS_SESSION_LOGON  ...")) << run.log();
    EXPECT_TRUE(logShows("notifySubscribers event is: LogOnEvent")) << run.log();

    // The screen locks and unlocks; an unlock counts as a logon again.
    logind.setSessionProperty("2", "LockedHint", true);
    ASSERT_TRUE(logShows("OnSessionChange WTS_SESSION_LOCK  ...")) << run.log();
    logind.setSessionProperty("2", "LockedHint", false);
    ASSERT_TRUE(logShows("OnSessionChange WTS_SESSION_UNLOCK  ...")) << run.log();
    EXPECT_TRUE(logShows("notifySubscribers event is: LogOnEvent", 2)) << run.log();

    logind.logOff("2");
    ASSERT_TRUE(logShows("OnSessionChange WTS_SESSION_LOGOFF  ...")) << run.log();
    run.stopsCleanly();
    // Told once each, although logind said the logoff twice (closing, then gone).
    const std::string log = run.log();
    EXPECT_EQ(log.find("WTS_SESSION_LOGOFF"), log.rfind("WTS_SESSION_LOGOFF"));
    EXPECT_EQ(log.find("WTS_SESSION_LOGON"), log.rfind("WTS_SESSION_LOGON"));
}

TEST_F(SystemRoads, WithoutItsSystemServicesTheServiceRunsAnswersAndSaysOnceWhatItCannotDo) {
    struct Case {
        const char* what;
        bool busThere;
    };
    for (const Case& c : {Case{"a bus without the services", true}, Case{"no system bus at all", false}}) {
        SCOPED_TRACE(c.what);
        ServiceRun alone(false);
        alone.env()["HARBO_USB"] = "none";
        alone.env()["DBUS_SYSTEM_BUS_ADDRESS"] = c.busThere ? bus.address() : "unix:path=" + (alone.state() / "no-bus").string();
        ASSERT_TRUE(alone.start()) << alone.err();

        const json status = alone.call({{"cmd", "getSystemStatus"}, {"args", json::array()}});
        EXPECT_EQ(status["error"], 0) << status.dump();
        EXPECT_EQ(status["data"]["firewall"], false) << status.dump();
        EXPECT_TRUE(waitUntil([&] { return alone.log().find("system service for firewall: none (") != std::string::npos; }, 30s));
        EXPECT_NE(alone.log().find("system service for user sessions: none ("), std::string::npos) << alone.log();

        const std::string err = alone.err();
        EXPECT_EQ(linesStartingWith(err, "user sessions: "), 1u) << err;
        EXPECT_EQ(linesStartingWith(err, "firewall: "), 1u) << err;
        EXPECT_EQ(linesStartingWith(err, "Wi-Fi: "), 1u) << err;
        EXPECT_NE(alone.log().find("system service for Wi-Fi: none ("), std::string::npos) << alone.log();
        EXPECT_NE(err.find("no prompt or PC client is started for a user"), std::string::npos) << err;
        EXPECT_EQ(linesStartingWith(err, "system services: cannot connect"), c.busThere ? 0u : 1u) << err;
        alone.stopsCleanly();
    }
}
