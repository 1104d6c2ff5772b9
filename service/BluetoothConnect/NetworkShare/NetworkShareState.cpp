/*
 * Answers questions about the hotspot and the Wi-Fi Direct group, and stops either one, by handing
 * each call to that network's process-wide share object. It keeps no state, so every answer is the
 * share's own at that moment.
 */
#include "BluetoothConnect/NetworkShare/NetworkShareState.h"

#include "BluetoothConnect/NetworkShare/ApShare.h"
#include "BluetoothConnect/NetworkShare/WfdShare.h"
#include "Utils/LogMacros.h"

// Each body below is the call site of the share object named in the header.

bool NetworkShareState::isApOpen() { return ApShare::getInstance()->isApOpen(); }

int NetworkShareState::apClientCount() { return ApShare::getInstance()->getClientCount(); }

bool NetworkShareState::stopAp() { return ApShare::getInstance()->stop(); }

std::string NetworkShareState::apBand() { return ApShare::getInstance()->band(); }

std::string NetworkShareState::apShareText() { return ApShare::getInstance()->hotspotShare(); }

bool NetworkShareState::isWfdStarted() { return WfdShare::getInstance()->isStarted(); }

bool NetworkShareState::wfdHasDevice(const std::string& deviceId) {
    // The record is only there to receive the copy and is then dropped. Presence of the key is the
    // whole answer, so an entry whose address is empty counts too.
    WfdDeviceRecord record;
    return WfdShare::getInstance()->getWfdDevice(deviceId, record);
}

int NetworkShareState::wfdDeviceCount() { return WfdShare::getInstance()->getWfdDeviceCount(); }

bool NetworkShareState::stopWfd() { return WfdShare::getInstance()->stop(); }
