#include "BluetoothRfcommConnect/BluetoothClassicConnectFlow.h"

#include <sys/socket.h>
#include <unistd.h>

#include "Utils/LogMacros.h"

BluetoothClassicConnectFlow::BluetoothClassicConnectFlow(int socketFd, platform::BluetoothAddress phone,
                                                         std::atomic<bool>* isCanConnectDevice,
                                                         std::atomic<int>* connectDeviceType)
    : fd_(socketFd), phone_(phone), isCanConnectDevice_(isCanConnectDevice), connectDeviceType_(connectDeviceType) {}

BluetoothClassicConnectFlow::~BluetoothClassicConnectFlow() {
    if (fd_ >= 0) ::close(fd_);
}

void BluetoothClassicConnectFlow::start() {
    // The classic Bluetooth connection (version exchange, consent, network, hand-off) is not part of
    // this build: the phone's link is closed at once.
    OSKO_LOG(2, "classic bluetooth connection flow is not available, closing the link of %s",
             osko::Utils::formatMacAddress(phone_).c_str());
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        fd_ = -1;
    }
}
