/*
 * Lets threads of one process signal each other through events looked up by name. The name map
 * holds weak references, so an event lives as long as someone holds its handle; process events get
 * an extra strong handle that lasts as long as this object. Named creation and lookup run under
 * the object's mutex, while setting, resetting and waiting use only the event's own.
 */
#include "InProcessNamedEvents.h"

#include <condition_variable>

namespace platform {
namespace {

class Event final : public INamedEvent {
public:
    Event(bool manualReset, bool signalled) : manualReset_(manualReset), signalled_(signalled) {}

    bool set() override {
        {
            std::lock_guard lock(mutex_);
            signalled_ = true;
        }
        // Every waiter wakes; for an auto-reset event only the first to re-take the lock consumes
        // the signal and the others wait on.
        cv_.notify_all();
        return true;
    }

    bool reset() override {
        std::lock_guard lock(mutex_);
        signalled_ = false;
        return true;
    }

    EventWait wait(std::chrono::milliseconds timeout) override {
        if (timeout.count() < 0) timeout = std::chrono::milliseconds(0);
        // The deadline is fixed once, so a waiter that wakes to find the signal already consumed
        // does not start its timeout afresh. A negative timeout counts as zero and merely polls
        // the state.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(mutex_);
        if (!cv_.wait_until(lock, deadline, [this] { return signalled_; })) return EventWait::TimedOut;
        if (!manualReset_) signalled_ = false;
        return EventWait::Signalled;
    }

private:
    const bool manualReset_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_;
};

}  // namespace

InProcessNamedEvents::~InProcessNamedEvents() = default;

// The caller must hold mutex_. An existing event keeps its own mode and state; manualReset and
// initiallySignalled then have no effect.
std::shared_ptr<INamedEvent> InProcessNamedEvents::createLocked(const std::string& name, bool manualReset,
                                                                bool initiallySignalled, bool* alreadyExisted) {
    for (auto it = byName_.begin(); it != byName_.end();) {
        if (it->second.expired() && it->first != name) {
            it = byName_.erase(it);
        } else {
            ++it;
        }
    }
    // Indexing adds an empty entry for a new name, so new and expired names alike yield null here
    // and get a fresh event below.
    if (auto existing = byName_[name].lock()) {
        if (alreadyExisted) *alreadyExisted = true;
        return existing;
    }
    auto created = std::make_shared<Event>(manualReset, initiallySignalled);
    byName_[name] = created;
    return created;
}

std::shared_ptr<INamedEvent> InProcessNamedEvents::createEvent(const std::string& name, bool manualReset,
                                                               bool initiallySignalled, bool* alreadyExisted) {
    // Cleared first because createLocked only ever writes true.
    if (alreadyExisted) *alreadyExisted = false;
    if (name.empty()) return std::make_shared<Event>(manualReset, initiallySignalled);
    std::lock_guard lock(mutex_);
    return createLocked(name, manualReset, initiallySignalled, alreadyExisted);
}

std::shared_ptr<INamedEvent> InProcessNamedEvents::createProcessEvent(const std::string& name, bool manualReset,
                                                                      bool initiallySignalled) {
    if (name.empty()) return nullptr;
    std::lock_guard lock(mutex_);
    auto handle = createLocked(name, manualReset, initiallySignalled, nullptr);
    processHandles_.emplace(name, handle);  // one kept handle per name is enough
    return handle;
}

std::shared_ptr<INamedEvent> InProcessNamedEvents::openEvent(const std::string& name) {
    if (name.empty()) return nullptr;
    std::lock_guard lock(mutex_);
    auto it = byName_.find(name);
    // An entry can outlive its event, in which case lock() gives null, as for an unknown name.
    return it == byName_.end() ? nullptr : it->second.lock();
}

}  // namespace platform
