#pragma once

#include <string>

namespace osko {

// The service's one test whether a program runs.
class ApplicationRuningMonitor {
public:
    // True, with the id of the first matching process, when a running process's executable file
    // name equals exeName exactly (byte for byte, letter case included). False when none does or
    // the process list cannot be read (logged). Keeps its state on the stack: callable from any
    // thread at the same time.
    static bool isAppRunning(std::string exeName, int& processId);
};

}  // namespace osko
