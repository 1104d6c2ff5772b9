#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/Platform.h"
#include "platform/registry.h"

namespace appdata {

// Points the PC suite's data folder (the registry value the logs and the suite's files follow)
// at folder.
inline void setAppData(const std::string& folder) {
    auto& reg = platform::current().registry;
    const platform::RegKey key{platform::RegHive::LocalMachine, "SOFTWARE\\tarnbox", platform::RegView::Wow64_32};
    ASSERT_EQ(reg.createKey(key), platform::RegStatus::Ok);
    ASSERT_EQ(reg.setValue(key, "AppData", platform::RegType::String, platform::regStringBytes(folder)),
              platform::RegStatus::Ok);
}

// Points the PC suite's install folder, as the connection center's host file is looked for in it
// ("SOFTWARE\WOW6432Node\tarnbox" "InstPath"), at folder.
inline void setInstPath(const std::string& folder) {
    auto& reg = platform::current().registry;
    const platform::RegKey key{platform::RegHive::LocalMachine, "SOFTWARE\\WOW6432Node\\tarnbox"};
    ASSERT_EQ(reg.createKey(key), platform::RegStatus::Ok);
    ASSERT_EQ(reg.setValue(key, "InstPath", platform::RegType::String, platform::regStringBytes(folder)),
              platform::RegStatus::Ok);
}

}  // namespace appdata
