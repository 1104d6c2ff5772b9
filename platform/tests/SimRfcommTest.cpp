#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "TestPlatform.h"
#include "platform/sim_world.h"

using namespace std::chrono_literals;
using platform::RfcommService;
using platform::RfcommStatus;
using platform::sim::SimRfcommLink;

namespace {

constexpr platform::BluetoothAddress kPhone = 0x001122334455;
constexpr platform::Guid kService = *platform::Guid::parse("{8FA9C715-BD1F-596C-A1B0-13162B15C892}");
constexpr platform::Guid kOther = *platform::Guid::parse("{00001101-0000-1000-8000-00805F9B34FB}");

// The PC's end of a stream, closed when the test is done with it.
struct PcEnd {
    int fd;
    ~PcEnd() {
        if (fd >= 0) ::close(fd);
    }
};

std::string readPc(int fd) {
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

TEST(SimRfcomm, IsThePlatformsRfcommAndConnectsToARegisteredService) {
    platform::testing::TestPlatform tp;
    auto& sim = tp.host().simWorld().rfcomm();
    EXPECT_EQ(&tp.platform().rfcomm, &sim);
    auto service = sim.addService(kPhone, kService, 5);

    // By service class and by channel.
    for (const RfcommService& target : {RfcommService{kService, 0}, RfcommService{kOther, 5}}) {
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
    const Expect cases[] = {
        {"unknown address", 0x665544332211, {kService, 0}, RfcommStatus::HostDown, EHOSTDOWN},
        {"other service class", kPhone, {kOther, 0}, RfcommStatus::NoService, ECONNREFUSED},
        {"other channel", kPhone, {kService, 7}, RfcommStatus::NoService, ECONNREFUSED},
    };
    for (const auto& c : cases) {
        const auto r = rfcomm.connect(c.device, c.target, 5s);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        EXPECT_EQ(r.fd, -1) << c.name;
    }

    // Injected failures come first, as many as asked for; then the service answers again.
    sim.failNextConnects(kPhone, RfcommStatus::TimedOut, 2);
    EXPECT_EQ(rfcomm.connect(kPhone, {kService, 0}, 5s).error, ETIMEDOUT);
    EXPECT_EQ(rfcomm.connect(kPhone, {kService, 0}, 5s).status, RfcommStatus::TimedOut);
    const auto ok = rfcomm.connect(kPhone, {kService, 0}, 5s);
    ASSERT_EQ(ok.status, RfcommStatus::Ok);
    PcEnd pc{ok.fd};

    sim.setAdapterPresent(false);
    EXPECT_EQ(rfcomm.connect(kPhone, {kService, 0}, 5s).status, RfcommStatus::NoAdapter);
    sim.setAdapterPresent(true);

    sim.removeService(service);
    EXPECT_EQ(rfcomm.connect(kPhone, {kService, 0}, 5s).status, RfcommStatus::HostDown);
}

TEST(SimRfcomm, UnclaimedLinksAreCappedAndAHandlerGetsLinksOnTheWorldsThread) {
    platform::testing::TestPlatform tp;
    auto& sim = tp.host().simWorld().rfcomm();
    auto service = sim.addService(kPhone, kService, 5);
    std::vector<PcEnd> ends;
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
    const auto r = tp.platform().rfcomm.connect(kPhone, {kService, 0}, 5s);
    ASSERT_EQ(r.status, RfcommStatus::Ok);
    PcEnd pc{r.fd};
    ASSERT_TRUE(tp.host().simWorld().drain());
    EXPECT_TRUE(onWorldThread.load());
    EXPECT_EQ(readPc(pc.fd), "hello from the phone");
    EXPECT_EQ(readPc(pc.fd), "");  // the handler let the link go: the phone closed it
}
