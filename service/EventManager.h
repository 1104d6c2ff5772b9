#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "GeneralEvent.h"

// The process-wide registry of named GeneralEvents: at most one registered event per name.
class EventManager {
public:
    static EventManager& getInstance();

    // A handle on the registered event of that name, or null. The handle keeps the event's shared
    // part alive while the caller uses it, also when the waiter gives up meanwhile.
    std::shared_ptr<GeneralEvent> getEvent(const std::string& name);
    // Registers event under its name and gives it a new named event, or, when the name is
    // registered already, gives it the registered event's handle without registering it.
    void addEvent(GeneralEvent& event);
    // Registers the pair unless the name holds an event already.
    void updateEventMap(const std::string& name, GeneralEvent& event);
    // Ends the registration of the event's name (whichever event of the name holds it) and closes
    // the registered event's handle.
    void removeEvent(GeneralEvent& event);
    // Forgets every registration, as a freshly started process has none (the USB prompt
    // registers its event again on its next use). Built into the test programs only
    // (service/tests/TestHooks.cpp).
    void clearForTest();

private:
    EventManager() = default;
    std::shared_ptr<GeneralEvent::Shared> findLocked(const std::string& name);
    void updateLocked(const std::string& name, const std::shared_ptr<GeneralEvent::Shared>& shared);

    std::mutex mutex_;
    // An entry may exist without an event; such an entry is never created here, but the removal
    // keeps the case apart.
    std::map<std::string, std::shared_ptr<GeneralEvent::Shared>> events_;
};
