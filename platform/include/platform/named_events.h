#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace platform {

// Named events in the manner of the desktop system's kernel events, shared by the threads of this
// process. An event is either auto-reset (a completed wait consumes the signal, so one set releases
// exactly one waiter) or manual-reset (it stays signalled until reset). Every open handle of a name
// reaches the same event; the event lives while any handle to it is open, and a name whose last
// handle has closed is free for a new event.

enum class EventWait {
    Signalled,
    TimedOut,
    Failed,
};

// One open handle. Closing the handle is dropping the last copy of the shared_ptr.
class INamedEvent {
public:
    virtual ~INamedEvent() = default;
    virtual bool set() = 0;
    virtual bool reset() = 0;
    // Waits at most timeout (negative counts as zero) for the event to be signalled.
    virtual EventWait wait(std::chrono::milliseconds timeout) = 0;
};

class INamedEvents {
public:
    virtual ~INamedEvents() = default;
    // Creates the event of that name, or opens it when it exists already; manualReset and
    // initiallySignalled apply only to a new event. alreadyExisted (optional) tells which.
    // An empty name gives an unnamed event that no other call can reach. Null on failure.
    virtual std::shared_ptr<INamedEvent> createEvent(const std::string& name, bool manualReset,
                                                     bool initiallySignalled, bool* alreadyExisted = nullptr) = 0;
    // Like createEvent, and the process keeps one handle open for as long as it runs (until this
    // facility goes), as a handle held in a process-wide variable would be.
    virtual std::shared_ptr<INamedEvent> createProcessEvent(const std::string& name, bool manualReset,
                                                            bool initiallySignalled) = 0;
    // Opens an existing event; null when none of that name is open.
    virtual std::shared_ptr<INamedEvent> openEvent(const std::string& name) = 0;
};

}  // namespace platform
