#pragma once

#include <string>

// The kind of PC client ("kapo", "tarnbox" or empty) that sent the latest command.
// Request threads write and read it concurrently, so every access takes its lock.
class CurrentClientApp {
public:
    static void set(std::string app);
    static std::string get();
};
