#include "CurrentClientApp.h"

#include <mutex>

namespace {
std::mutex& appMutex() {
    static std::mutex m;
    return m;
}
std::string& appValue() {
    static std::string value;
    return value;
}
}  // namespace

void CurrentClientApp::set(std::string app) {
    std::lock_guard lock(appMutex());
    appValue() = std::move(app);
}

std::string CurrentClientApp::get() {
    std::lock_guard lock(appMutex());
    return appValue();
}
