#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "OskoMtpUtil.h"
#include "platform/portable_device.h"

// One operation's outcome as the library hands it out: the response code, up to five response
// parameters (four readable) and the data the device sent, owned by the response.
class MtpResponse final : public IMtpResponse {
public:
    // Copies of the first five parameters (when params is not null) and of the data (when
    // dataLength > 0 and data is not null).
    MtpResponse(std::uint16_t code, const std::uint32_t* params = nullptr, int paramCount = 0,
                const std::uint8_t* data = nullptr, int dataLength = 0);
    // Takes the device's data as it came.
    MtpResponse(std::uint16_t code, const std::vector<std::uint32_t>& params, platform::MtpData data);

    std::uint16_t getResponseCode() const override { return responseCode_; }
    std::uint32_t getParam1() const override { return params_[0]; }
    std::uint32_t getParam2() const override { return params_[1]; }
    std::uint32_t getParam3() const override { return params_[2]; }
    std::uint32_t getParam4() const override { return params_[3]; }
    const std::uint8_t* getData() const override { return data_.get(); }
    int getDataLength() const override { return dataLength_; }
    void release() override { delete this; }

private:
    ~MtpResponse() = default;

    std::uint16_t responseCode_ = 0;
    std::array<std::uint32_t, 5> params_{};
    std::unique_ptr<std::uint8_t[]> data_;
    int dataLength_ = 0;
};
