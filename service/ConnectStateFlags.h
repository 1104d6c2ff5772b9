#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

// Flags that tell running connection flows to give up, and whether the PC's Bluetooth side is
// usable. Readers poll them at their checkpoints; a flow that waits (for a phone's reply, in a
// pause) also registers a cancel listener, so that setting cancel-connect ends its wait at once.
class ConnectStateFlags {
public:
    using CancelListener = std::function<void()>;

    static ConnectStateFlags& getInstance();

    // Both cancels also read set while the service stops (see setServiceStopping).
    bool getCancelConnect() const { return cancelConnect_.load() || serviceStopping_.load(); }
    // Setting the flag calls every cancel listener on the caller's thread.
    void setCancelConnect(bool v);
    bool isBluetoothAvailable() const { return bluetoothAvailable_.load(); }
    void setBluetoothAvailable(bool v) { bluetoothAvailable_.exchange(v); }
    bool getPrimaryCancel() const { return primaryCancel_.load() || serviceStopping_.load(); }
    void setPrimaryCancel(bool v) { primaryCancel_.exchange(v); }

    // The service stops: every connection attempt under way ends as its cancel would end it (the
    // cancel listeners are called), and one that starts later finds itself cancelled at once, since
    // an attempt's start clears only the cancels made before it, not this one. Cleared by the
    // service's next run in the same process (tests run several).
    void setServiceStopping(bool v);
    bool serviceStopping() const { return serviceStopping_.load(); }

    // A listener only wakes its own waits: it must return quickly and must not add or remove
    // listeners. Once removeCancelListener returns, the listener is not running and not called again.
    std::uint64_t addCancelListener(CancelListener listener);
    void removeCancelListener(std::uint64_t id);

private:
    ConnectStateFlags() = default;
    void callListeners();
    std::atomic<bool> cancelConnect_{false};
    std::atomic<bool> bluetoothAvailable_{true};
    std::atomic<bool> primaryCancel_{false};
    std::atomic<bool> serviceStopping_{false};
    std::mutex listenersMutex_;
    std::uint64_t nextListener_ = 1;
    std::map<std::uint64_t, CancelListener> listeners_;
};

// A cancel listener for as long as the object lives.
class CancelListenerScope {
public:
    explicit CancelListenerScope(ConnectStateFlags::CancelListener listener)
        : id_(ConnectStateFlags::getInstance().addCancelListener(std::move(listener))) {}
    ~CancelListenerScope() { ConnectStateFlags::getInstance().removeCancelListener(id_); }
    CancelListenerScope(const CancelListenerScope&) = delete;
    CancelListenerScope& operator=(const CancelListenerScope&) = delete;

private:
    std::uint64_t id_;
};
