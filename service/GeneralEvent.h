#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace platform {
class INamedEvent;
}

// Result of GeneralEvent::wait.
enum EventWaitResult : int {
    EVENT_WAIT_OTHER = 0,
    EVENT_WAIT_SIGNALED = 1,
    EVENT_WAIT_FAILED = 2,
    EVENT_WAIT_TIMEOUT = 3,
};

// A named rendezvous between threads with a text answer. The waiter constructs the event under a
// well-known name and waits with a time-out; another thread finds it through EventManager, stores
// the answer and signals it.
//
// Events of one name share one auto-reset event: the first constructs it, later ones open the
// same. The registration and the text live in a shared part that EventManager's map and every
// answerer hold as well, so an answerer that signals while the waiter gives up and goes never
// touches freed memory; its answer then reaches nobody.
class GeneralEvent {
public:
    explicit GeneralEvent(const std::string& name);
    ~GeneralEvent();
    GeneralEvent(const GeneralEvent&) = delete;
    GeneralEvent& operator=(const GeneralEvent&) = delete;

    // Creates the named auto-reset event, initially signalled (the constructor then resets it).
    void createEvent();
    std::string getEventName() const;
    void setStrData(const std::string& data);
    std::string getStrData() const;
    void setEnable();
    void resetEnable();
    // Waits up to the given milliseconds for a signal.
    EventWaitResult wait(std::uint32_t milliseconds);

    // Events whose destruction leaves their registration in place.
    static bool isSpecialEvent(const std::string& name);

    // The part shared with EventManager and answerers.
    struct Shared;

private:
    friend class EventManager;
    // A further handle on a registered event, as EventManager::getEvent hands out; it neither
    // registers nor unregisters anything.
    explicit GeneralEvent(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared_;
    bool owner_;
};

// The handle slot of one event. Events that share a handle share the slot, so closing it through
// one of them closes it for all, and their later waits fail.
struct EventHandleSlot {
    std::mutex mutex;
    std::shared_ptr<platform::INamedEvent> handle;
};

struct GeneralEvent::Shared {
    explicit Shared(std::string n) : name(std::move(n)), slot(std::make_shared<EventHandleSlot>()) {}
    const std::string name;
    std::shared_ptr<EventHandleSlot> slot;  // set at construction, never replaced afterwards
    mutable std::mutex dataMutex;
    std::string data;
};
