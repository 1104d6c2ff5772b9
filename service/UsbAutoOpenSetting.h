#pragma once

#include <mutex>
#include <string>

namespace osko {

// A USB watcher's cached copy of the PC suite's "usbAutoOpenTarnbox" (the boolean of that name in
// "tarnbox/config.json" under the logged-on user's roaming folder), false at first. The file is
// read again only when its full last-write time changed; a file that cannot be read or parsed, a
// missing key or one that is not a boolean keep the cached value. Each watcher has its own copy;
// refreshes of one copy take turns.
class UsbAutoOpenSetting {
public:
    // Refreshes the copy and returns it.
    bool refresh();
    bool value() const;

private:
    mutable std::mutex mutex_;
    bool usbAutoOpenTarnbox_ = false;
    std::string configWriteTime_;  // the file's last-write time as last seen
};

}  // namespace osko
