// RFCOMM streams over BlueZ's profiles: the PC's own service and the PC dialling a phone's service.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include "BluezFixture.h"

namespace bluez_test {
namespace {

using platform::RfcommStatus;

constexpr const char* kPcService = "c3ede024-577b-4dc1-9756-e22dd359cf4c";
constexpr const char* kPhoneService = "5a7e0100-1b2c-4d5e-8f90-a1b2c3d4e5f6";

std::string readSome(int fd) {
    char buffer[256];
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

class BluezRfcomm : public BluezFixture {
protected:
    void SetUp() override {
        BluezFixture::SetUp();
        if (IsSkipped()) return;
        startMock();
        adapter_ = addAdapter();
        phonePath_ = mock_->advertise("hci0", "A1:00:00:00:00:01", kCompany, {0x04});
        startBackend();
        ASSERT_TRUE(seesAdapter());
    }
    std::optional<BluezMock::Profile> profileOf(const std::string& uuid) {
        for (auto& p : mock_->profiles()) {
            if (p.uuid == uuid) return p;
        }
        return std::nullopt;
    }

    std::string adapter_;
    std::string phonePath_;
};

TEST_F(BluezRfcomm, ThePcServiceHandsEachIncomingPhoneItsStream) {
    platform::CallResult r;
    auto provider = backend_->rfcomm().createServiceProvider(*platform::Guid::parse(kPcService), r);
    ASSERT_TRUE(provider) << r.message;
    Inbox<std::pair<int, platform::BluetoothAddress>> links;
    ASSERT_TRUE(provider->bindListener([&](int fd, platform::BluetoothAddress peer) { links.put({fd, peer}); }, 3));
    const std::string name = "osko Wendle Service";
    std::vector<std::uint8_t> attribute{0x25, static_cast<std::uint8_t>(name.size())};
    attribute.insert(attribute.end(), name.begin(), name.end());
    ASSERT_TRUE(provider->setSdpAttribute(0x0100, attribute));
    ASSERT_TRUE(provider->startAdvertising(true));

    // BlueZ holds the PC's profile: its name, the server role, its channel, an encrypted link.
    const auto profile = profileOf(kPcService);
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->owner, bus_->uniqueName());
    EXPECT_EQ(profile->options.at("Name").get<std::string>(), name);
    EXPECT_EQ(profile->options.at("Role").get<std::string>(), "server");
    EXPECT_EQ(profile->options.at("Channel").get<std::uint16_t>(), platform::bluez::BluezRfcomm::kServerChannel);
    EXPECT_TRUE(profile->options.at("RequireAuthentication").get<bool>());
    EXPECT_FALSE(profile->options.at("RequireAuthorization").get<bool>());
    ASSERT_TRUE(waitUntil([&] {
        return mockObject(adapter_)->getProperty("Discoverable").onInterface("org.bluez.Adapter1").get<bool>();
    }));

    // A caller other than BlueZ cannot hand the service a connection.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_THROW(ownObject(profile->path)
                     ->callMethod("NewConnection")
                     .onInterface("org.bluez.Profile1")
                     .withArguments(sdbus::ObjectPath(phonePath_), sdbus::UnixFd(pair[0]),
                                    std::map<std::string, sdbus::Variant>{}),
                 sdbus::Error);
    ::close(pair[0]);
    ::close(pair[1]);
    EXPECT_TRUE(links.now().empty());
    // A descriptor that is no stream socket (a pipe, a datagram socket) is no link: refused, and
    // the listener never holds it.
    for (const char* kind : {"pipe", "datagram"}) {
        EXPECT_EQ(mock_->incomingOther(phonePath_, kPcService, kind), "org.bluez.Error.Rejected") << kind;
    }
    EXPECT_TRUE(links.now().empty());

