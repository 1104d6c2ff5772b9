#include "UdevProbe.h"

#include <libudev.h>
#include <linux/netlink.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace platform::testing {

bool udevMonitorAvailable() {
    udev* context = udev_new();
    if (!context) return false;
    udev_monitor* monitor = udev_monitor_new_from_netlink(context, "udev");
    const bool ok = monitor && udev_monitor_enable_receiving(monitor) >= 0;
    if (monitor) udev_monitor_unref(monitor);
    udev_unref(context);
    return ok;
}

int ueventSocketsOf(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    // The netlink sockets of the process's network namespace: protocol (Eth) and inode.
    std::ifstream table(proc + "/net/netlink");
    if (!table) return -1;
    std::set<unsigned long> uevent;
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string sk, pidField, groups, rmem, wmem, dump, locks, drops;
        int protocol = -1;
        unsigned long inode = 0;
        if (fields >> sk >> protocol >> pidField >> groups >> rmem >> wmem >> dump >> locks >> drops >> inode &&
            protocol == NETLINK_KOBJECT_UEVENT) {
            uevent.insert(inode);
        }
    }
    std::error_code listed;
    std::filesystem::directory_iterator fds(proc + "/fd", listed);
    if (listed) return -1;
    int count = 0;
    for (const auto& fd : fds) {
        std::error_code gone;  // a descriptor closed meanwhile
        const std::string target = std::filesystem::read_symlink(fd.path(), gone).string();
        if (gone || target.rfind("socket:[", 0) != 0) continue;
        if (uevent.count(std::stoul(target.substr(8)))) ++count;
    }
    return count;
}

}  // namespace platform::testing
