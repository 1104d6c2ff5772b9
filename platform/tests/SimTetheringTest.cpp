/*
 * Drives the simulated hotspot from both ends: requests go in through the ITetheringManager that
 * the platform hands out, while the test scripts behaviour and inspects results through the
 * simulator object. Both ends work on one shared hotspot state. Scripted delays run on a manual
 * clock, so a transition ends when the test advances that clock. The held-request test is the
 * exception, with a second thread and real time-outs.
 */
#include <gtest/gtest.h>

#include <thread>

#include "TestPlatform.h"
#include "platform/PlatformHost.h"

using namespace platform;
using platform::sim::TetheringOperation;
using platform::sim::TetheringOutcome;
using platform::testing::waitUntil;

namespace {

struct SimTetheringFixture : ::testing::Test {
    platform::testing::ManualClock clock;
    // Declared after the clock because the hook refers to it: members are built in declaration
    // order and destroyed in reverse, so the clock exists before the platform and outlives it.
    platform::testing::TestPlatform tp{[this](PlatformHost& h) { h.useClock(clock); }};
    sim::SimTethering& sim = tp.host().simWorld().tethering();

    // Uses EXPECT because the ASSERT macros cannot return from a function with a return value. If
    // the lookup fails, the test is marked as failed and the pointer is returned as it stands,
    // possibly null.
    std::shared_ptr<ITetheringManager> manager() {
        std::shared_ptr<ITetheringManager> m;
        EXPECT_TRUE(tp.platform().tethering.managerForInternetConnection(m));
        return m;
    }
    TetheringState read(ITetheringManager& m) {
        // Starts from Unknown, a state that no test here expects, so a read that writes nothing
        // cannot pass for a real answer.
        TetheringState s = TetheringState::Unknown;
        EXPECT_TRUE(m.operationalState(s));
        return s;
    }
};

// Bounds the wait for the request to be answered, not the transition: a start scripted to take
// 3000 ms returns while the state is still InTransition.
constexpr std::chrono::seconds kRequest{5};

}  // namespace

TEST_F(SimTetheringFixture, NoManagerWithoutAnInternetConnection) {
    sim.setInternetConnection(false);
    std::shared_ptr<ITetheringManager> m;
    const CallResult r = tp.platform().tethering.managerForInternetConnection(m);
    EXPECT_EQ(r.code, kErrorNotFound);
    EXPECT_FALSE(m);
    sim.setInternetConnection(true);
    EXPECT_TRUE(manager());
}

TEST_F(SimTetheringFixture, StartTakesPlatformTimeAndClientsJoinOnlyWhileOn) {
    sim.setStartBehaviour(3000);
    auto m = manager();
    AccessPointConfiguration mine{"osko_abc", "secret99", TetheringBand::FiveGigahertz};
    ASSERT_TRUE(m->configureAccessPoint(mine, kRequest));
    EXPECT_FALSE(sim.addClient());
    ASSERT_TRUE(m->startTethering(kRequest));
    EXPECT_EQ(read(*m), TetheringState::InTransition);
    // Probes the exact boundary: at 2999 ms the start is still under way, and one more millisecond
    // makes the scripted 3000 and settles it.
    clock.advanceMs(2999);
    EXPECT_EQ(read(*m), TetheringState::InTransition);
    clock.advanceMs(1);
    EXPECT_EQ(read(*m), TetheringState::On);
    EXPECT_EQ(sim.configuration().ssid, "osko_abc");

    // Every manager sees the one hotspot.
    auto other = manager();
    EXPECT_TRUE(sim.addClient());
    EXPECT_TRUE(sim.addClient());
    int n = 0;
    ASSERT_TRUE(other->clientCount(n));
    EXPECT_EQ(n, 2);
    EXPECT_TRUE(sim.removeClient());

    // No stop behaviour is scripted, so the stop settles without the clock moving. It is requested
    // through one manager and observed through the other.
    ASSERT_TRUE(other->stopTethering(kRequest));
    EXPECT_EQ(read(*m), TetheringState::Off);
    // Two clients joined and one left, so one was still there before the stop; the zero therefore
    // comes from the stop itself.
    ASSERT_TRUE(m->clientCount(n));
    EXPECT_EQ(n, 0);  // clients leave with the hotspot
}

