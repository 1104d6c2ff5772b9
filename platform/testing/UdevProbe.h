#pragma once

#include <sys/types.h>

namespace platform::testing {

// Whether this machine lets a process listen to udev's device events (a udev context and a
// monitor on its netlink socket can be made and enabled), as the USB backend needs. Tests use it
// to know which outcome the backend must show here.
bool udevMonitorAvailable();

// How many netlink sockets of the kernel's device events (NETLINK_KOBJECT_UEVENT) the process holds
// open; -1 when its descriptors cannot be read.
int ueventSocketsOf(pid_t pid);

}  // namespace platform::testing