    // A phone opens it: BlueZ hands the profile one end of the link.
    const int phone = mock_->incomingPhone(phonePath_, kPcService);
    ASSERT_GE(phone, 0);
    const auto got = links.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    const int fd = got[0].first;
    EXPECT_EQ(got[0].second, 0xA10000000001u);
    EXPECT_FALSE(::fcntl(fd, F_GETFL) & O_NONBLOCK) << "a blocking stream";
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(::send(phone, "\x01\x00\x00\x00\x02{}", 7, MSG_NOSIGNAL), 7);
    EXPECT_EQ(readSome(fd), std::string("\x01\x00\x00\x00\x02{}", 7));
    ASSERT_EQ(::send(fd, "pc", 2, MSG_NOSIGNAL), 2);
    EXPECT_EQ(readSome(phone), "pc");
    // BlueZ asks to let the phone go: answered, the stream stays with its owner.
    mock_->requestDisconnection(phonePath_, kPcService);
    ASSERT_EQ(::send(fd, "on", 2, MSG_NOSIGNAL), 2);
    EXPECT_EQ(readSome(phone), "on");
    ::shutdown(fd, SHUT_RDWR);
    EXPECT_EQ(readSome(phone), "") << "the PC's close reaches the phone";
    ::close(fd);
    ::close(phone);

    // Dropping the provider takes the profile away.
    provider.reset();
    ASSERT_TRUE(waitUntil([&] { return !profileOf(kPcService); }));
}

TEST_F(BluezRfcomm, TheProfilesOfLivingProvidersComeBackWithBlueZ) {
    platform::CallResult r;
    auto provider = backend_->rfcomm().createServiceProvider(*platform::Guid::parse(kPcService), r);
    ASSERT_TRUE(provider);
    ASSERT_TRUE(provider->bindListener([](int fd, platform::BluetoothAddress) { ::close(fd); }, 0));
    ASSERT_TRUE(provider->startAdvertising(false));
    ASSERT_TRUE(profileOf(kPcService));

    // bluetoothd restarts: the adapter goes with it and comes back, and so does the profile.
    testBus_->stopMock("org.bluez");
    ASSERT_TRUE(waitUntil([&] { return !backend_->core().adapter().present(); }));
    startMock();
    addAdapter();
    ASSERT_TRUE(seesAdapter());
    // (The new mock may take the registration before its own keeping of profiles is set up: its
    // call log tells.)
    ASSERT_TRUE(waitUntil([&] { return mock_->calls("/org/bluez", "RegisterProfile") == 1; }));
    const auto args = mock_->callArguments("/org/bluez", "RegisterProfile").at(0);
    EXPECT_EQ(args.at(1).get<std::string>(), kPcService);
    using Options = std::map<std::string, sdbus::Variant>;
    EXPECT_EQ(args.at(2).get<Options>().at("Role").get<std::string>(), "server");
}

TEST_F(BluezRfcomm, ThePcDialsAPhoneServiceThroughAClientProfile) {
    const platform::RfcommService service{*platform::Guid::parse(kPhoneService), 0};
    const auto result = backend_->rfcomm().connect(0xA10000000001, service, 5s);
    ASSERT_EQ(result.status, RfcommStatus::Ok) << platform::toString(result.status) << " " << result.error;
    ASSERT_GE(result.fd, 0);
    const auto profile = profileOf(kPhoneService);
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->options.at("Role").get<std::string>(), "client");
    EXPECT_EQ(mock_->calls(phonePath_, "ConnectProfile"), 1);
    mock_->phoneWrites(phonePath_, "hello");
    EXPECT_EQ(readSome(result.fd), "hello");
    ASSERT_EQ(::send(result.fd, "ping", 4, MSG_NOSIGNAL), 4);
    EXPECT_EQ(mock_->phoneReads(phonePath_), "ping");
    ::close(result.fd);

    // A second connect reuses the registered client profile.
    const auto again = backend_->rfcomm().connect(0xA10000000001, service, 5s);
    ASSERT_EQ(again.status, RfcommStatus::Ok);
    ::close(again.fd);
    EXPECT_EQ(mock_->profiles().size(), 1u);
}

