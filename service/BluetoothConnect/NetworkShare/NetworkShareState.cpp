#include "BluetoothConnect/NetworkShare/NetworkShareState.h"

#include "BluetoothConnect/NetworkShare/ApShare.h"
#include "Utils/LogMacros.h"

// Each body below is the call site of the share object named in the header.

bool NetworkShareState::isApOpen() { return ApShare::getInstance()->isApOpen(); }

int NetworkShareState::apClientCount() { return ApShare::getInstance()->getClientCount(); }

bool NetworkShareState::stopAp() { return ApShare::getInstance()->stop(); }

std::string NetworkShareState::apBand() { return ApShare::getInstance()->band(); }

std::string NetworkShareState::apShareText() { return ApShare::getInstance()->hotspotShare(); }

bool NetworkShareState::isWfdStarted() {
    OSKO_LOG(2, "wifi direct not available, counted as not started");
    return false;
}

bool NetworkShareState::wfdHasDevice(const std::string& /*deviceId*/) { return false; }

int NetworkShareState::wfdDeviceCount() { return 0; }

bool NetworkShareState::stopWfd() {
    OSKO_LOG(2, "wifi direct haven't opened");
    return false;
}
