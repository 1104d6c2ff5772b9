/*
 * Pairs a named system event with a text, so that one thread can wait until another delivers an
 * answer. Name, text and handle slot sit in a shared block that several objects may hold; the one
 * built from a name registers with EventManager and, unless the name is special, removes itself at
 * the end. Text and handle have separate locks, so a sender must store the text before it calls
 * setEnable, or the waiter may read the old one.
 */
#include "GeneralEvent.h"

#include <chrono>

#include "EventManager.h"
#include "Utils/LogMacros.h"
#include "platform/Platform.h"

namespace {

std::shared_ptr<platform::INamedEvent> handleOf(EventHandleSlot& slot) {
    std::lock_guard lock(slot.mutex);
    return slot.handle;
}

}  // namespace

GeneralEvent::GeneralEvent(const std::string& name) : shared_(std::make_shared<Shared>(name)), owner_(true) {
    EventManager::getInstance().addEvent(*this);
    // Comes after the registration because createEvent makes its event signalled; left so, the
    // first wait on it would return at once.
    resetEnable();
}

GeneralEvent::GeneralEvent(std::shared_ptr<Shared> shared) : shared_(std::move(shared)), owner_(false) {}

GeneralEvent::~GeneralEvent() {
    // An object made from a shared block leaves the registration alone, and special names stay
    // registered even after their owner is gone.
    if (!owner_ || isSpecialEvent(shared_->name)) return;
    OSKO_LOG(2, " delete Event: %s \n", shared_->name.c_str());
    EventManager::getInstance().removeEvent(*this);
}

// A failed creation stores a null handle: setting and resetting then do nothing, and wait reports
// EVENT_WAIT_FAILED. With manualReset false, a satisfied wait clears the signal again.
void GeneralEvent::createEvent() {
    std::shared_ptr<platform::INamedEvent> handle;
    if (platform::isInstalled()) {
        handle = platform::current().namedEvents.createEvent(shared_->name, /*manualReset=*/false,
                                                             /*initiallySignalled=*/true);
    }
    if (!handle) OSKO_LOG(2, " createEvent failed for %s\n", shared_->name.c_str());
    std::lock_guard lock(shared_->slot->mutex);
    shared_->slot->handle = std::move(handle);
}

std::string GeneralEvent::getEventName() const {
    OSKO_LOG(2, " current request event name is : %s", shared_->name.c_str());
    return shared_->name;
}

void GeneralEvent::setStrData(const std::string& data) {
    OSKO_LOG(2, "set Data string: %s", data.c_str());
    std::lock_guard lock(shared_->dataMutex);
    shared_->data = data;
}

std::string GeneralEvent::getStrData() const {
    std::string copy;
    {
        std::lock_guard lock(shared_->dataMutex);
        copy = shared_->data;
    }
    if (copy.empty()) {
        OSKO_LOG(2, "get Data string empty");
    } else {
        OSKO_LOG(2, "get Data string: %s", copy.c_str());
    }
    return copy;
}

// Set and reset hold the slot's lock, so that once the handle is closed no late answer can still
// be on its way into the event, nor into a new event that reuses the name.
void GeneralEvent::setEnable() {
    EventHandleSlot& slot = *shared_->slot;
    std::lock_guard lock(slot.mutex);
    if (slot.handle) slot.handle->set();
}

void GeneralEvent::resetEnable() {
    EventHandleSlot& slot = *shared_->slot;
    std::lock_guard lock(slot.mutex);
    if (slot.handle) slot.handle->reset();
}

// The slot's lock is held only while the handle is copied. Held through the wait, it would block
// setEnable, the very call that is to end it.
EventWaitResult GeneralEvent::wait(std::uint32_t milliseconds) {
    OSKO_LOG(2, " start event %s wait", shared_->name.c_str());
    // A handle closed meanwhile stays usable for this wait, which keeps its own reference.
    const auto handle = handleOf(*shared_->slot);
    const platform::EventWait r =
        handle ? handle->wait(std::chrono::milliseconds(milliseconds)) : platform::EventWait::Failed;
    OSKO_LOG(2, " wait for event \n");
    switch (r) {
        case platform::EventWait::Signalled: OSKO_LOG(2, " event waited\n"); return EVENT_WAIT_SIGNALED;
        case platform::EventWait::TimedOut: OSKO_LOG(2, " wait timeout\n"); return EVENT_WAIT_TIMEOUT;
        case platform::EventWait::Failed: OSKO_LOG(2, " wait invoke error\n"); return EVENT_WAIT_FAILED;
    }
    return EVENT_WAIT_OTHER;
}

bool GeneralEvent::isSpecialEvent(const std::string& name) {
    return name == "connectPairEvent" || name == "WifiDirectLocalEvent" || name == "wifiDirectCreateEvent";
}
