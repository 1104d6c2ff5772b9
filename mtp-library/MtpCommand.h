#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OskoMtpUtil.h"
#include "platform/portable_device.h"

// The process's command object: the device opened last, and the operations run on it.
class MtpCommand final : public IMtpCommand {
public:
    MtpCommand() = default;

    std::vector<std::string> listDevices() override;
    std::string getDeviceId(int index) override;
    bool openDevice(const char* pnpDeviceId) override;
    bool openDeviceIfClosed(std::string pnpDeviceId) override;
    bool isOpened() override;
    void closeDevice() override;
    IMtpResponse* execute(int opcode, const std::uint32_t* params, int paramCount, const std::uint8_t* data,
                          int dataLength) override;
    void cancelOperation() override;

private:
    // Opens the device into device_; the caller holds mutex_ and device_ is empty.
    bool open(const std::string& pnpDeviceId);
    // Replaces the open device (the caller holds mutex_).
    void setDevice(std::shared_ptr<platform::IPortableDevice> device);
    IMtpResponse* executeOnDevice(int opcode, const std::uint32_t* params, int paramCount, const std::uint8_t* data,
                                  int dataLength);

    std::mutex mutex_;  // one call at a time
    std::shared_ptr<platform::IPortableDevice> device_;
    // The open device for a cancel, which cannot wait for the operation's lock.
    std::mutex cancelMutex_;
    std::shared_ptr<platform::IPortableDevice> cancellable_;
};
