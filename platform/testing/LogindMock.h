#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "DbusTestBus.h"

namespace platform::testing {

// One session as a test scripts it on the logind mock.
struct MockSession {
    std::string id;             // "2", "c1"
    std::string seat = "seat0"; // empty: no seat (ssh)
    std::uint32_t uid = 0;
    std::string user;
    bool active = true;
    std::string type = "x11";   // "x11", "wayland", "tty" ...
    std::string cls = "user";   // "user", "greeter" ...
    std::string display;        // X11 display
    std::string desktop;        // XDG_SESSION_DESKTOP
    std::string state;          // empty: "active" when active, else "online"
    std::string runtimePath;    // the user's runtime folder; empty: the template's (/run/user/<uid>)
};

// Scripts python3-dbusmock's logind template on a test bus as logind itself would act: a user logs
// on (the session appears, then SessionNew), locks, logs off (Active false, State "closing"), the
// session goes (SessionRemoved). Starts the template unless it already runs. As logind does, a
// session's State changes without a signal: systemd's src/login/logind-session-dbus.c declares
// State with no SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE, so org.freedesktop.login1(5) marks it
// EmitsChangedSignal "false", and session_send_changed() never names it.
class LogindMock {
public:
    explicit LogindMock(DbusTestBus& bus);

    // Adds the session (and its seat and user) with its properties set; with announce, logind's
    // SessionNew follows. Returns the session's object path.
    std::string addSession(const MockSession& s, bool announce = true);
    // Changes session properties with PropertiesChanged ("Active", "LockedHint" as bool, the rest as text).
    void setSessionProperty(const std::string& id, const std::string& name, bool value);
    void setSessionProperty(const std::string& id, const std::string& name, const std::string& value);
    // logind's Lock or Unlock request to the session's screen locker.
    void requestLock(const std::string& id, bool lock);
    // The user logs off: Active false (told), State "closing" (untold), then the session goes
    // (SessionRemoved) unless keepClosing.
    void logOff(const std::string& id, bool keepClosing = false);
    // The session's State changes as logind changes it: with no PropertiesChanged.
    void setStateQuietly(const std::string& id, const std::string& state);
    // The user's runtime folder as logind reports it.
    void setRuntimePath(std::uint32_t uid, const std::string& path);

    static std::string sessionPath(const std::string& id) { return "/org/freedesktop/login1/session/" + id; }

private:
    void emit(const std::string& path, const std::string& interface, const std::string& name,
              const std::string& signature, const std::vector<std::string>& texts);

    DbusTestBus& bus_;
};

}  // namespace platform::testing
