#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "ChildProcess.h"

namespace platform::testing {

// An X server of the test's own (Xvfb, no network) that lets in only clients with its cookie, as a
// display manager's X server does: the cookie lies in an X authority file of the test's folder, not
// in ~/.Xauthority. It takes the first display number free here. Throws std::runtime_error when no
// server comes up; ends it (by its pid) when it goes.
class CookieXServer {
public:
    explicit CookieXServer(const std::filesystem::path& folder);
    ~CookieXServer();
    CookieXServer(const CookieXServer&) = delete;
    CookieXServer& operator=(const CookieXServer&) = delete;

    const std::string& display() const { return display_; }  // ":1"
    const std::filesystem::path& authority() const { return authority_; }
    // Another authority file for the same display, holding a cookie the server does not take.
    std::filesystem::path wrongAuthority() const;

private:
    std::unique_ptr<BackgroundProcess> process_;
    std::string display_;
    std::filesystem::path folder_;
    std::filesystem::path authority_;
};

}  // namespace platform::testing
