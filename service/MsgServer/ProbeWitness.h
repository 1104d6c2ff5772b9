#pragma once

#include <mutex>
#include <string>
#include <string_view>

// How the supervisor tells its own server's answer from any other program's on the port. Each
// probe carries a fresh random token in the header kHeader; the server's request handler records a
// token it receives here, in this process, before it answers. A probe counts only when its answer
// came back and its token was recorded: a program that took the port can answer anything, echo
// the header back or relay the bytes, but it cannot record a token in this process.
class ProbeWitness {
public:
    static constexpr const char* kHeader = "X-Harbo-Probe";

    // A fresh token for the next probe; tokens of earlier probes no longer count.
    std::string expect();
    // A request carried this probe token (the request handler calls this).
    void received(std::string_view token);
    // Whether this process's server received the token.
    bool wasReceived(const std::string& token) const;

private:
    mutable std::mutex mutex_;
    std::string expected_;
    bool received_ = false;
};