TEST_F(SimTetheringFixture, TransitionOutcomes) {
    struct Case {
        const char* what;
        std::function<void()> script;
        bool startFirst;  // false: the hotspot is on already and a stop is requested
        TetheringState afterRequest;
    } cases[] = {
        {"start fails", [&] { sim.setStartBehaviour(500, TetheringOutcome::Fails); }, true, TetheringState::Off},
        {"start never settles", [&] { sim.setStartBehaviour(0, TetheringOutcome::NeverSettles); }, true,
         TetheringState::InTransition},
        {"stop bounces back on", [&] { sim.setStopBehaviour(500, TetheringOutcome::Settles, 1); }, false,
         TetheringState::On},
        {"stop never settles", [&] { sim.setStopBehaviour(0, TetheringOutcome::NeverSettles); }, false,
         TetheringState::InTransition},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the hotspot into the state opposite to the request, whatever the previous row left
        // behind, including a transition that never settled.
        sim.setOn(!c.startFirst);
        c.script();
        auto m = manager();
        ASSERT_TRUE(c.startFirst ? m->startTethering(kRequest) : m->stopTethering(kRequest));
        // Ten seconds is far beyond the 500 ms of the scripted rows, so the state read next is the
        // final one and not a passing one.
        clock.advanceMs(10000);
        EXPECT_EQ(read(*m), c.afterRequest);
        // Both scripts go back to settling at once, so that one row's outcome does not leak into
        // the next.
        sim.setStartBehaviour(0);
        sim.setStopBehaviour(0);
    }
    // After its bounce the stop settles at the next request.
    sim.setOn(true);
    // The last argument counts the stops that bounce. With 1, the first stop ends On again and the
    // second ends Off.
    sim.setStopBehaviour(0, TetheringOutcome::Settles, 1);
    auto m = manager();
    ASSERT_TRUE(m->stopTethering(kRequest));
    EXPECT_EQ(read(*m), TetheringState::On);
    ASSERT_TRUE(m->stopTethering(kRequest));
    EXPECT_EQ(read(*m), TetheringState::Off);
}

TEST_F(SimTetheringFixture, InjectedFailuresCarryTheirCode) {
    auto m = manager();
    // Filled by the ReadConfiguration row and sent back by the Configure row. Keep that order, so
    // that Configure sends a configuration the hotspot already carries.
    AccessPointConfiguration c;
    TetheringState s;
    int n;
    struct Case {
        TetheringOperation op;
        std::function<CallResult()> call;
    } cases[] = {
        {TetheringOperation::ReadState, [&] { return m->operationalState(s); }},
        {TetheringOperation::ReadClientCount, [&] { return m->clientCount(n); }},
        {TetheringOperation::ReadConfiguration, [&] { return m->currentAccessPointConfiguration(c); }},
        {TetheringOperation::Configure, [&] { return m->configureAccessPoint(c, kRequest); }},
        {TetheringOperation::Start, [&] { return m->startTethering(kRequest); }},
        {TetheringOperation::Stop, [&] { return m->stopTethering(kRequest); }},
        {TetheringOperation::CreateManager,
         [&] {
             // Needs a pointer of its own: this failure concerns obtaining a manager, while m was
             // obtained before any failure was set.
             std::shared_ptr<ITetheringManager> other;
             return tp.platform().tethering.managerForInternetConnection(other);
         }},
    };
    for (const auto& k : cases) {
        sim.setFailure(k.op, kErrorAccessDenied, "denied");
        const CallResult r = k.call();
        EXPECT_EQ(r.code, kErrorAccessDenied);
        EXPECT_EQ(r.message, "denied");
        // Code 0 removes the failure, and the same call must then succeed, which shows that the
        // error came from the injection alone.
        sim.setFailure(k.op, 0);
        EXPECT_TRUE(k.call());
    }
    // A failed start left the hotspot as it was.
    sim.setOn(false);
    sim.setFailure(TetheringOperation::Start, kErrorUnexpected);
    EXPECT_FALSE(m->startTethering(kRequest));
    EXPECT_EQ(sim.state(), TetheringState::Off);
}

