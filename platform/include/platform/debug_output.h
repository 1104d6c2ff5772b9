#pragma once

#include <string_view>

namespace platform {

// The debugger output channel: every line the main log writer composes goes here, whatever its level.
class IDebugOutput {
public:
    virtual ~IDebugOutput() = default;
    virtual void write(std::string_view line) = 0;
};

// Writes each line to standard error (the console run).
class StderrDebugOutput final : public IDebugOutput {
public:
    void write(std::string_view line) override;
};

}  // namespace platform
