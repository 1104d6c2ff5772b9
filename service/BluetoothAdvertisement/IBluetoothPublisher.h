#pragma once

#include <memory>

#include "BluetoothAdvertisement/DataWriter.h"

// The PC's BLE advertisement: the payload it carries, and its start and stop.
class IBluetoothPublisher {
public:
    virtual void setDataWriter(std::shared_ptr<DataWriter> writer) = 0;
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual bool getStatusFlag() = 0;
    virtual void setStatusFlag(bool flag) = 0;

protected:
    ~IBluetoothPublisher() = default;
};
