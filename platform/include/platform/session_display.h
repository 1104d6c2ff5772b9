#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace platform {

// The prompt's exit code when it could open no display of its session (it never showed its window):
// the service then logs why and takes the attempt as refused, without waiting for an answer.
inline constexpr std::uint32_t kPromptNoDisplayExit = 4;

// The display variables a program of the user's session needs from its user's own service manager
// (systemd --user): desktops publish WAYLAND_DISPLAY, DISPLAY (Xwayland's, or the X server's) and
// XAUTHORITY (GDM keeps the X cookie in the runtime folder, not in ~/.Xauthority) in its
// Environment property for the user's services. Read by a program running as that user on the
// user's bus (busAddress, "unix:path=<runtime folder>/bus"): the bus lets no other account in, and
// root reads nothing of the user's this way. Only those variables, and only values of their form: a
// socket name or path, a local display (":1", ":1.0"), an absolute path. Empty, with why, when the
// manager cannot be read within timeout.
std::map<std::string, std::string> userManagerDisplayEnvironment(const std::string& busAddress,
                                                                 std::chrono::milliseconds timeout, std::string& why);

// Which of Qt's platform plug-ins reach the session's display with this environment (lookup reads
// a variable, nullptr when unset): "wayland" when the Wayland socket (WAYLAND_DISPLAY, in
// XDG_RUNTIME_DIR unless absolute) takes a connection and Qt's Wayland plug-in is installed in
// qtPlugins, "xcb" when the X display (DISPLAY, local) takes one and Qt's xcb plug-in is there;
// both as Qt's list "wayland;xcb", Wayland first, so Qt falls back to Xwayland. An X server that
// closes the connection unanswered (it resets, or is busy) is tried again a few times within about
// 2 s. nullopt, with why, when none does.
std::optional<std::string> reachableQtPlatforms(const std::function<const char*(const char*)>& lookup,
                                                const std::filesystem::path& qtPlugins, std::string& why);

}  // namespace platform