// A connect waits for the socket BlueZ hands over once it answered; BlueZ leaving the bus (or the
// service's stop) ends that wait at once, not at the caller's time-out.
TEST_F(BluezRfcomm, AConnectWaitingForBlueZsSocketEndsWhenBlueZLeavesOrTheStopBegins) {
    const platform::RfcommService service{*platform::Guid::parse(kPhoneService), 0};
    struct Case {
        const char* what;
        bool stop;
    };
    for (const Case c : {Case{"BlueZ leaves", false}, Case{"the stop begins", true}}) {
        SCOPED_TRACE(c.what);
        if (!mock_) {
            startMock();
            addAdapter();
            phonePath_ = mock_->advertise("hci0", "A1:00:00:00:00:01", kCompany, {0x04});
            ASSERT_TRUE(seesAdapter());
        }
        // The phone's link comes up, but its socket never reaches the PC.
        mockObject(phonePath_)
            ->callMethod("AddMethod")
            .onInterface(DbusTestBus::kMockInterface)
            .withArguments(std::string("org.bluez.Device1"), std::string("ConnectProfile"), std::string("s"),
                           std::string(""), std::string(""));
        auto connecting = std::async(std::launch::async, [&] { return backend_->rfcomm().connect(0xA10000000001, service, 30s); });
        ASSERT_TRUE(waitUntil([&] { return mock_->calls(phonePath_, "ConnectProfile") >= 1; }));
        const auto at = std::chrono::steady_clock::now();
        if (c.stop) {
            bus_->beginStop();
        } else {
            testBus_->stopMock("org.bluez");
            mock_.reset();
        }
        // Well within the connect's own 30 s (the mock's end included, which a busy machine slows).
        ASSERT_EQ(connecting.wait_for(15s), std::future_status::ready) << "the connect waited on";
        const auto result = connecting.get();
        EXPECT_NE(result.status, RfcommStatus::Ok);
        EXPECT_LT(std::chrono::steady_clock::now() - at, 15s);
    }
}

// A phone BlueZ has no record of is paged through Adapter1.ConnectDevice, which bluetoothd offers
// only with its experimental interfaces and which takes no AddressType "BR/EDR" (the key absent is
// BR/EDR); while BlueZ then looks the phone's services up, ConnectProfile answers InProgress.
TEST_F(BluezRfcomm, APhoneBlueZDoesNotKnowIsPagedWhereBlueZCan) {
    const platform::RfcommService service{*platform::Guid::parse(kPhoneService), 0};
    // Debian's bluetoothd (no experimental interfaces): HostDown, and said once.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(backend_->rfcomm().connect(0xA10000000002, service, 5s).status, RfcommStatus::HostDown);
    }
    const auto lines = log_.now();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("cannot page a phone it has no record of") != std::string::npos; }),
              1);

    mock_->offerConnectDevice(adapter_);
    const auto result = backend_->rfcomm().connect(0xA10000000002, service, 10s);
    ASSERT_EQ(result.status, RfcommStatus::Ok) << platform::toString(result.status) << " " << result.error;
    const auto args = mock_->callArguments(adapter_, "ConnectDevice");
    ASSERT_EQ(args.size(), 1u);
    const auto props = args[0].at(0).get<std::map<std::string, sdbus::Variant>>();
    EXPECT_EQ(props.at("Address").get<std::string>(), "A1:00:00:00:00:02");
    EXPECT_EQ(props.count("AddressType"), 0u) << "BlueZ refuses \"BR/EDR\"";
    const std::string phone = adapter_ + "/dev_A1_00_00_00_00_02";
    EXPECT_EQ(mock_->calls(phone, "ConnectProfile"), 2) << "asked again once BlueZ was no longer busy";
    ::shutdown(result.fd, SHUT_RDWR);
    ::close(result.fd);
}

// BlueZ ends discoverability by itself (DiscoverableTimeout) and a radio switched off and on is not
// discoverable: the PC's service that asked for a discoverable radio has it discoverable again.
TEST_F(BluezRfcomm, TheServiceStaysDiscoverableWhileItIsOffered) {
    platform::CallResult r;
    auto provider = backend_->rfcomm().createServiceProvider(*platform::Guid::parse(kPcService), r);
    ASSERT_TRUE(provider);
    ASSERT_TRUE(provider->bindListener([](int fd, platform::BluetoothAddress) { ::close(fd); }, 0));
    ASSERT_TRUE(provider->startAdvertising(true));
    auto discoverable = [&] {
        return mockObject(adapter_)->getProperty("Discoverable").onInterface("org.bluez.Adapter1").get<bool>();
    };
    ASSERT_TRUE(waitUntil(discoverable));
    mock_->discoverableTimesOut(adapter_);
    ASSERT_TRUE(waitUntil(discoverable)) << "left undiscoverable after BlueZ's time-out";
    mock_->setPowered(adapter_, false);
    mock_->update(adapter_, "org.bluez.Adapter1", {{"Discoverable", sdbus::Variant(false)}});
    mock_->setPowered(adapter_, true);
    ASSERT_TRUE(waitUntil(discoverable)) << "left undiscoverable after the radio came back";

    // Dropped: BlueZ's time-out ends it, and it stays so.
    provider.reset();
    mock_->discoverableTimesOut(adapter_);
    ASSERT_TRUE(settled());
    EXPECT_FALSE(discoverable());
}

