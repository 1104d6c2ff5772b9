#pragma once

#include <memory>
#include <mutex>

// A process-wide object that is created on first use and can be released and created anew
// (the Worker's stop frees some of them). Users hold a shared_ptr while they work, so a release
// never frees an object under a thread that is still using it.
template <typename T>
class SharedSingleton {
public:
    static std::shared_ptr<T> get() {
        std::lock_guard lock(mutex());
        auto& s = slot();
        if (!s) s = std::shared_ptr<T>(new T());
        return s;
    }
    static void release() {
        std::shared_ptr<T> old;
        {
            std::lock_guard lock(mutex());
            old.swap(slot());
        }
        // old goes here, outside the lock, unless a user still holds it.
    }
    // The object when it exists; null otherwise (nothing is created).
    static std::shared_ptr<T> peek() {
        std::lock_guard lock(mutex());
        return slot();
    }
    static bool exists() {
        std::lock_guard lock(mutex());
        return slot() != nullptr;
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::shared_ptr<T>& slot() {
        static std::shared_ptr<T> s;
        return s;
    }
};
