// A phone's DeviceInfo dataset through the MTP library's reader (IMtpDeviceInfo::fromDataset), and
// what it read written back and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "OskoMtpUtil.h"
#include "platform/mtp_dataset.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const IMtpDeviceInfo info = IMtpDeviceInfo::fromDataset(data, static_cast<int>(size));
    (void)info.supportsOperation(0xEA78);

    // Every text read fits an MTP String again, so what was read survives a second round.
    bool complete = false;
    const platform::mtp::DeviceInfo first = platform::mtp::decodeDeviceInfo(std::span(data, size), &complete);
    const auto again = platform::mtp::encodeDeviceInfo(first);
    bool againComplete = false;
    if (platform::mtp::decodeDeviceInfo(again, &againComplete) != first || !againComplete) abort();
    if (info.complete != complete || static_cast<const platform::mtp::DeviceInfo&>(info) != first) abort();
    return 0;
}
