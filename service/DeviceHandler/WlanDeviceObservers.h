#pragma once

#include "DeviceHandler/DeviceObserverList.h"

// The process-wide list of observers of the LAN device store, made empty on first use by whoever
// needs it first. The LAN discovery tells it when a phone is new or its identity changed.
DeviceObserverList& WlanDeviceObservers();
