#include "UsbAutoOpenSetting.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "Utils/LogMacros.h"
#include "Utils/Utils.h"
#include "platform/outside_json.h"
#include "platform/sessions.h"

namespace osko {

bool UsbAutoOpenSetting::refresh() {
    std::lock_guard lock(mutex_);
    std::string appData;
    if (!Utils::SHGetSpecialFolderPathWrapper(appData, platform::folderid::kAppData, false)) return usbAutoOpenTarnbox_;
    const std::filesystem::path file = std::filesystem::path(appData) / "tarnbox" / "config.json";
    // Only the date, time and fraction of the last write tell a change: the same time of day on
    // another day, or a second write within the second, is still a change.
    bool changed = true;
    if (const auto time = Utils::lastWriteTime(file)) {
        changed = *time != configWriteTime_;
        configWriteTime_ = *time;
    } else {
        OSKO_LOG(2, "file open fail\n");
    }
    if (!changed) return usbAutoOpenTarnbox_;
    std::string text;
    const auto judged = Utils::suiteFile(appData, std::filesystem::path("tarnbox") / "config.json");
    if (!judged || !Utils::fileRead(*judged, text, Utils::kUserFileMaxBytes)) return usbAutoOpenTarnbox_;
    const nlohmann::json config = platform::outsidejson::parseOrDiscard(text);
    if (config.is_discarded()) {
        OSKO_LOG(2, "json parse_error");
        return usbAutoOpenTarnbox_;
    }
    const auto it = config.is_object() ? config.find("usbAutoOpenTarnbox") : config.end();
    if (it == config.end() || !it->is_boolean()) {
        OSKO_LOG(2, "json::exception: usbAutoOpenTarnbox is missing or not a boolean");
        return usbAutoOpenTarnbox_;
    }
    usbAutoOpenTarnbox_ = it->get<bool>();
    return usbAutoOpenTarnbox_;
}

bool UsbAutoOpenSetting::value() const {
    std::lock_guard lock(mutex_);
    return usbAutoOpenTarnbox_;
}

}  // namespace osko
