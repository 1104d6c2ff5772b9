#pragma once

// The PC's side of the BLE road as the service loop leaves it before its first scan, for the
// tests that scan and connect phones: the PC's identity, the scanner feeding the registry, and
// connect timings short enough for a test.

#include <chrono>

#include "BluetoothAdvertisement/BleScanner.h"
#include "BluetoothConnect/BleConnectFlow.h"
#include "DeviceHandler/BleDevicesManager.h"
#include "Worker.h"

namespace bleroad {

inline void preparePc(osko::Worker& worker, std::chrono::seconds reply) {
    worker.setDeviceId("024842000001");
    worker.setDeviceName("DESK****RT4");
    worker.getBleOskoApSsid();
    // As the service loop does before its first start.
    worker.m_bleScanner->setListener(BleDevicesManager::getInstance());
    BleConnectFlow::Timings t;
    t.reply = reply;
    t.gatt.lookupRetryPause = std::chrono::milliseconds(10);
    t.gatt.closePause = std::chrono::milliseconds(0);
    worker.setBleConnectTimings(t);
}

}  // namespace bleroad
