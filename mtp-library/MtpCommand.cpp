/*
 * Keeps one portable device open between calls and runs raw MTP operations on it through the
 * installed platform's device layer. An open call stores the device; execute turns the caller's
 * opcode, parameters and bytes into one operation, whose outcome comes back as a new response or
 * null. Calls that use or replace the device hold mutex_ throughout, so a close waits for a
 * running operation. A cancel goes round that lock through a second pointer with its own lock.
 */
#include "MtpCommand.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <span>

#include "MtpOperationPhases.h"
#include "MtpResponse.h"
#include "platform/Platform.h"
#include "platform/mtp_container.h"

namespace {

// Who the library is to the portable-device layer.
platform::PortableDeviceClient clientInformation() {
    platform::PortableDeviceClient client;
    client.name = "osko_mtp_util";
    client.majorVersion = 1;
    client.minorVersion = 0;
    client.revision = 2;
    client.securityQualityOfService = 0x20000;  // impersonation
    return client;
}

// The devices present now; nullopt with the failure printed when they cannot be listed.
std::optional<std::vector<std::string>> presentDevices() {
    if (!platform::isInstalled()) {
        std::printf("! Failed to get the device list from the system, hr = 0x%lx\n", 0x8000FFFFul);
        return std::nullopt;
    }
    platform::CallResult result;
    auto ids = platform::current().portableDevices.listDevices(result);
    if (!result) {
        std::printf("! Failed to get the device list from the system, hr = 0x%lx\n",
                    static_cast<unsigned long>(result.code));
        return std::nullopt;
    }
    return ids;
}

}  // namespace

std::vector<std::string> MtpCommand::listDevices() {
    auto ids = presentDevices();
    if (!ids) return {};
    std::printf("\n%d Windows Portable Device(s) found on the system\n\n", static_cast<int>(ids->size()));
    for (std::size_t i = 0; i < ids->size(); ++i) std::printf("[%d]     %s    \n", static_cast<int>(i), (*ids)[i].c_str());
    return *ids;
}

// Lists the devices afresh, so the index counts in the list of this moment, not in one listDevices
// returned earlier. With two devices, 2 and -1 both give an empty id.
std::string MtpCommand::getDeviceId(int index) {
    std::printf("%d", index);
    const auto ids = presentDevices();
    if (!ids || index < 0 || static_cast<std::size_t>(index) >= ids->size()) return {};
    return (*ids)[static_cast<std::size_t>(index)];
}

bool MtpCommand::openDevice(const char* pnpDeviceId) {
    const std::string id = pnpDeviceId ? pnpDeviceId : "";
    std::lock_guard lock(mutex_);
    // The former device goes before the new one is tried, so after a failed call, or one with a
    // null id, nothing is open.
    setDevice(nullptr);
    return pnpDeviceId && open(id);
}

bool MtpCommand::openDeviceIfClosed(std::string pnpDeviceId) {
    std::lock_guard lock(mutex_);
    // Checked under the same lock that open runs under, so two threads cannot both find the slot
    // empty.
    if (device_) return false;
    return open(pnpDeviceId);
}

bool MtpCommand::isOpened() {
    std::lock_guard lock(mutex_);
    return device_ != nullptr;
}

void MtpCommand::closeDevice() {
    std::lock_guard lock(mutex_);
    setDevice(nullptr);
}

void MtpCommand::cancelOperation() {
    std::shared_ptr<platform::IPortableDevice> device;
    {
        std::lock_guard lock(cancelMutex_);
        device = cancellable_;
    }
    // Called outside cancelMutex_; the local copy keeps the device alive even if a close drops it
    // meanwhile.
    if (device) device->cancel();
}

void MtpCommand::setDevice(std::shared_ptr<platform::IPortableDevice> device) {
    device_ = std::move(device);
    // The lock order is mutex_, then cancelMutex_. Until the next line runs, a cancel still
    // reaches the former device, which cancellable_ keeps alive.
    std::lock_guard lock(cancelMutex_);
    cancellable_ = device_;
}

bool MtpCommand::open(const std::string& pnpDeviceId) {
    if (!platform::isInstalled()) return false;
    platform::IPortableDevices& devices = platform::current().portableDevices;
    platform::PortableDeviceClient client = clientInformation();
    platform::CallResult result;
    std::shared_ptr<platform::IPortableDevice> device = devices.open(pnpDeviceId, client, result);
    if (!device && result.code == platform::kErrorAccessDenied) {
        // A device that refuses read-write access may still be read.
        client.desiredAccess = platform::kAccessGenericRead;
        device = devices.open(pnpDeviceId, client, result);
    }
    setDevice(std::move(device));
    return device_ != nullptr;
}

IMtpResponse* MtpCommand::execute(int opcode, const std::uint32_t* params, int paramCount, const std::uint8_t* data,
                                  int dataLength) {
    std::lock_guard lock(mutex_);
    if (!device_) return new MtpResponse(0, params, paramCount, data, dataLength);
    try {
        return executeOnDevice(opcode, params, paramCount, data, dataLength);
    } catch (const std::exception& e) {
        // Caught so that it does not reach the caller, who gets the same response as with no
        // device open: their own parameters and bytes back under code 0.
        std::printf("%s\n", e.what());
        return new MtpResponse(0, params, paramCount, data, dataLength);
    }
}

IMtpResponse* MtpCommand::executeOnDevice(int opcode, const std::uint32_t* params, int paramCount,
                                          const std::uint8_t* data, int dataLength) {
    platform::MtpOperation operation;
    // Cut to 16 bits as mtpOperationPhase does, so 0x11001 is both looked up and sent as 0x1001.
    operation.code = static_cast<std::uint16_t>(opcode & 0xFFFF);
    operation.dataPhase = mtpOperationPhase(opcode);
    if (params) {
        // A non-null pointer with a count of 0 or less sends no parameters at all, unlike a null
        // one.
        operation.params.assign(params, params + (paramCount > 0 ? paramCount : 0));
    } else {
        operation.params = {10, 0, 0, 0, 0};
    }
    if (operation.dataPhase == MtpDataPhase::DataToWrite) {
        // Nothing to send: the operation is not started, so the device is not left waiting for data.
        if (!data || dataLength <= 0) return new MtpResponse(0);
        // A view of the caller's buffer, not a copy, so the buffer must stay valid until the
        // operation ends.
        operation.dataOut = std::span(data, static_cast<std::size_t>(dataLength));
    }

    platform::MtpOperationResult r = device_->execute(operation);
    if (!r.result) {
        // Without a data phase the operation is one exchange: any failure means it did not run.
        if (operation.dataPhase == MtpDataPhase::NoDataPhase) return nullptr;
        switch (r.failedStage) {
            case platform::MtpStage::Command: return nullptr;
            // Bytes received before the failure are left out, so a partial read cannot pass for a
            // whole one.
            case platform::MtpStage::Data: return new MtpResponse(0);
            case platform::MtpStage::Response: return new MtpResponse(0, {}, std::move(r.dataIn));
        }
    }
    // A read the device answered OK without any data has nothing to hand on.
    if (operation.dataPhase == MtpDataPhase::DataToRead && r.dataIn.size == 0 &&
        r.responseCode == platform::mtp::kResponseOk) {
        // A refusal without data, such as 0x2009, does not end here but reaches the caller as its
        // code.
        return nullptr;
    }
    return new MtpResponse(r.responseCode, r.responseParams, std::move(r.dataIn));
}