// BlueZ (5.60 and later) refuses a profile UUID any process registered already: the PC's service
// reports it (the desktop system's "already exists"), and a connect through it fails.
TEST_F(BluezRfcomm, AServiceUuidAnotherProcessRegisteredIsRefused) {
    mockObject("/org/bluez")->callMethod("AddMethod").onInterface(DbusTestBus::kMockInterface).withArguments(
        std::string("org.bluez.Mock"), std::string("Occupy"), std::string("s"), std::string(""),
        std::string("self.profiles = getattr(self, 'profiles', {})\n"
                    "self.profiles[str(args[0]).lower()] = (':other', '/other', str(args[0]).lower(), {})\n"));
    for (const char* uuid : {kPcService, kPhoneService}) {
        mockObject("/org/bluez")->callMethod("Occupy").onInterface("org.bluez.Mock").withArguments(std::string(uuid));
    }
    platform::CallResult r;
    auto provider = backend_->rfcomm().createServiceProvider(*platform::Guid::parse(kPcService), r);
    ASSERT_TRUE(provider);
    ASSERT_TRUE(provider->bindListener([](int fd, platform::BluetoothAddress) { ::close(fd); }, 0));
    EXPECT_EQ(provider->startAdvertising(false).code, 0x800700B7u);
    const auto connect = backend_->rfcomm().connect(0xA10000000001, {*platform::Guid::parse(kPhoneService), 0}, 5s);
    EXPECT_EQ(connect.status, RfcommStatus::Failed);
    EXPECT_EQ(connect.error, EADDRINUSE);
}

TEST_F(BluezRfcomm, RefusalsBecomeTheConnectStatusCallersExpect) {
    const platform::RfcommService service{*platform::Guid::parse(kPhoneService), 0};
    const struct {
        const char* name;
        const char* message;
        RfcommStatus expected;
    } cases[] = {
        {"org.bluez.Error.Failed", "Host is down", RfcommStatus::HostDown},
        {"org.bluez.Error.Failed", "br-connection-page-timeout", RfcommStatus::HostDown},
        {"org.bluez.Error.NotAvailable", "Operation currently not available", RfcommStatus::NoService},
        // BlueZ 5.66 (src/error.h) and 5.84 and later (src/error.c) for a service the phone lacks.
        {"org.bluez.Error.NotAvailable", "br-connection-profile-unavailable", RfcommStatus::NoService},
        {"org.bluez.Error.ProfileUnavailable", "Exhausted the list of BR/EDR profiles to connect to", RfcommStatus::NoService},
        {"org.bluez.Error.Failed", "Connection refused", RfcommStatus::Refused},
        {"org.bluez.Error.Failed", "Connection timed out", RfcommStatus::TimedOut},
        {"org.bluez.Error.Failed", "Input/output error", RfcommStatus::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        mock_->failConnectProfile(phonePath_, c.name, c.message);
        const auto r = backend_->rfcomm().connect(0xA10000000001, service, 5s);
        EXPECT_EQ(r.status, c.expected) << platform::toString(r.status);
        EXPECT_EQ(r.fd, -1);
        EXPECT_NE(r.error, 0);
    }
    mock_->failConnectProfile(phonePath_, "", "");

    // BlueZ's profiles do not dial a channel number.
    const auto channel = backend_->rfcomm().connect(0xA10000000001, {service.serviceClass, 5}, 5s);
    EXPECT_EQ(channel.status, RfcommStatus::Failed);
    EXPECT_EQ(channel.error, EOPNOTSUPP);
    // With the radio off nothing is paged.
    mock_->setPowered(adapter_, false);
    ASSERT_TRUE(seesAdapter(false));
    EXPECT_EQ(backend_->rfcomm().connect(0xA10000000001, service, 5s).status, RfcommStatus::NoAdapter);
}

}  // namespace
}  // namespace bluez_test
