#pragma once

#include <memory>
#include <string>

#include "BluetoothAdvertisement/DataWriter.h"

// Builds the payload of the PC's own BLE advertisement.
class IDataBuilder {
public:
    // A new, empty writer.
    virtual std::shared_ptr<DataWriter> createWriter() = 0;
    // A writer holding the payload; null when the payload cannot be built.
    virtual std::shared_ptr<DataWriter> buildData() = 0;
    // A value learnt while building, by key; empty for an unknown key.
    virtual std::string getData(const std::string& key) = 0;

protected:
    ~IDataBuilder() = default;
};
