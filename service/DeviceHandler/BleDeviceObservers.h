#pragma once

#include "DeviceHandler/DeviceObserverList.h"

// The process-wide list of observers of the BLE device registry, made empty on first use.
DeviceObserverList& BleDeviceObservers();
