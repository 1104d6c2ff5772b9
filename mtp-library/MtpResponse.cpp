/*
 * Fills a response either with copies of a caller's buffers or with the device's data taken over,
 * keeping at most five parameters.
 */
#include "MtpResponse.h"

#include <algorithm>
#include <cstring>

MtpResponse::MtpResponse(std::uint16_t code, const std::uint32_t* params, int paramCount, const std::uint8_t* data,
                         int dataLength)
    : responseCode_(code) {
    // A negative count copies none and a count of 7 copies the first five; slots left over stay
    // zero.
    if (params) std::copy_n(params, std::clamp(paramCount, 0, 5), params_.begin());
    if (data && dataLength > 0) {
        // Left uninitialised because the copy below overwrites all of it.
        data_ = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(dataLength));
        std::memcpy(data_.get(), data, static_cast<std::size_t>(dataLength));
        dataLength_ = dataLength;
    }
}

MtpResponse::MtpResponse(std::uint16_t code, const std::vector<std::uint32_t>& params, platform::MtpData data)
    : responseCode_(code) {
    std::copy_n(params.begin(), std::min<std::size_t>(params.size(), params_.size()), params_.begin());
    // The device layer never takes a data phase above its limit, far below what an int holds.
    if (data.bytes && data.size > 0) {
        data_ = std::move(data.bytes);
        dataLength_ = static_cast<int>(data.size);
    }
}
