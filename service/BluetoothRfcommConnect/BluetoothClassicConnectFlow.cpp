#include "BluetoothRfcommConnect/BluetoothClassicConnectFlow.h"

#include <exception>

#include "Utils/LogMacros.h"
#include "Utils/SocketStreamUtils/SocketDataReader.h"
#include "Utils/SocketStreamUtils/TvlTag.h"
#include "Utils/Utf8Validator.h"
#include "platform/call_result.h"

BluetoothClassicConnectFlow::BluetoothClassicConnectFlow(int socketFd, platform::BluetoothAddress phone,
                                                         std::atomic<bool>* isCanConnectDevice,
                                                         std::atomic<int>* connectDeviceType,
                                                         std::chrono::milliseconds readTimeout)
    : phone_(phone), isCanConnectDevice_(isCanConnectDevice), connectDeviceType_(connectDeviceType) {
    makeChannel(socketFd, readTimeout);
}

BluetoothClassicConnectFlow::~BluetoothClassicConnectFlow() = default;

void BluetoothClassicConnectFlow::makeChannel(int socketFd, std::chrono::milliseconds readTimeout) {
    m_channel = std::make_unique<osko::ReadWriteChannel>(socketFd, readTimeout);
}

void BluetoothClassicConnectFlow::start() {
    // The classic Bluetooth connection (version exchange, consent, network, hand-off) is not part of
    // this build: the phone's link is closed at once.
    OSKO_LOG(2, "classic bluetooth connection flow is not available, closing the link of %s",
             osko::Utils::formatMacAddress(phone_).c_str());
    DisconnectCommunication();
}

void BluetoothClassicConnectFlow::DisconnectCommunication() {
    OSKO_LOG(2, "close bluetooth!");
    m_channel->close();
}

namespace {

// A load of the frame reader: the bytes that arrived, with a log line when the wait ran out or the
// socket failed (the end of the stream is told by the caller's own line).
std::uint32_t loadFrameBytes(osko::SocketDataReader& reader, std::uint32_t count, const char* what) {
    platform::CallResult error;
    const std::uint32_t delivered = reader.load(count, error);
    if (!error) {
        OSKO_LOG(2, "load of the %s: %u of %u bytes, hresult_error 0x%08x message %s", what, delivered, count,
                 error.code, error.message.c_str());
    }
    return delivered;
}

}  // namespace

bool BluetoothClassicConnectFlow::getTvlMessage(IWriteReadChannel::TVL& tvl) {
    const auto reader = m_channel->getReaderInstance();
    if (!reader) {
        OSKO_LOG(2, "read Tag is fail from stream");
        return false;
    }
    tvl.tagLoadCount = static_cast<std::uint8_t>(loadFrameBytes(*reader, 1, "tag") & 0xFF);
    if (tvl.tagLoadCount == 0) {
        OSKO_LOG(2, "read Tag is fail from stream");
        return false;
    }
    tvl.tag = m_channel->readUint8();

    tvl.lengthLoadCount = loadFrameBytes(*reader, 4, "length");
    if (tvl.lengthLoadCount != 4) {
        OSKO_LOG(2, "read Length is fail from stream");
        return false;
    }
    tvl.length = m_channel->readUint32();

    if (tvl.length == 0) {
        // A notice without value; the record keeps tag and length so the caller can tell them apart.
        if (tvl.tag == TAG_DISCONNECT_BLUETOOTH) {
            OSKO_LOG(2, "phone tell computer disconnect buletooth");
        } else if (tvl.tag == TAG_PHONE_CANCEL) {
            OSKO_LOG(2, "phone cancel connect");
        }
        return false;
    }
    if (tvl.length > kTvlMaxValueLength) {
        // Nothing of the value is loaded: a phone cannot make the PC hold more than the limit.
        OSKO_LOG(2, "read Length %u is more than the %u bytes a value may have", tvl.length, kTvlMaxValueLength);
        return false;
    }

    tvl.valueLoadCount = loadFrameBytes(*reader, tvl.length, "value");
    if (tvl.valueLoadCount != tvl.length) return false;
    tvl.value = m_channel->readString(tvl.length);
    // A value that is not UTF-8 reads as an empty text, which is no frame the flow can use.
    return !tvl.value.empty();
}

bool BluetoothClassicConnectFlow::NotifyRemoteDevice(std::int32_t eTag, std::uint32_t iBodySize, std::string strBody) {
    try {
        osko::Utils::TagLogsOutstreams(eTag, strBody);
        if (iBodySize != strBody.size()) {
            OSKO_LOG(2, "Notify Remote Device failed! as iBodySize %u is not the %zu bytes of strBody", iBodySize,
                     strBody.size());
            return false;
        }
        // Checked before the first byte is buffered, so a refused value leaves no half frame behind.
        const char* badText = nullptr;
        int kind = 0;
        validateUtf8(reinterpret_cast<const std::uint8_t*>(strBody.data()), strBody.size(), badText, kind);
        if (badText) {
            OSKO_LOG(2, "Notify Remote Device failed! as strBody is not UTF-8: %s", badText);
            return false;
        }
        if (!m_channel->writeByte(static_cast<std::uint8_t>(eTag & 0xFF))) {
            OSKO_LOG(2, "Notify Remote Device failed! as write eTag failed");
            return false;
        }
        if (!m_channel->writeUInt32(iBodySize)) {
            OSKO_LOG(2, "Notify Remote Device failed! as write iBodySize failed");
            return false;
        }
        if (!m_channel->WriteString(std::move(strBody))) {
            OSKO_LOG(2, "Notify Remote Device failed! as write strBody failed");
            return false;
        }
        if (!m_channel->flush()) {
            OSKO_LOG(2, "Notify Remote Device failed! as excute writer's flush failed");
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        OSKO_LOG(2, "Notify Remote Device failed! errorCode as: 0x%08x message as: %s", platform::kErrorUnexpected,
                 e.what());
        return false;
    }
}

bool BluetoothClassicConnectFlow::notifyBusy(std::uint8_t code) {
    try {
        if (!m_channel->writeByte(TAG_COMPUTER_REFUSE)) {
            OSKO_LOG(2, "Notify Remote Device pc is busy failed! as write eTag failed");
            return false;
        }
        if (!m_channel->writeUInt32(1)) {
            OSKO_LOG(2, "Notify Remote Device pc is busy failed! as write iBodySize failed");
            return false;
        }
        if (!m_channel->writeByte(code)) {
            OSKO_LOG(2, "Notify Remote Device pc is busy failed! as write strBody failed");
            return false;
        }
        if (!m_channel->flush()) {
            OSKO_LOG(2, "Notify Remote Device pc is busy failed! as excute writer's flush failed");
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        OSKO_LOG(2, "Notify Remote Device pc is busy failed! errorCode as: 0x%08x message as: %s",
                 platform::kErrorUnexpected, e.what());
        return false;
    }
}

bool BluetoothClassicConnectFlow::NotifyRemoteBusy() { return notifyBusy(0x01); }

bool BluetoothClassicConnectFlow::NotifyRemoteDiffDeviceBusy() { return notifyBusy(0x0A); }
