/*
 * Tests simulated RFCOMM links whose PC end is a plain socket descriptor and whose phone end is a
 * link object. Links open both ways: the PC connects to a service registered for a phone's
 * address, or the phone opens a service the PC advertises. The phone's end is claimed with
 * waitForLink or handed to a handler on the simulated world's thread, so tests drain the world
 * before they look at what a callback left behind. Failures come with a status, an errno value and
 * a descriptor of -1.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <cerrno>
#include <string>
#include <thread>

#include "TestPlatform.h"
#include "platform/sim_world.h"

using namespace std::chrono_literals;
using platform::RfcommService;
using platform::CallResult;
using platform::RfcommStatus;
using platform::sim::SimRfcommLink;

namespace {

constexpr platform::BluetoothAddress kPhone = 0x001122334455;
constexpr platform::Guid kService = *platform::Guid::parse("{8FA9C715-BD1F-596C-A1B0-13162B15C892}");
constexpr platform::Guid kOther = *platform::Guid::parse("{00001101-0000-1000-8000-00805F9B34FB}");

// The PC's end of a stream, closed when the test is done with it.
struct PcEnd {
    int fd;
    // A failed connect carries -1, which is skipped.
    ~PcEnd() {
        if (fd >= 0) ::close(fd);
    }
};

// Does one blocking receive. The empty string stands for the end of the stream and for an error
// alike, so a test that expects "" checks that nothing more arrives. The texts used here are far
// shorter than the buffer.
std::string readPc(int fd) {
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

TEST(SimRfcomm, IsThePlatformsRfcommAndConnectsToARegisteredService) {
    platform::testing::TestPlatform tp;
    auto& sim = tp.host().simWorld().rfcomm();
    // The interface a program gets and the object the test scripts are one and the same, so a
    // setting made on sim takes effect for the next connect.
    EXPECT_EQ(&tp.platform().rfcomm, &sim);
    auto service = sim.addService(kPhone, kService, 5);

    // By service class and by channel.
    for (const RfcommService& target : {RfcommService{kService, 0}, RfcommService{kOther, 5}}) {
        // The first target has channel 0 and is found by its service class. The second names a
        // class the phone does not offer and is found by channel 5 alone, so a channel other than
        // 0 decides and the class is not compared.
        const auto r = tp.platform().rfcomm.connect(kPhone, target, 5s);
        ASSERT_EQ(r.status, RfcommStatus::Ok);
        PcEnd pc{r.fd};
        auto phone = service->waitForLink();
        ASSERT_TRUE(phone.has_value());

        ASSERT_EQ(::send(pc.fd, "ping", 4, MSG_NOSIGNAL), 4);
        EXPECT_EQ(phone->readUpTo(4, 10s), "ping");
        ASSERT_TRUE(phone->write("pong"));
        EXPECT_EQ(readPc(pc.fd), "pong");
        phone->close();  // the phone drops the link
        // Nothing is left to read after "pong", so the closed link shows up as the end of the
        // stream.
        EXPECT_EQ(readPc(pc.fd), "");
    }
    EXPECT_EQ(service->connectCount(), 2);
}

TEST(SimRfcomm, FailsAsTheRadioWould) {
    platform::testing::TestPlatform tp;
    auto& sim = tp.host().simWorld().rfcomm();
    auto& rfcomm = tp.platform().rfcomm;
    auto service = sim.addService(kPhone, kService, 5);

    struct Expect {
        const char* name;
        platform::BluetoothAddress device;
        RfcommService target;
        RfcommStatus status;
        int error;
    };
    // An address nobody registered counts as a phone out of reach, while a known phone without a
    // match counts as a missing service. The last case has the right class but channel 7 instead
    // of 5, and the channel wins.
    const Expect cases[] = {
        {"unknown address", 0x665544332211, {kService, 0}, RfcommStatus::HostDown, EHOSTDOWN},
        {"other service class", kPhone, {kOther, 0}, RfcommStatus::NoService, ECONNREFUSED},
        {"other channel", kPhone, {kService, 7}, RfcommStatus::NoService, ECONNREFUSED},
    };
    for (const auto& c : cases) {
        const auto r = rfcomm.connect(c.device, c.target, 5s);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        // No descriptor comes with a failure, so there is nothing to close.
        EXPECT_EQ(r.fd, -1) << c.name;
    }

    // Injected failures come first, as many as asked for; then the service answers again.
    sim.failNextConnects(kPhone, RfcommStatus::TimedOut, 2);
    // Two failures were asked for. The first connect is checked by its error and the second by its
    // status, and the third reaches the service.
    EXPECT_EQ(rfcomm.connect(kPhone, {kService, 0}, 5s).error, ETIMEDOUT);
    EXPECT_EQ(rfcomm.connect(kPhone, {kService, 0}, 5s).status, RfcommStatus::TimedOut);
    const auto ok = rfcomm.connect(kPhone, {kService, 0}, 5s);
    ASSERT_EQ(ok.status, RfcommStatus::Ok);
    PcEnd pc{ok.fd};

    sim.setAdapterPresent(false);
    EXPECT_EQ(rfcomm.connect(kPhone, {kService, 0}, 5s).status, RfcommStatus::NoAdapter);
    // Put back, or the connect below would report the missing adapter and not the removed service.
    sim.setAdapterPresent(true);

    sim.removeService(service);
    // This was the one service at the address, so the answer is that of an unknown phone, not
    // NoService.
    EXPECT_EQ(rfcomm.connect(kPhone, {kService, 0}, 5s).status, RfcommStatus::HostDown);
}

TEST(SimRfcomm, UnclaimedLinksAreCappedAndAHandlerGetsLinksOnTheWorldsThread) {
    platform::testing::TestPlatform tp;
    auto& sim = tp.host().simWorld().rfcomm();
    auto service = sim.addService(kPhone, kService, 5);
    std::vector<PcEnd> ends;
    // Nobody claims these links, so they pile up at the service until its limit is reached. The
    // connect after the loop is one too many and is refused.
    for (std::size_t i = 0; i < platform::sim::SimRfcommService::kMaxPendingLinks; ++i) {
        const auto r = tp.platform().rfcomm.connect(kPhone, {kService, 0}, 5s);
        ASSERT_EQ(r.status, RfcommStatus::Ok);
        ends.push_back(PcEnd{r.fd});
    }
    EXPECT_EQ(tp.platform().rfcomm.connect(kPhone, {kService, 0}, 5s).status, RfcommStatus::Refused);

    // A phone that answers by itself.
    std::atomic<bool> onWorldThread{false};
    const auto testThread = std::this_thread::get_id();
    service->onLink([&](SimRfcommLink link) {
        onWorldThread = std::this_thread::get_id() != testThread;
        link.write("hello from the phone");
    });
    // With the handler set, a connect that was refused a moment ago goes through.
    const auto r = tp.platform().rfcomm.connect(kPhone, {kService, 0}, 5s);
    ASSERT_EQ(r.status, RfcommStatus::Ok);
    PcEnd pc{r.fd};
    // Makes sure the handler has run before its flag is read.
    ASSERT_TRUE(tp.host().simWorld().drain());
    EXPECT_TRUE(onWorldThread.load());
    EXPECT_EQ(readPc(pc.fd), "hello from the phone");
    EXPECT_EQ(readPc(pc.fd), "");  // the handler let the link go: the phone closed it
}

TEST(SimRfcomm, TheRadioGoingOffEndsEveryLinkAndItsServicesUntilItIsBack) {
    platform::testing::TestPlatform tp;
    auto& world = tp.host().simWorld();
    auto& sim = world.rfcomm();
    auto& rfcomm = tp.platform().rfcomm;
    // The adapter is there so that its radio can be switched off and on below.
    world.bluetooth().addAdapter({}, platform::RadioState::On);
    auto service = sim.addService(kPhone, kService, 5);

    // A link the PC opened to the phone ...
    const auto out = rfcomm.connect(kPhone, {kService, 0}, 5s);
    ASSERT_EQ(out.status, RfcommStatus::Ok);
    PcEnd pcOut{out.fd};
    auto phoneOut = service->waitForLink();
    ASSERT_TRUE(phoneOut.has_value());
    // ... and one the phone opened to the PC's own service.
    std::mutex m;
    std::vector<int> accepted;
    CallResult r;
    auto provider = rfcomm.createServiceProvider(kService, r);
    ASSERT_TRUE(provider);
    ASSERT_TRUE(provider->bindListener(
        [&](int fd, platform::BluetoothAddress) {
            // The callback hands the descriptor over to the test, which takes it out under the
            // same lock and closes it through PcEnd.
            std::lock_guard lock(m);
            accepted.push_back(fd);
        },
        0));
    ASSERT_TRUE(provider->startAdvertising(true));
    auto phoneIn = sim.openPcService(kService, kPhone);
    ASSERT_TRUE(phoneIn.has_value());
    // The phone's end may be returned before the PC's callback has run; draining makes sure the
    // descriptor is in the list.
    ASSERT_TRUE(world.drain());
    int pcInFd = -1;
    {
        std::lock_guard lock(m);
        ASSERT_EQ(accepted.size(), 1u);
        pcInFd = accepted.front();
    }
    PcEnd pcIn{pcInFd};
    // Left unread on purpose, to show that switching the radio off does not discard data already
    // sent.
    ASSERT_TRUE(phoneOut->write("sent before"));

    world.bluetooth().setRadioState(platform::RadioState::Off);

    // What was sent before still arrives; then both ends of both links read the end, and writes fail.
    EXPECT_EQ(readPc(pcOut.fd), "sent before");
    for (int pc : {pcOut.fd, pcIn.fd}) {
        EXPECT_EQ(readPc(pc), "");
        // Cleared so that EPIPE can come from this send alone. MSG_NOSIGNAL makes a send to a
        // closed link return an error instead of raising SIGPIPE, which would end the test
        // program.
        errno = 0;
        EXPECT_EQ(::send(pc, "x", 1, MSG_NOSIGNAL), -1);
        EXPECT_EQ(errno, EPIPE);
    }
    for (auto* phone : {&*phoneOut, &*phoneIn}) {
        // The end of the stream is an empty string inside the optional, which is not the same as
        // an optional without a value.
        EXPECT_EQ(phone->read(5s), std::optional<std::string>("")) << "the end of the stream";
        EXPECT_FALSE(phone->write("x"));
    }

    // While it is off nothing new is opened, either way.
    const auto off = rfcomm.connect(kPhone, {kService, 0}, 5s);
    EXPECT_EQ(off.status, RfcommStatus::NoAdapter);
    EXPECT_EQ(off.error, ENODEV);
    EXPECT_FALSE(sim.openPcService(kService, kPhone).has_value());

    // Back on: both ways work again, the PC's service as it was set up.
    world.bluetooth().setRadioState(platform::RadioState::On);
    const auto again = rfcomm.connect(kPhone, {kService, 0}, 5s);
    ASSERT_EQ(again.status, RfcommStatus::Ok);
    PcEnd pcAgain{again.fd};
    auto phoneAgain = service->waitForLink();
    ASSERT_TRUE(phoneAgain.has_value());
    ASSERT_TRUE(phoneAgain->write("after"));
    EXPECT_EQ(readPc(pcAgain.fd), "after");
    // Neither bindListener nor startAdvertising is called again: the provider's listener from
    // before takes this link, which makes it the second entry in the list.
    auto phoneInAgain = sim.openPcService(kService, kPhone);
    ASSERT_TRUE(phoneInAgain.has_value());
    ASSERT_TRUE(world.drain());
    // Taken after the drain, since the callback needs the same mutex to add its entry.
    std::lock_guard lock(m);
    ASSERT_EQ(accepted.size(), 2u);
    PcEnd pcInAgain{accepted.back()};
    EXPECT_TRUE(phoneInAgain->write("in"));
    EXPECT_EQ(readPc(pcInAgain.fd), "in");
}

TEST(SimRfcomm, APhoneThatDoesNotAnswerCostsTheCallersTimeOut) {
    platform::testing::TestPlatform tp;
    auto& sim = tp.host().simWorld().rfcomm();
    auto& rfcomm = tp.platform().rfcomm;
    auto service = sim.addService(kPhone, kService, 5);
    constexpr platform::BluetoothAddress kAbsent = 0x665544332211;

    struct Case {
        const char* name;
        platform::BluetoothAddress device;
        std::chrono::milliseconds pageTime;
        std::chrono::milliseconds timeout;
        RfcommStatus status;
        int error;
        std::chrono::milliseconds atLeast;  // the connect does not answer sooner (less a margin for rounding)
    };
    // The shorter of page time and time-out decides for an absent phone: 200 ms against 5 s ends
    // as HostDown, 10 s against 300 ms as TimedOut. A silent phone is not bounded by the page
    // time: with 0 ms it still uses up the caller's 300 ms. The lower bounds lie 50 ms under the
    // expected waits.
    const Case cases[] = {
        {"silent phone", kPhone, 0ms, 300ms, RfcommStatus::TimedOut, ETIMEDOUT, 250ms},
        {"absent, page shorter than the time-out", kAbsent, 200ms, 5s, RfcommStatus::HostDown, EHOSTDOWN, 150ms},
        {"absent, page longer than the time-out", kAbsent, 10s, 300ms, RfcommStatus::TimedOut, ETIMEDOUT, 250ms},
        {"absent, no page time", kAbsent, 0ms, 5s, RfcommStatus::HostDown, EHOSTDOWN, 0ms},
    };
    // Concerns kPhone alone; kAbsent fails because no service was registered at its address.
    sim.setSilent(kPhone, true);
    for (const auto& c : cases) {
        sim.setPageTime(c.pageTime);
        const auto start = std::chrono::steady_clock::now();
        const auto r = rfcomm.connect(c.device, {kService, 0}, c.timeout);
        EXPECT_GE(std::chrono::steady_clock::now() - start, c.atLeast) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        EXPECT_EQ(r.fd, -1) << c.name;
    }
    // A connect the phone did not answer is not counted at the service.
    EXPECT_EQ(service->connectCount(), 0);

    // A phone that answers again while the PC pages it is reached within the same connect.
    std::thread answer([&] {
        // Gives the connect below time to start while the phone is still silent.
        std::this_thread::sleep_for(100ms);
        sim.setSilent(kPhone, false);
    });
    const auto r = rfcomm.connect(kPhone, {kService, 0}, 60s);
    // Joined ahead of the assertion, because leaving the test with a joinable thread would
    // terminate the program.
    answer.join();
    ASSERT_EQ(r.status, RfcommStatus::Ok);
    PcEnd pc{r.fd};
    EXPECT_EQ(service->connectCount(), 1);
}
