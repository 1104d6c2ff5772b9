#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// One connection to an X server, for one drag. Every wait is bounded: a reply is awaited at most
// the connection's server wait, an event until the caller's deadline; a broken connection ends
// every wait at once. Events a wait passes over are kept, in order, for the next one.
namespace platform::x11 {

using Clock = std::chrono::steady_clock;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XPtr = std::unique_ptr<T, FreeDeleter>;
using EventPtr = XPtr<xcb_generic_event_t>;

// A window property as read: its type, format (8, 16 or 32) and bytes.
struct Property {
    xcb_atom_t type = XCB_NONE;
    std::uint8_t format = 0;
    std::string bytes;
};

class XConnection {
public:
    // At most this many events wait unread; beyond that pointer and key events are dropped first
    // (they only wake the drag), then the oldest.
    static constexpr std::size_t kMaxKeptEvents = 4096;

    // nullptr (error says why) when the display cannot be reached.
    static std::unique_ptr<XConnection> open(const std::string& display, std::chrono::milliseconds serverWait,
                                             std::string* error);
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    xcb_connection_t* get() const { return c_; }
    xcb_window_t root() const { return root_; }
    bool broken() const;
    void flush();
    // The largest property chunk one request carries.
    std::uint32_t maxChunkBytes() const;

    // The reply to a request (nullptr for an error, a broken connection, or no reply within the
    // server wait).
    template <typename Reply>
    XPtr<Reply> reply(unsigned int sequence) {
        return XPtr<Reply>(static_cast<Reply*>(waitReply(sequence)));
    }

    // The atom of a name (interned once per connection); XCB_NONE when the server did not answer.
    xcb_atom_t atom(std::string_view name);
    // A property of a window, at most maxBytes of it; nullopt when the window or the property is
    // not there (or the server did not answer).
    std::optional<Property> property(xcb_window_t window, xcb_atom_t name, std::uint32_t maxBytes,
                                     xcb_atom_t type = XCB_GET_PROPERTY_TYPE_ANY);

    // The next event, kept ones first; nullptr when none comes before the deadline.
    EventPtr nextEvent(Clock::time_point deadline);
    // The first event `match` accepts; the others are kept for later, in order.
    EventPtr waitFor(const std::function<bool(const xcb_generic_event_t&)>& match, Clock::time_point deadline);

private:
    XConnection(xcb_connection_t* c, xcb_window_t root, std::chrono::milliseconds serverWait)
        : c_(c), root_(root), serverWait_(serverWait) {}
    void* waitReply(unsigned int sequence);
    // Waits until the connection has something to read, or the deadline; false at the deadline.
    bool waitReadable(Clock::time_point deadline);
    void keep(EventPtr event);

    xcb_connection_t* c_;
    xcb_window_t root_;
    std::chrono::milliseconds serverWait_;
    std::deque<EventPtr> kept_;
    std::map<std::string, xcb_atom_t, std::less<>> atoms_;
};

// The type of an event, without the bit that marks it sent by another client.
inline std::uint8_t eventType(const xcb_generic_event_t& e) { return e.response_type & 0x7f; }

}  // namespace platform::x11
