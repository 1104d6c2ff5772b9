#pragma once

// Told that a device list changed. update() must return at once: whatever work it starts runs on
// a thread of its own. Observers are not owned by the lists that hold them, and are not deleted
// through this interface.
class IOskoObserver {
public:
    virtual void update() = 0;

protected:
    ~IOskoObserver() = default;
};
