#include "DeviceHandler/WlanDeviceObservers.h"

DeviceObserverList& WlanDeviceObservers() {
    static DeviceObserverList list;
    return list;
}
