#include <algorithm>

#include "MtpCommand.h"
#include "OskoMtpUtil.h"
#include "platform/mtp_dataset.h"

IMtpCommand* MtpClassFactory::getMtpCommand() {
    // Made on the first call and never destroyed: callers may still hold it while the process ends.
    static MtpCommand* command = new MtpCommand();
    return command;
}

bool IMtpDeviceInfo::supportsOperation(std::uint16_t opcode) const {
    return std::find(operationsSupported.begin(), operationsSupported.end(), opcode) != operationsSupported.end();
}

IMtpDeviceInfo IMtpDeviceInfo::fromDataset(const std::uint8_t* data, int length) {
    IMtpDeviceInfo info;
    if (!data || length <= 0) return info;
    bool complete = false;
    platform::mtp::DeviceInfo d =
        platform::mtp::decodeDeviceInfo(std::span(data, static_cast<std::size_t>(length)), &complete);
    info.standardVersion = d.standardVersion;
    info.vendorExtensionId = d.vendorExtensionId;
    info.vendorExtensionVersion = d.vendorExtensionVersion;
    info.vendorExtensionDesc = std::move(d.vendorExtensionDesc);
    info.functionalMode = d.functionalMode;
    info.operationsSupported = std::move(d.operationsSupported);
    info.eventsSupported = std::move(d.eventsSupported);
    info.devicePropertiesSupported = std::move(d.devicePropertiesSupported);
    info.captureFormats = std::move(d.captureFormats);
    info.playbackFormats = std::move(d.playbackFormats);
    info.manufacturer = std::move(d.manufacturer);
    info.model = std::move(d.model);
    info.deviceVersion = std::move(d.deviceVersion);
    info.serialNumber = std::move(d.serialNumber);
    info.complete = complete;
    return info;
}
