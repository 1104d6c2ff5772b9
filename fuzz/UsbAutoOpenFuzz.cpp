// The PC suite's "config.json" in the user's roaming folder, as the USB watchers read its
// "usbAutoOpenTarnbox" setting: any text, even one far larger than the file's format needs.
#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzPlatform.h"
#include "UsbAutoOpenSetting.h"
#include "Utils/Utils.h"
#include "platform/outside_json.h"
#include "platform/sessions.h"
#include "platform/sim_sessions.h"
#include "platform/sim_world.h"

namespace {

std::filesystem::path configFile(FuzzPlatform& platform) {
    platform.host().simWorld().sessions().configure(platform.stateDir(), "alice");
    std::string roaming;
    FUZZ_CHECK(osko::Utils::SHGetSpecialFolderPathWrapper(roaming, platform::folderid::kAppData, true));
    std::filesystem::create_directories(std::filesystem::path(roaming) / "tarnbox");
    return std::filesystem::path(roaming) / "tarnbox" / "config.json";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzPlatform platform;
    static const std::filesystem::path file = configFile(platform);
    FUZZ_CHECK(writeFuzzFile(file, data, size));
    // A new copy reads the file at its first refresh.
    osko::UsbAutoOpenSetting setting;
    const bool value = setting.refresh();
    // The setting follows the file's boolean, else stays false (its first value).
    const std::string text(reinterpret_cast<const char*>(data), size);
    bool expected = false;
    if (size <= osko::Utils::kUserFileMaxBytes) {
        const auto config = platform::outsidejson::parseOrDiscard(text.substr(0, text.find('\0')));
        if (config.is_object()) {
            const auto it = config.find("usbAutoOpenTarnbox");
            if (it != config.end() && it->is_boolean()) expected = it->get<bool>();
        }
    }
    FUZZ_CHECK(value == expected);
    FUZZ_CHECK(setting.value() == value);
    return 0;
}
