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
    static_cast<platform::mtp::DeviceInfo&>(info) =
        platform::mtp::decodeDeviceInfo(std::span(data, static_cast<std::size_t>(length)), &info.complete);
    return info;
}
