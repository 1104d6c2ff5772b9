#pragma once

#include <string>

// A receiver of the event bus. notify is called on the publisher's thread and must only hand the
// event on (it must not block, nor call back into the publisher).
class IEventSubscriber {
public:
    virtual ~IEventSubscriber() = default;
    virtual void notify(const std::string& event) = 0;
};
