#pragma once

#include <mutex>

namespace platform {

// Held over every walk through the account or group database (setpwent and getpwent_r, setgrent
// and getgrent_r) and over every look-up that may make one (getgrouplist, where a name service
// keeps no list of an account's groups of its own): the C library keeps one place in each for the
// whole process, so two walks at once would each skip the entries the other read.
std::unique_lock<std::mutex> holdAccountDatabase();

}  // namespace platform
