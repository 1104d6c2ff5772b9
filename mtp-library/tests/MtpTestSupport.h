#pragma once

// What the MTP library's tests share, on the simulated bus and on the emulated USB bus alike: a
// phone's scripted answers, recognisable data phases, a response's data.

#include <cstdint>
#include <vector>

#include "OskoMtpUtil.h"
#include "platform/mtp_container.h"
#include "platform/sim_portable_devices.h"

namespace mtptest {

constexpr std::uint16_t kOk = platform::mtp::kResponseOk;
constexpr std::uint16_t kGetDeviceInfo = 0x1001;
constexpr std::uint16_t kGetObject = 0x1009;
constexpr std::uint16_t kFastConnect = 0xEA78;

inline std::vector<std::uint8_t> bytesOf(const IMtpResponse& r) {
    if (!r.getData()) return {};
    return {r.getData(), r.getData() + r.getDataLength()};
}

inline platform::sim::SimMtpPhone::Answer answer(std::uint16_t code, std::vector<std::uint32_t> params = {},
                                                 std::vector<std::uint8_t> data = {}) {
    platform::sim::SimMtpPhone::Answer a;
    a.responseCode = code;
    a.params = std::move(params);
    a.data = std::move(data);
    return a;
}

// The bytes 3, 10, 17 ... of a data phase.
inline std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return v;
}

}  // namespace mtptest
