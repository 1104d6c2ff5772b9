#include "BluetoothConnect/NetworkShare/NetworkShareState.h"

#include "Utils/LogMacros.h"

// Each body below is the call site of the share object named in the header.

bool NetworkShareState::isApOpen() {
    OSKO_LOG(2, "mobile hotspot not available, counted as closed");
    return false;
}

int NetworkShareState::apClientCount() {
    OSKO_LOG(2, "mobile hotspot not available, no client");
    return 0;
}

bool NetworkShareState::stopAp() {
    OSKO_LOG(2, "mobile hotspot not available, nothing to stop");
    return false;
}

std::string NetworkShareState::apBand() {
    OSKO_LOG(2, "mobile hotspot not available, band not recorded");
    return std::string();
}

std::string NetworkShareState::apShareText() { return std::string(); }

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
