#include "DeviceHandler/BleDeviceObservers.h"

DeviceObserverList& BleDeviceObservers() {
    static DeviceObserverList list;
    return list;
}
