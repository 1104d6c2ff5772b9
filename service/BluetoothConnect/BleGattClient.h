#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/gatt.h"
#include "platform/guid.h"

// The PC's GATT link to one phone: opens the phone by its Bluetooth address, finds its connection
// service, switches the notify characteristic on, writes texts to the write characteristic, queues
// every notified text for recv, writes the cancel notice, and closes. One write carries one whole
// text and one notified value is one whole text; the texts' meaning belongs to the callers.
//
// Platform failures of the connection steps and of write are thrown as BleGattClient::Error;
// BluetoothBleClient, its only user, catches them. recv, notifyPhoneCancel and safeclose never throw.
class BleGattClient {
public:
    // The phone's connection service when the product client (or no client kind) connects, and
    // when the PC suite connects; the characteristics are the same under either.
    static constexpr platform::Guid kServiceProductClient = *platform::Guid::parse("{9FED64FD-E91A-499E-88DD-73DFE023FEEF}");
    static constexpr platform::Guid kServicePcSuite = *platform::Guid::parse("{9FED64FD-E91A-499E-88DD-73DFE023FEED}");
    static constexpr platform::Guid kNotifyCharacteristic = *platform::Guid::parse("{0CB26B4E-864F-42A7-B400-7037B87205DD}");
    static constexpr platform::Guid kWriteCharacteristic = *platform::Guid::parse("{CA71F41F-A830-4DE8-899F-65791F1762F0}");
    static constexpr platform::Guid kCancelCharacteristic = *platform::Guid::parse("{C64DA13A-9C13-4ED6-B637-BE5FE456220D}");

    // Notified values are outside input: a value longer than this, or one that is not UTF-8, is
    // dropped with a log line; at most kMaxQueuedTexts wait unread, later ones are dropped.
    static constexpr std::size_t kMaxTextBytes = 16 * 1024;
    static constexpr std::size_t kMaxQueuedTexts = 64;

    struct Timings {
        std::chrono::milliseconds request{30000};       // bound of each request to the phone
        std::chrono::milliseconds lookupRetryPause{1000};  // after a service look-up that failed
        std::chrono::milliseconds closePause{500};      // after the device was closed
    };

    // A platform failure of a connection step or a write: the platform's error code and message.
    class Error : public std::runtime_error {
    public:
        Error(std::uint32_t code, const std::string& message) : std::runtime_error(message), code_(code) {}
        std::uint32_t code() const { return code_; }

    private:
        std::uint32_t code_;
    };

    BleGattClient() : BleGattClient(Timings{}) {}
    explicit BleGattClient(Timings timings);
    ~BleGattClient();
    BleGattClient(const BleGattClient&) = delete;
    BleGattClient& operator=(const BleGattClient&) = delete;

    // Opens the phone; false when the platform knows no device of that address.
    bool connectDevicebyAddress(std::uint64_t address);
    // Follows the link's connection status (connectionStatus()).
    void registerConnectionStatusChanged();
    // Finds the service, asking the phone each time: at most 3 look-ups, 1000 ms after each that
    // failed; false at once when the cancel-connect flag is set after a look-up.
    bool getGattService(const platform::Guid& serviceId);
    // Switches the notify characteristic on (Indicate when offered, else Notify, else None) and
    // finds the write characteristic. Throws when a look-up answers Success with no characteristic.
    bool getCharacteristics();
    // Writes one text (its UTF-8 bytes; invalid sequences become U+FFFD) with response.
    bool write(const std::string& text);
    // Takes the oldest notified text, waiting up to timeoutSeconds (at least 100 ms) for one. A
    // text longer than maxBytes stays queued and gives false.
    bool recv(std::uint32_t timeoutSeconds, std::string& out, std::size_t maxBytes = std::string::npos);
    // Writes {"action":0} to the cancel characteristic. Logs failures; never throws.
    void notifyPhoneCancel();
    // Closes the service and the device. Logs failures; never throws.
    void safeclose();

    // 1 after the link reported Connected, 0 after Disconnected (and at first).
    std::int32_t connectionStatus() const;

    // Ends a recv under way and makes later ones return false at once (the attempt was cancelled).
    // Safe from any thread.
    void interruptWaits();
    // From now on no request to the phone waits past this platform steady time (milliseconds);
    // 0: only the request bound counts.
    void setDeadline(std::int64_t steadyMs) { deadlineMs_ = steadyMs; }

private:
    // What the platform's handlers reach; they hold it, so a late call never finds it freed. Once
    // the client closes, handlers do nothing, and closing waits for a call already under way.
    struct Shared {
        std::mutex mutex;
        std::condition_variable arrived;
        std::condition_variable idle;
        std::deque<std::string> texts;
        std::int32_t status = 0;
        bool closed = false;
        bool interrupted = false;
        int inFlight = 0;
    };
    class HandlerCall;
    // Ends the handlers' work: later calls return at once; waits (bounded) for one under way.
    void stopHandlers();
    static void onConnectionStatus(const std::shared_ptr<Shared>& shared, platform::BleConnectionStatus status);
    static void onValueChanged(const std::shared_ptr<Shared>& shared, const std::vector<std::uint8_t>& value);

    // The request bound, shortened to what is left before the deadline.
    std::chrono::milliseconds requestTimeout() const;

    const Timings timings_;
    std::atomic<std::int64_t> deadlineMs_{0};
    std::shared_ptr<platform::IBleDevice> device_;
    platform::GattSubscription connectionStatusToken_ = 0;
    std::shared_ptr<platform::IGattService> service_;
    std::shared_ptr<platform::IGattCharacteristic> writeCharacteristic_;
    std::shared_ptr<platform::IGattCharacteristic> notifyCharacteristic_;
    platform::GattSubscription valueChangedToken_ = 0;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};
