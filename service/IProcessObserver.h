#pragma once

#include <string>

// A companion program the service starts for a PC client and watches until it ends.
class IProcessObserver {
public:
    virtual ~IProcessObserver() = default;
    // The program has ended (by itself or stopped).
    virtual void notify(const std::string& text) = 0;
    // 1 started, -1 failed.
    virtual int start(const std::string& commandLine) = 0;
    // 1 when what was started is ended (or nothing was started).
    virtual int stop() = 0;
    virtual bool isRunning() = 0;
};
