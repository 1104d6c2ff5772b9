#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "BluetoothAdvertisement/BlePublisher.h"
#include "BluetoothAdvertisement/DataBuilderV1.h"
#include "BluetoothRfcommConnect/BluetoothClassicConnectFlow.h"
#include "ConnectStateFlags.h"
#include "Sqlite3/DatabaseContent.h"
#include "Sqlite3/Sqlite3Query.h"
#include "Utils/LogMacros.h"
#include "Worker.h"

#include "BluetoothAdvertisement/BleScanner.h"
#include "platform/Platform.h"
#include "platform/sessions.h"

namespace osko {
namespace {

constexpr int kProtectionEncryptionAllowNullAuthentication = 3;
constexpr std::uint16_t kSdpServiceNameAttribute = 0x0100;

}  // namespace

const platform::Guid Worker::kRfcommServiceId = *platform::Guid::parse("{c3ede024-577b-4dc1-9756-e22dd359cf4c}");
const char* const Worker::kRfcommServiceName = "osko Wendle Service";

void Worker::checkAndStartBlePublisher() {
    if (getFileIsChange()) {
        if (auto account = DatabaseContent::getInstance(); account && !account->updataContent()) {
            // Held busy by the PC suite: the change is read again at the next turn.
            std::lock_guard lock(m_identityMutex);
            m_databaseTime = kDatabaseRetry;
        }
    }
    if (m_isRfcommCreated.load()) {
        // The service stays; only the advertisement starts again (a platform that aborted it, as
        // BlueZ's refusal does, never brings it back by itself). A restart that failed, as it does
        // while bluetoothd is away for a moment, is tried again until one holds: at the next
        // check, then passing over one check, two, four and so on, up to kBleRetryLongestGap.
        if (!m_isSupportBle.load()) return;
        const bool aborted = m_blePublisher->isAborted();
        if (!aborted && !m_blePublisher->lastStartFailed()) {
            m_bleRetryWait = m_bleRetryGap = 0;
            return;
        }
        if (m_bleRetryWait > 0) {
            --m_bleRetryWait;
            return;
        }
        if (aborted) {
            OSKO_LOG(2, "BlePublisher was aborted by the platform, start it again");
        } else {
            OSKO_LOG(2, "BlePublisher could not be started, start it again");
        }
        // Nothing is on the air, and the RFCOMM service is still offered: Bluetooth stays as
        // available as it was, and a connect meanwhile is not answered "cut off".
        startBlePublisherAnew(true);
        m_bleRetryWait = m_bleRetryGap;
        m_bleRetryGap = std::min(std::max(2 * m_bleRetryGap, 1), kBleRetryLongestGap);
        return;
    }
    m_bleRetryWait = m_bleRetryGap = 0;
    OSKO_LOG(2, "BlePublisher is not ready and try BlePublisher ... ");
    if (!m_isSupportBle.load()) {
        OSKO_LOG(2, "[startBlePublisher] PC OS inner version is not support BLE!");
        return;
    }
    startBlePublisherAnew();
    OSKO_LOG(2, "start advertisement V1 now");
    openClassicalBluetooth();
    std::this_thread::sleep_for(m_rfcommRetryPause);
}

void Worker::startBlePublisherAnew(bool offTheAir) {
    if (offTheAir) {
        m_blePublisher->stopOffTheAir();
    } else {
        m_blePublisher->stop();
    }
    DataBuilderV1 builder;
    m_blePublisher->setDataWriter(builder.buildData());
    if (std::string id = builder.getData("deviceId"); !id.empty()) setDeviceId(std::move(id));
    m_blePublisher->start();
}

bool Worker::isSystemProfileAppData() { return Utils::isSystemAccount(); }

bool Worker::getFileIsChange() {
    // The very file the account reload reads: a change anywhere else would never reload it.
    const std::filesystem::path db = Sqlite3Query::configDbPath();
    const auto time = db.empty() ? std::nullopt : Utils::lastWriteTimeOfDay(db);
    if (!time) OSKO_LOG(2, "Config.db open fail");
    const std::string now = time ? *time : std::string(kDatabaseMissing);
    std::lock_guard lock(m_identityMutex);
    if (now == m_databaseTime) return false;
    // A database never seen has nothing to reload; one that went away is a change: the account it
    // held is gone with it.
    if (!time && m_databaseTime.empty()) return false;
    OSKO_LOG(2, "Config.db changed");
    m_isRfcommCreated.exchange(false);
    m_databaseTime = now;
    return true;
}

bool Worker::openClassicalBluetooth() {
    if (!Utils::hasWlanInterface()) {
        OSKO_LOG(2, "Computer is not support wifi !");
        return false;
    }
    if (!m_isSupportBle.load()) {
        OSKO_LOG(2, "[startBlePublisher] PC OS inner version is not support BLE!");
        return false;
    }
    std::vector<std::uint8_t> address;
    if (!Utils::getRfcommAddress(address)) {
        OSKO_LOG(2, "getRfcommAddress error while startBlePublisher!!! ");
        return false;
    }
    auto& rfcomm = platform::current().rfcomm;
    auto fail = [](const platform::CallResult& r) {
        OSKO_LOG(2, "openClassicalBluetooth::hresult_error 0x%08x message %s", r.code, r.message.c_str());
        return false;
    };
    platform::CallResult r;
    auto provider = rfcomm.createServiceProvider(kRfcommServiceId, r);
    if (!provider) return fail(r);
    {
        // The new service replaces an earlier one, which goes with its last reference.
        std::lock_guard lock(m_rfcommMutex);
        m_rfcommProvider = provider;
    }
    if (!(r = provider->bindListener(
              [this](int fd, platform::BluetoothAddress peer) { OnRfcommConnectionReceived(fd, peer); },
              kProtectionEncryptionAllowNullAuthentication))) {
        return fail(r);
    }
    if (!(r = writeSdpServiceName(*provider))) return fail(r);
    if (!(r = provider->startAdvertising(true))) return fail(r);
    OSKO_LOG(2, "is_rfcomm_Created 33");
    m_isRfcommCreated.exchange(true);
    ConnectStateFlags::getInstance().setBluetoothAvailable(true);
    return true;
}

platform::CallResult Worker::writeSdpServiceName(platform::IRfcommServiceProvider& provider) {
    const std::string name = kRfcommServiceName;
    std::vector<std::uint8_t> value{0x25, static_cast<std::uint8_t>(name.size() & 0xFF)};
    value.insert(value.end(), name.begin(), name.end());
    return provider.setSdpAttribute(kSdpServiceNameAttribute, std::move(value));
}

void Worker::OnRfcommConnectionReceived(int socketFd, platform::BluetoothAddress phone) {
    OSKO_LOG(2, "   PC receive classic bluetooth connection ");
    if (Utils::getRfcommAddressText().empty()) {
        // The radio went away: the next go-check creates the service again.
        OSKO_LOG(2, "[OnRfcommConnectionReceived]:get rfcomm address error while");
        m_isRfcommCreated.exchange(false);
        // The loop's one-time scan start runs again once the address is back.
        m_bleScanner->setAutoScanFlag(true);
        signalAcceptEvent();
        // The system keeps its own copy of the socket: the link ends only when it is shut down.
        if (socketFd >= 0) {
            ::shutdown(socketFd, SHUT_RDWR);
            ::close(socketFd);
        }
        return;
    }
    if (socketFd < 0) return;
    ClassicFlowTimings t;
    {
        std::lock_guard lock(m_rfcommMutex);
        t = m_classicFlowTimings;
    }
    auto flow = std::make_shared<BluetoothClassicConnectFlow>(socketFd, phone, &m_isCanConnectDevice,
                                                              &m_connectDeviceType, t.readTimeout);
    flow->setTimings(t);
    // The flow runs on a thread of its own; this platform thread returns at once.
    m_classicFlows.run(std::move(flow));
}

}  // namespace osko
