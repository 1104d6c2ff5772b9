#include "XConnection.h"

#include <poll.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cerrno>

namespace platform::x11 {

namespace {

std::string connectionError(int code) {
    switch (code) {
        case XCB_CONN_ERROR: return "the connection failed (no X server there, or the socket broke)";
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "an extension is not supported";
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory";
        case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "a request was too long";
        case XCB_CONN_CLOSED_PARSE_ERR: return "the display name could not be parsed";
        case XCB_CONN_CLOSED_INVALID_SCREEN: return "the display has no such screen";
        default: return "error " + std::to_string(code);
    }
}

// Pointer and key events only wake the drag, which reads the pointer itself.
bool onlyWakes(const xcb_generic_event_t& e) {
    switch (eventType(e)) {
        case XCB_MOTION_NOTIFY:
        case XCB_BUTTON_PRESS:
        case XCB_BUTTON_RELEASE:
        case XCB_KEY_RELEASE: return true;
        default: return false;
    }
}

}  // namespace

std::unique_ptr<XConnection> XConnection::open(const std::string& display, std::chrono::milliseconds serverWait,
                                               std::string* error) {
    if (display.empty()) {
        if (error != nullptr) *error = "no display named";
        return nullptr;
    }
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(display.c_str(), &screenNumber);
    if (const int code = xcb_connection_has_error(c); code != 0) {
        if (error != nullptr) *error = connectionError(code);
        xcb_disconnect(c);
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0 || it.data == nullptr) {
        if (error != nullptr) *error = connectionError(XCB_CONN_CLOSED_INVALID_SCREEN);
        xcb_disconnect(c);
        return nullptr;
    }
    return std::unique_ptr<XConnection>(new XConnection(c, it.data->root, serverWait));
}

XConnection::~XConnection() {
    kept_.clear();
    xcb_disconnect(c_);
}

bool XConnection::broken() const { return xcb_connection_has_error(c_) != 0; }

void XConnection::flush() { xcb_flush(c_); }

std::uint32_t XConnection::maxChunkBytes() const {
    // The request's length in 4-byte units; a property request has a 24-byte head. Big requests
    // are not worth it: anything longer goes in parts (INCR).
    const std::uint64_t units = xcb_get_maximum_request_length(c_);
    const std::uint64_t bytes = units * 4 > 1024 ? units * 4 - 1024 : 0;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(bytes, 4096, 256 * 1024));
}

bool XConnection::waitReadable(Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd pfd{xcb_get_file_descriptor(c_), POLLIN, 0};
        const int r = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

void* XConnection::waitReply(unsigned int sequence) {
    xcb_flush(c_);
    const auto deadline = Clock::now() + serverWait_;
    for (;;) {
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (xcb_poll_for_reply(c_, sequence, &reply, &error) != 0) {
            std::free(error);
            return reply;  // null for an error or a broken connection
        }
        if (broken() || !waitReadable(deadline)) {
            if (!broken()) xcb_discard_reply(c_, sequence);
            return nullptr;
        }
    }
}

xcb_atom_t XConnection::atom(std::string_view name) {
    if (const auto it = atoms_.find(name); it != atoms_.end()) return it->second;
    const auto cookie = xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data());
    const auto r = reply<xcb_intern_atom_reply_t>(cookie.sequence);
    if (!r) return XCB_NONE;
    atoms_.emplace(std::string(name), r->atom);
    return r->atom;
}

std::optional<Property> XConnection::property(xcb_window_t window, xcb_atom_t name, std::uint32_t maxBytes,
                                              xcb_atom_t type) {
    if (window == XCB_NONE || name == XCB_NONE) return std::nullopt;
    const std::uint32_t units = (maxBytes + 3) / 4;
    const auto r = reply<xcb_get_property_reply_t>(xcb_get_property(c_, 0, window, name, type, 0, units).sequence);
    if (!r || r->type == XCB_NONE) return std::nullopt;
    Property p;
    p.type = r->type;
    p.format = r->format;
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(r.get()));
    p.bytes.assign(static_cast<const char*>(xcb_get_property_value(r.get())), std::min<std::size_t>(length, maxBytes));
    return p;
}

void XConnection::keep(EventPtr event) {
    if (kept_.size() >= kMaxKeptEvents) {
        if (onlyWakes(*event)) return;
        const auto wake = std::find_if(kept_.begin(), kept_.end(), [](const EventPtr& e) { return onlyWakes(*e); });
        if (wake != kept_.end()) {
            kept_.erase(wake);
        } else {
            kept_.pop_front();
        }
    }
    kept_.push_back(std::move(event));
}

EventPtr XConnection::nextEvent(Clock::time_point deadline) {
    if (!kept_.empty()) {
        EventPtr e = std::move(kept_.front());
        kept_.pop_front();
        return e;
    }
    xcb_flush(c_);
    for (;;) {
        if (xcb_generic_event_t* e = xcb_poll_for_event(c_)) return EventPtr(e);
        if (broken() || !waitReadable(deadline)) return nullptr;
    }
}

EventPtr XConnection::waitFor(const std::function<bool(const xcb_generic_event_t&)>& match,
                              Clock::time_point deadline) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (match(**it)) {
            EventPtr e = std::move(*it);
            kept_.erase(it);
            return e;
        }
    }
    xcb_flush(c_);
    for (;;) {
        if (xcb_generic_event_t* raw = xcb_poll_for_event(c_)) {
            EventPtr e(raw);
            if (match(*e)) return e;
            keep(std::move(e));
            continue;
        }
        if (broken() || !waitReadable(deadline)) return nullptr;
    }
}

}  // namespace platform::x11