TEST_F(SimTetheringFixture, HeldRequestsCompleteOnReleaseOrTimeOut) {
    auto m = manager();
    sim.holdRequests();
    // The caller's time-out ends the wait with a time-out error and nothing done.
    const CallResult late = m->startTethering(std::chrono::milliseconds(20));
    EXPECT_EQ(late.code, kErrorTimeout);
    EXPECT_EQ(sim.state(), TetheringState::Off);

    // Begins as a failure so that the check after the join passes only if the thread stored a
    // success. The thread writes it and this one reads it after join(), so no lock is needed.
    CallResult result = CallResult::failure(1, "not run");
    std::thread caller([&] { result = m->startTethering(std::chrono::seconds(30)); });
    // Waits until the request is really parked; releasing before that would not show that a held
    // request completes.
    ASSERT_TRUE(waitUntil([&] { return sim.heldRequests() == 1; }));
    EXPECT_EQ(sim.state(), TetheringState::Off);
    sim.releaseRequests();
    caller.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(sim.state(), TetheringState::On);
}

TEST_F(SimTetheringFixture, ConfigurationsTheHotspotCannotCarryAreRefused) {
    auto m = manager();
    const AccessPointConfiguration before = sim.configuration();
    // The rows sit on the limits: a name of 1 to 32 bytes, and a passphrase of 8 to 63 printable
    // ASCII characters or exactly 64 hexadecimal digits. So 62 tildes and a space make 63 and
    // pass, while 63 times "a" plus "g" makes 64 and fails on the "g".
    const struct {
        const char* what;
        std::string ssid;
        std::string passphrase;
        bool accepted;
    } cases[] = {
        {"the service's own", "osko_a1b2c3_QZ", "90817263", true},
        {"63 printable characters", "n", std::string(62, '~') + " ", true},
        {"64 hexadecimal digits", "n", std::string(32, 'a') + std::string(32, '9'), true},
        {"a 32-byte name", std::string(32, 'x'), "12345678", true},
        {"a name in UTF-8", "Caf\xC3\xA9 PC", "12345678", true},
        {"empty name", "", "12345678", false},
        {"33-byte name", std::string(33, 'x'), "12345678", false},
        {"7 characters", "n", "1234567", false},
        {"empty passphrase", "n", "", false},
        {"64 characters, not all hexadecimal", "n", std::string(63, 'a') + "g", false},
        {"65 characters", "n", std::string(65, 'a'), false},
        {"a control character", "n", "1234\t5678", false},
        {"a character beyond ASCII", "n", "pass\xC3\xA9word", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const AccessPointConfiguration config{c.ssid, c.passphrase, TetheringBand::Auto};
        const CallResult r = m->configureAccessPoint(config, kRequest);
        EXPECT_EQ(r.ok(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(sim.configuration().ssid, c.ssid);
            EXPECT_EQ(sim.configuration().passphrase, c.passphrase);
        } else {
            EXPECT_EQ(r.code, kErrorInvalidArgument);
            EXPECT_EQ(sim.configuration().ssid, before.ssid) << "a refused configuration changes nothing";
            EXPECT_EQ(sim.configuration().passphrase, before.passphrase);
        }
        // Restores the starting configuration, since an accepted row has replaced it and refused
        // rows compare against it.
        sim.setConfiguration(before);
    }
}
