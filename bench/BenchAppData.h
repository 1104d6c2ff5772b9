#pragma once

#include <filesystem>

#include "platform/Platform.h"
#include "platform/registry.h"

// The PC suite's data folder of an in-process benchmark: "<state>/appdata", named in the emulated
// registry as the service reads it, so the service's log files go there.
inline std::filesystem::path setBenchAppData(const std::filesystem::path& state) {
    const auto appData = state / "appdata";
    std::filesystem::create_directories(appData);
    const platform::RegKey key{platform::RegHive::LocalMachine, "SOFTWARE\\tarnbox", platform::RegView::Wow64_32};
    platform::current().registry.createKey(key);
    platform::current().registry.setValue(key, "AppData", platform::RegType::String,
                                          platform::regStringBytes(appData.string()));
    return appData;
}
