#pragma once

#include <map>
#include <mutex>

#include "platform/named_events.h"

namespace platform {

// Named events of this process, built on a mutex and a condition variable per event.
class InProcessNamedEvents final : public INamedEvents {
public:
    InProcessNamedEvents() = default;
    ~InProcessNamedEvents() override;

    std::shared_ptr<INamedEvent> createEvent(const std::string& name, bool manualReset, bool initiallySignalled,
                                             bool* alreadyExisted = nullptr) override;
    std::shared_ptr<INamedEvent> createProcessEvent(const std::string& name, bool manualReset,
                                                    bool initiallySignalled) override;
    std::shared_ptr<INamedEvent> openEvent(const std::string& name) override;

private:
    std::shared_ptr<INamedEvent> createLocked(const std::string& name, bool manualReset, bool initiallySignalled,
                                              bool* alreadyExisted);

    std::mutex mutex_;
    // Names of open events; an entry whose event has gone is replaced on the next create.
    std::map<std::string, std::weak_ptr<INamedEvent>> byName_;
    std::map<std::string, std::shared_ptr<INamedEvent>> processHandles_;
};

}  // namespace platform
