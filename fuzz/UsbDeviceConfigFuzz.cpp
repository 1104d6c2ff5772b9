// The user's "usbDeviceConfig.json" (the day each USB phone last had its toast): read with its
// bound and updated for one phone, as a phone's arrival does.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzPlatform.h"
#include "UsbAllowedWindow.h"
#include "Utils/Utils.h"
#include "platform/outside_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzPlatform platform;
    static const std::filesystem::path folder = [] {
        const std::filesystem::path roaming = platform.stateDir() / "roaming";
        std::filesystem::create_directories(roaming / "tarnbox");
        return roaming;
    }();
    FUZZ_CHECK(writeFuzzFile(folder / "tarnbox" / "usbDeviceConfig.json", data, size));
    std::string text;
    int error = 0;
    const bool read = osko::Utils::fileReadBelow(folder, std::filesystem::path("tarnbox") / "usbDeviceConfig.json",
                                                 osko::Utils::kUserFileMaxBytes, text, &error);
    FUZZ_CHECK(read == (size <= osko::Utils::kUserFileMaxBytes));
    if (!read) return 0;

    constexpr const char* kPhone =
        "\\\\?\\USB#VID_1234&PID_5678&MI_00#1&1-2&0&0000#{6ac27878-a6fa-4155-ba85-f98f491d4f33}";
    const std::optional<std::string> updated = updatedUsbDeviceRecords(text, kPhone, "2026-05-06");
    if (!updated) return 0;  // the phone had its toast that day
    // The new file is a list that holds the phone's record of the day: the same day gives no
    // second toast.
    const auto records = platform::outsidejson::parseOrDiscard<nlohmann::ordered_json>(*updated);
    FUZZ_CHECK(records.is_array() && !records.empty());
    FUZZ_CHECK(!updatedUsbDeviceRecords(*updated, kPhone, "2026-05-06"));
    FUZZ_CHECK(updatedUsbDeviceRecords(*updated, kPhone, "2026-05-07"));
    return 0;
}
