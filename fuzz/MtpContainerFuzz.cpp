// A device's bytes on its bulk-in pipe, as the MTP session reads them: the input is cut into
// transfers (each a little-endian UINT16 length, then that many bytes) and answers one operation
// of the session, a read or an operation without data as the first byte says. The container
// readers also take the whole input as one transfer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "ScriptedBulkPipe.h"
#include "platform/mtp_bulk_device.h"
#include "platform/mtp_container.h"
#include "platform/mtp_dataset.h"

using namespace platform::mtp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    (void)readHeader(input);
    (void)readParamContainer(input, ContainerType::Response);
    (void)readParamContainer(input, ContainerType::Command);
    if (size < 1) return 0;

    // Small packets put transfer ends in more places.
    auto script = std::make_shared<platform::testing::PipeScript>((data[0] & 0x80) ? 64 : 512);
    script->queue(encodeParamContainer(ContainerType::Response, kResponseOk, 0, {}));
    std::size_t at = 1;
    while (at + 2 <= size) {
        const std::size_t length = data[at] | (data[at + 1] << 8);
        at += 2;
        const std::size_t take = length < size - at ? length : size - at;
        script->queue(std::vector<std::uint8_t>(data + at, data + at + take));
        at += take;
    }
    BulkPipeDevice device(script->pipe(), platform::MtpTimings{}, false);
    if (!device.openSession()) abort();  // the session's answer is scripted above

    platform::MtpOperation operation;
    operation.code = kOpGetDeviceInfo;
    operation.dataPhase = (data[0] & 1) ? platform::MtpDataPhase::DataToRead : platform::MtpDataPhase::NoDataPhase;
    const platform::MtpOperationResult r = device.execute(operation);
    if (r.dataIn.size > kMaxDataPhase || (r.dataIn.size > 0 && !r.dataIn.bytes)) abort();
    if (r.result && r.responseParams.size() > kMaxParams) abort();
    if (!r.result && r.responseCode != 0) abort();
    if (r.dataIn.bytes) (void)decodeDeviceInfo(std::span(r.dataIn.bytes.get(), r.dataIn.size));
    return 0;
}
