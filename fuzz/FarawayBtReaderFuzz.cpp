// A remembered phone's bytes on the Bluetooth pre-connect channel (see FarawayReaderFuzz.h).
#include "DeviceHandler/BtFarawayDevice.h"
#include "DeviceHandler/WlanFarawayDevice.h"
#include "FarawayReaderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return farawayfuzz::run<BtFarawayDevice>(data, size, true);
}
