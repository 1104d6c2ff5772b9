#include "XdndDrag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "platform/code_page.h"
#include "platform/safe_files.h"
#include "platform/utf.h"

namespace platform::x11 {

using namespace platform::com;

namespace {

constexpr std::uint32_t kOurVersion = 5;
constexpr std::uint32_t kOldestVersion = 3;
constexpr std::uint32_t kEscapeKeysym = 0xff1b;
constexpr int kMaxDepth = 32;                // windows searched down from the root
constexpr std::size_t kMaxKnownWindows = 1024;
constexpr std::uint32_t kMaxTitleBytes = 1024;
constexpr std::uint32_t kMaxUriBytes = 4096;  // a direct-save location
constexpr std::size_t kCopyChunk = 64 * 1024;
constexpr auto kStopCheck = std::chrono::milliseconds(200);
constexpr auto kLookAgain = std::chrono::milliseconds(250);

// The names of the atoms a drag uses.
constexpr const char* kAware = "XdndAware";
constexpr const char* kProxy = "XdndProxy";
constexpr const char* kSelection = "XdndSelection";
constexpr const char* kEnter = "XdndEnter";
constexpr const char* kPosition = "XdndPosition";
constexpr const char* kStatus = "XdndStatus";
constexpr const char* kLeave = "XdndLeave";
constexpr const char* kDrop = "XdndDrop";
constexpr const char* kFinished = "XdndFinished";
constexpr const char* kTypeList = "XdndTypeList";
constexpr const char* kActionCopy = "XdndActionCopy";
constexpr const char* kDirectSave = "XdndDirectSave0";
constexpr const char* kTargets = "TARGETS";
constexpr const char* kTimestamp = "TIMESTAMP";
constexpr const char* kIncr = "INCR";
constexpr const char* kUriList = "text/uri-list";
constexpr const char* kTextUtf8 = "text/plain;charset=utf-8";
constexpr const char* kUtf8String = "UTF8_STRING";
constexpr const char* kTextPlain = "text/plain";
constexpr const char* kNetWmName = "_NET_WM_NAME";

bool later(xcb_timestamp_t a, xcb_timestamp_t b) { return static_cast<std::int32_t>(a - b) > 0; }

std::uint32_t word(const std::string& bytes) {
    std::uint32_t v = 0;
    if (bytes.size() >= 4) std::memcpy(&v, bytes.data(), 4);
    return v;
}

// The text of a global memory answer, as bytes.
std::vector<std::uint8_t> bytesOf(const STGMEDIUM& m) {
    std::vector<std::uint8_t> out;
    if (m.tymed != TYMED_HGLOBAL || m.hGlobal == nullptr) return out;
    const auto* p = static_cast<const std::uint8_t*>(globalLock(m.hGlobal));
    if (p != nullptr) out.assign(p, p + globalSize(m.hGlobal));
    globalUnlock(m.hGlobal);
    return out;
}

std::string latin1ToUtf8(const std::string& in) {
    std::string out;
    for (const char c : in) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80) {
            out.push_back(c);
        } else {
            out.push_back(static_cast<char>(0xC0 | (u >> 6)));
            out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        }
    }
    return out;
}

// Sends a 32-byte event (the size every event has on the wire).
template <typename Event>
void sendEvent(xcb_connection_t* c, xcb_window_t to, const Event& event) {
    static_assert(sizeof(Event) <= 32);
    char wire[32] = {};
    std::memcpy(wire, &event, sizeof(Event));
    xcb_send_event(c, 0, to, XCB_EVENT_MASK_NO_EVENT, wire);
}

// A file descriptor closed when it goes.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// A name for a log line: its control characters shown as "?", so that a name cannot start a line.
std::string printable(std::string text) {
    for (char& ch : text) {
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
    }
    return text;
}

std::string hostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0) return {};
    return name;
}

}  // namespace

XdndDrag::XdndDrag(std::unique_ptr<XConnection> x, IDataObject* data, const X11Desktop::Options& options,
                   const std::atomic<bool>& stop)
    : x_(std::move(x)), data_(data), options_(options), stop_(stop) {
    data_->AddRef();
}

XdndDrag::~XdndDrag() {
    xcb_connection_t* c = x_->get();
    if (pointerGrabbed_) xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
    if (keyboardGrabbed_) xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
    if (window_ != XCB_NONE) xcb_destroy_window(c, window_);  // gives the selection up too
    // A round trip before the connection closes: the server processes everything sent (the last
    // XdndLeave above all) before it sees the connection go, and never drops requests still
    // queued because writing to a closed connection failed.
    x_->reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c).sequence);
    x_.reset();
    data_->Release();
}

// ---- start ----

bool XdndDrag::start(std::string* error) {
    xcb_connection_t* c = x_->get();
    window_ = xcb_generate_id(c);
    // Never shown: it owns the selection, carries the offer and receives the target's messages.
    const std::uint32_t values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, x_->root(), -100, -100, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    const auto time = serverTime();
    if (!time) {
        if (error != nullptr) *error = "the X server did not answer";
        return false;
    }
    ownerTime_ = *time;
    buildOffer();
    const xcb_atom_t selection = x_->atom(kSelection);
    xcb_set_selection_owner(c, window_, selection, ownerTime_);
    const auto owner = x_->reply<xcb_get_selection_owner_reply_t>(xcb_get_selection_owner(c, selection).sequence);
    if (!owner || owner->owner != window_) {
        if (error != nullptr) *error = "the drag selection could not be taken";
        return false;
    }
    findEscapeKeys();
    grabInput();
    return true;
}

std::optional<xcb_timestamp_t> XdndDrag::serverTime() {
    // A change of a property of our own window comes back with the server's time.
    const xcb_atom_t prop = x_->atom(kTimestamp);
    xcb_change_property(x_->get(), XCB_PROP_MODE_APPEND, window_, prop, XCB_ATOM_INTEGER, 32, 0, nullptr);
    const xcb_window_t window = window_;
    const auto e = x_->waitFor(
        [window, prop](const xcb_generic_event_t& ev) {
            if (eventType(ev) != XCB_PROPERTY_NOTIFY) return false;
            const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(ev);
            return p.window == window && p.atom == prop;
        },
        Clock::now() + options_.serverWait);
    if (!e) return std::nullopt;
    return reinterpret_cast<const xcb_property_notify_event_t*>(e.get())->time;
}

void XdndDrag::buildOffer() {
    std::vector<FORMATETC> formats;
    IEnumFORMATETC* e = nullptr;
    if (data_->EnumFormatEtc(DATADIR_GET, &e) == S_OK && e != nullptr) {
        FORMATETC f;
        std::uint32_t got = 0;
        while (formats.size() < 65536 && e->Next(1, &f, &got) == S_OK && got == 1) formats.push_back(f);
        e->Release();
    }
    const CLIPFORMAT contents = registerClipboardFormat(CFSTR_FILECONTENTS);
    const auto has = [&formats](CLIPFORMAT cf) {
        return std::any_of(formats.begin(), formats.end(), [cf](const FORMATETC& f) { return f.cfFormat == cf; });
    };
    const auto contentsCount = std::count_if(formats.begin(), formats.end(), [contents](const FORMATETC& f) {
        return f.cfFormat == contents && (f.tymed & TYMED_ISTREAM) != 0;
    });
    if (has(CF_HDROP)) types_.push_back(x_->atom(kUriList));
    // Direct save carries one file: a drag of a single virtual file offers it.
    if (contentsCount == 1) {
        if (const auto name = directSaveName()) {
            const xcb_atom_t type = x_->atom(kDirectSave);
            types_.push_back(type);
            // The suggested name, in UTF-8, typed "text/plain" as the file managers read it.
            xcb_change_property(x_->get(), XCB_PROP_MODE_REPLACE, window_, type, x_->atom(kTextPlain), 8,
                                static_cast<std::uint32_t>(name->size()), name->data());
        }
    }
    if (has(CF_UNICODETEXT)) {
        const auto t = text();
        asciiText_ = t && std::all_of(t->begin(), t->end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
        types_.push_back(x_->atom(kTextUtf8));
        types_.push_back(x_->atom(kUtf8String));
        // Plain "text/plain" is ISO-8859-1: offered only for a text that is the same in it.
        if (asciiText_) types_.push_back(x_->atom(kTextPlain));
    }
    types_.erase(std::remove(types_.begin(), types_.end(), XCB_NONE), types_.end());
    if (types_.size() > 3) {
        xcb_change_property(x_->get(), XCB_PROP_MODE_REPLACE, window_, x_->atom(kTypeList), XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(types_.size()), types_.data());
    }
}

std::optional<std::string> XdndDrag::directSaveName() {
    // The wide descriptors carry the name as it is; the ANSI ones only what the code page has.
    for (const std::string_view format : {CFSTR_FILEDESCRIPTORW, CFSTR_FILEDESCRIPTORA}) {
        FORMATETC f{registerClipboardFormat(format), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        STGMEDIUM m;
        if (data_->GetData(&f, &m) != S_OK) continue;
        const std::vector<std::uint8_t> block = bytesOf(m);
        releaseStgMedium(&m);
        std::optional<std::string> name;
        if (format == CFSTR_FILEDESCRIPTORW) {
            if (auto d = decodeFileGroupDescriptorW(block.data(), block.size()); d && d->size() == 1) name = d->front().cFileName;
        } else if (auto d = decodeFileGroupDescriptorA(block.data(), block.size()); d && d->size() == 1) {
            name = platform::codepage::ansiToUtf8(d->front().cFileName);
        }
        if (name && !name->empty() && name->find('/') == std::string::npos) return name;
    }
    return std::nullopt;
}

bool XdndDrag::offers(xcb_atom_t type) const {
    return type != XCB_NONE && std::find(types_.begin(), types_.end(), type) != types_.end();
}

// ---- input ----

void XdndDrag::findEscapeKeys() {
    xcb_connection_t* c = x_->get();
    const xcb_setup_t* setup = xcb_get_setup(c);
    const std::uint8_t first = setup->min_keycode;
    const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    const auto r = x_->reply<xcb_get_keyboard_mapping_reply_t>(xcb_get_keyboard_mapping(c, first, count).sequence);
    if (!r || r->keysyms_per_keycode == 0) return;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r.get());
    const int n = xcb_get_keyboard_mapping_keysyms_length(r.get());
    for (int i = 0; i < n; ++i) {
        if (syms[i] == kEscapeKeysym) {
            escapeKeys_.push_back(static_cast<xcb_keycode_t>(first + i / r->keysyms_per_keycode));
        }
    }
}

void XdndDrag::grabInput() {
    // The pointer and Esc belong to the drag while it runs. A client that holds them already (the
    // front end's window keeps the pointer while its button is down) keeps them: the drag then
    // reads them from the server all the same.
    xcb_connection_t* c = x_->get();
    const auto pointer = x_->reply<xcb_grab_pointer_reply_t>(
        xcb_grab_pointer(c, 0, x_->root(),
                         XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION,
                         XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME)
            .sequence);
    pointerGrabbed_ = pointer && pointer->status == XCB_GRAB_STATUS_SUCCESS;
    const auto keyboard = x_->reply<xcb_grab_keyboard_reply_t>(
        xcb_grab_keyboard(c, 0, x_->root(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC).sequence);
    keyboardGrabbed_ = keyboard && keyboard->status == XCB_GRAB_STATUS_SUCCESS;
}

bool XdndDrag::readPointer(std::int16_t& x, std::int16_t& y, bool& button) {
    const auto r = x_->reply<xcb_query_pointer_reply_t>(xcb_query_pointer(x_->get(), x_->root()).sequence);
    if (!r) return false;
    x = r->root_x;
    y = r->root_y;
    button = (r->mask & XCB_BUTTON_MASK_1) != 0;
    return true;
}

bool XdndDrag::escapeHeld() {
    // With the keyboard grabbed, Esc comes as an event.
    if (keyboardGrabbed_ || escapeKeys_.empty()) return false;
    const auto r = x_->reply<xcb_query_keymap_reply_t>(xcb_query_keymap(x_->get()).sequence);
    if (!r) return false;
    return std::any_of(escapeKeys_.begin(), escapeKeys_.end(),
                       [&r](xcb_keycode_t k) { return (r->keys[k / 8] & (1u << (k % 8))) != 0; });
}

// ---- targets ----

std::optional<XdndDrag::Target> XdndDrag::dropsOf(xcb_window_t window) {
    if (const auto it = known_.find(window); it != known_.end()) return it->second;
    // A window may hand its drops to a proxy, which must name itself as its own proxy; the
    // proxy's XdndAware then tells the version.
    xcb_window_t receiver = window;
    if (const auto p = x_->property(window, x_->atom(kProxy), 4, XCB_ATOM_WINDOW); p && p->format == 32) {
        const xcb_window_t proxy = word(p->bytes);
        const auto self = x_->property(proxy, x_->atom(kProxy), 4, XCB_ATOM_WINDOW);
        if (self && self->format == 32 && word(self->bytes) == proxy) receiver = proxy;
    }
    std::optional<Target> drops;
    if (const auto p = x_->property(receiver, x_->atom(kAware), 4, XCB_ATOM_ATOM); p && p->format == 32) {
        if (word(p->bytes) >= kOldestVersion) drops = Target{window, receiver, std::min(word(p->bytes), kOurVersion)};
    }
    if (known_.size() >= kMaxKnownWindows) known_.clear();
    known_[window] = drops;
    return drops;
}

XdndDrag::Target XdndDrag::targetAt(std::int16_t x, std::int16_t y) {
    xcb_connection_t* c = x_->get();
    xcb_window_t w = x_->root();
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        const auto r = x_->reply<xcb_translate_coordinates_reply_t>(xcb_translate_coordinates(c, x_->root(), w, x, y).sequence);
        if (!r || r->child == XCB_NONE || r->child == window_) break;
        w = r->child;
        if (const auto drops = dropsOf(w)) return *drops;
    }
    return Target{};
}

std::string XdndDrag::titleOf(xcb_window_t window) {
    if (auto p = x_->property(window, x_->atom(kNetWmName), kMaxTitleBytes, x_->atom(kUtf8String)); p && p->format == 8) {
        return p->bytes;
    }
    if (auto p = x_->property(window, XCB_ATOM_WM_NAME, kMaxTitleBytes); p && p->format == 8) {
        return p->type == XCB_ATOM_STRING ? latin1ToUtf8(p->bytes) : p->bytes;
    }
    return {};
}

HWND XdndDrag::windowFor(xcb_window_t window) {
    if (const auto it = windows_.find(window); it != windows_.end()) return it->second.get();
    if (windows_.size() >= kMaxKnownWindows) {
        // Only the window being entered is in use now.
        windows_.clear();
        parents_.clear();
    }
    // The drop source looks at the parent's title: the target's top-level title is given there.
    auto parent = std::make_unique<Window>();
    parent->title = titleOf(window);
    auto child = std::make_unique<Window>();
    child->parent = parent.get();
    parents_.push_back(std::move(parent));
    return (windows_[window] = std::move(child)).get();
}

void XdndDrag::send(const Target& target, xcb_atom_t type, std::uint32_t d1, std::uint32_t d2, std::uint32_t d3,
                    std::uint32_t d4) {
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = target.window;
    e.type = type;
    e.data.data32[0] = window_;
    e.data.data32[1] = d1;
    e.data.data32[2] = d2;
    e.data.data32[3] = d3;
    e.data.data32[4] = d4;
    sendEvent(x_->get(), target.sendTo, e);
    x_->flush();
}

void XdndDrag::enter(const Target& target) {
    target_ = target;
    status_ = Status{};
    const std::uint32_t more = types_.size() > 3 ? 1 : 0;
    const auto type = [this](std::size_t i) { return i < types_.size() ? types_[i] : XCB_NONE; };
    send(target_, x_->atom(kEnter), target_.version << 24 | more, type(0), type(1), type(2));
    if (notify_ != nullptr) notify_->DragEnterTarget(windowFor(target_.window));
    positionDirty_ = true;
}

void XdndDrag::leave() {
    if (target_.window == XCB_NONE) return;
    send(target_, x_->atom(kLeave), 0, 0, 0, 0);
    if (notify_ != nullptr) notify_->DragLeaveTarget();
    target_ = Target{};
    status_ = Status{};
    positionDirty_ = false;
}

void XdndDrag::sendPosition() {
    const auto point = static_cast<std::uint32_t>(static_cast<std::uint16_t>(x_pos_)) << 16 |
                       static_cast<std::uint16_t>(y_pos_);
    // The time is the one the selection was taken at: the target asks for the data with it.
    send(target_, x_->atom(kPosition), 0, point, ownerTime_, x_->atom(kActionCopy));
    status_.pending = true;
    positionDirty_ = false;
}

void XdndDrag::track(std::int16_t x, std::int16_t y) {
    // The window under a pointer that stays is looked for again now and then (windows come and go).
    const auto now = Clock::now();
    const bool lookAgain = x != x_pos_ || y != y_pos_ || now - lookedUp_ >= kLookAgain;
    if (lookAgain) lookedUp_ = now;
    const Target t = lookAgain ? targetAt(x, y) : target_;
    if (t.window != target_.window) {
        leave();
        x_pos_ = x;
        y_pos_ = y;
        if (t.window != XCB_NONE) enter(t);
    } else if (x != x_pos_ || y != y_pos_) {
        x_pos_ = x;
        y_pos_ = y;
        // A target may ask for no positions while the pointer stays inside a rectangle.
        const bool quiet = !status_.wantsAll && status_.w > 0 && status_.h > 0 && x >= status_.x &&
                           x < status_.x + status_.w && y >= status_.y && y < status_.y + status_.h;
        if (!quiet) positionDirty_ = true;
    }
    if (target_.window != XCB_NONE && positionDirty_ && !status_.pending) sendPosition();
}

bool XdndDrag::waitForStatus() {
    const auto deadline = Clock::now() + options_.statusWait;
    for (;;) {
        if (target_.window == XCB_NONE || selectionLost_ || stop_.load()) return false;
        if (positionDirty_ && !status_.pending) sendPosition();
        if (!status_.pending) return true;
        const EventPtr e = x_->nextEvent(std::min(deadline, Clock::now() + kStopCheck));
        if (e) {
            handle(*e);
        } else if (x_->broken() || Clock::now() >= deadline) {
            return false;
        }
    }
}

// ---- events ----

bool XdndDrag::handle(const xcb_generic_event_t& event) {
    switch (eventType(event)) {
        case XCB_CLIENT_MESSAGE: {
            const auto& m = reinterpret_cast<const xcb_client_message_event_t&>(event);
            if (m.format != 32 || m.type != x_->atom(kStatus) || target_.window == XCB_NONE) break;
            const xcb_window_t from = m.data.data32[0];
            if (from != target_.window && from != target_.sendTo) break;  // an earlier target's answer
            const std::uint32_t flags = m.data.data32[1];
            status_.pending = false;
            status_.action = target_.version >= 2 ? m.data.data32[4] : x_->atom(kActionCopy);
            status_.accepted = (flags & 1) != 0 && status_.action != XCB_NONE;
            status_.wantsAll = (flags & 2) != 0;
            status_.x = static_cast<std::int16_t>(m.data.data32[2] >> 16);
            status_.y = static_cast<std::int16_t>(m.data.data32[2] & 0xffff);
            status_.w = static_cast<std::uint16_t>(m.data.data32[3] >> 16);
            status_.h = static_cast<std::uint16_t>(m.data.data32[3] & 0xffff);
            if (source_ != nullptr) source_->GiveFeedback(status_.accepted ? DROPEFFECT_COPY & okEffects_ : DROPEFFECT_NONE);
            break;
        }
        case XCB_SELECTION_REQUEST: serve(reinterpret_cast<const xcb_selection_request_event_t&>(event)); break;
        case XCB_SELECTION_CLEAR: {
            const auto& s = reinterpret_cast<const xcb_selection_clear_event_t&>(event);
            if (s.selection == x_->atom(kSelection) && s.owner == window_) selectionLost_ = true;
            break;
        }
        case XCB_KEY_PRESS: {
            const auto& k = reinterpret_cast<const xcb_key_press_event_t&>(event);
            if (std::find(escapeKeys_.begin(), escapeKeys_.end(), k.detail) != escapeKeys_.end()) escapePressed_ = true;
            break;
        }
        default: break;
    }
    return !selectionLost_;
}

void XdndDrag::pumpEvents(Clock::time_point until) {
    while (const EventPtr e = x_->nextEvent(until)) handle(*e);
}

// ---- the drag ----

HRESULT XdndDrag::run(IDropSource* source, std::uint32_t okEffects, std::uint32_t* effect) {
    source_ = source;
    if (source_->QueryInterface(IID_IDropSourceNotify, reinterpret_cast<void**>(&notify_)) != S_OK) notify_ = nullptr;
    okEffects_ = okEffects;
    *effect = DROPEFFECT_NONE;
    HRESULT result = DRAGDROP_S_CANCEL;
    for (;;) {
        pumpEvents(Clock::now());
        std::int16_t x = 0;
        std::int16_t y = 0;
        bool button = false;
        if (stop_.load() || selectionLost_ || !readPointer(x, y, button)) {
            leave();
            break;
        }
        const bool escape = std::exchange(escapePressed_, false) || escapeHeld();
        const HRESULT answer = source_->QueryContinueDrag(escape ? TRUE : FALSE, button ? MK_LBUTTON : 0);
        if (answer == S_OK) {
            track(x, y);
            pumpEvents(Clock::now() + options_.pollInterval);
            continue;
        }
        if (answer != DRAGDROP_S_DROP) {
            leave();
            break;
        }
        // Dropped: on the target under the pointer once it accepted the last position, else nowhere.
        result = DRAGDROP_S_DROP;
        track(x, y);
        if (waitForStatus() && status_.accepted) {
            send(target_, x_->atom(kDrop), 0, ownerTime_, 0, 0);
            dropped_ = true;
            *effect = DROPEFFECT_COPY & okEffects_;
        } else {
            leave();
        }
        break;
    }
    if (notify_ != nullptr) notify_->Release();
    notify_ = nullptr;
    source_ = nullptr;
    // The pointer and keyboard go back at once; the selection stays for the target's requests.
    xcb_connection_t* c = x_->get();
    if (std::exchange(pointerGrabbed_, false)) xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
    if (std::exchange(keyboardGrabbed_, false)) xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
    x_->flush();
    return result;
}

bool XdndDrag::finish() {
    if (!dropped_) return false;
    auto deadline = Clock::now() + options_.finishWait;
    while (!stop_.load()) {
        const EventPtr e = x_->nextEvent(std::min(deadline, Clock::now() + kStopCheck));
        if (!e) {
            if (x_->broken() || Clock::now() >= deadline) return false;
            continue;
        }
        if (eventType(*e) == XCB_CLIENT_MESSAGE) {
            const auto& m = reinterpret_cast<const xcb_client_message_event_t&>(*e);
            const xcb_window_t from = m.data.data32[0];
            if (m.format == 32 && m.type == x_->atom(kFinished) && (from == target_.window || from == target_.sendTo)) {
                // Before version 5 a target does not say whether it succeeded.
                return target_.version < 5 || (m.data.data32[1] & 1) != 0;
            }
            continue;
        }
        if (eventType(*e) == XCB_SELECTION_REQUEST) {
            serve(reinterpret_cast<const xcb_selection_request_event_t&>(*e));
            deadline = Clock::now() + options_.finishWait;
        }
    }
    return false;
}

// ---- the selection ----

void XdndDrag::notify(const xcb_selection_request_event_t& request, xcb_atom_t property) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = request.time;
    n.requestor = request.requestor;
    n.selection = request.selection;
    n.target = request.target;
    n.property = property;
    sendEvent(x_->get(), request.requestor, n);
    x_->flush();
}

void XdndDrag::serve(const xcb_selection_request_event_t& request) {
    xcb_connection_t* c = x_->get();
    // An obsolete requestor names no property: the target's name serves.
    const xcb_atom_t property = request.property != XCB_NONE ? request.property : request.target;
    // A request made before this drag took the selection is an earlier drag's.
    if (request.selection != x_->atom(kSelection) || request.owner != window_ ||
        (request.time != XCB_CURRENT_TIME && later(ownerTime_, request.time))) {
        notify(request, XCB_NONE);
        return;
    }
    if (request.target == x_->atom(kTargets)) {
        std::vector<xcb_atom_t> targets = {x_->atom(kTargets), x_->atom(kTimestamp)};
        targets.insert(targets.end(), types_.begin(), types_.end());
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(targets.size()), targets.data());
        notify(request, property);
        return;
    }
    if (request.target == x_->atom(kTimestamp)) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_INTEGER, 32, 1, &ownerTime_);
        notify(request, property);
        return;
    }
    const std::optional<std::string> answer = offers(request.target) ? answerFor(request.target) : std::nullopt;
    if (!answer) {
        notify(request, XCB_NONE);
        return;
    }
    if (answer->size() > x_->maxChunkBytes()) {
        writeInParts(request, property, request.target, *answer);
        return;
    }
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, request.target, 8,
                        static_cast<std::uint32_t>(answer->size()), answer->data());
    notify(request, property);
}

bool XdndDrag::writeInParts(const xcb_selection_request_event_t& request, xcb_atom_t property, xcb_atom_t type,
                            const std::string& bytes) {
    // INCR: the size first, then a part each time the requestor deleted the last one, then an
    // empty part. Each part waits for the requestor at most finishWait.
    xcb_connection_t* c = x_->get();
    const xcb_window_t requestor = request.requestor;
    const std::uint32_t watch = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, &watch);
    const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), UINT32_MAX));
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, x_->atom(kIncr), 32, 1, &size);
    notify(request, property);
    const std::size_t chunk = x_->maxChunkBytes();
    std::size_t offset = 0;
    bool whole = false;
    for (;;) {
        const EventPtr deleted = x_->waitFor(
            [requestor, property](const xcb_generic_event_t& e) {
                if (eventType(e) != XCB_PROPERTY_NOTIFY) return false;
                const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(e);
                return p.window == requestor && p.atom == property && p.state == XCB_PROPERTY_DELETE;
            },
            Clock::now() + options_.finishWait);
        if (!deleted || stop_.load()) break;
        const std::size_t n = std::min(chunk, bytes.size() - offset);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, type, 8, static_cast<std::uint32_t>(n),
                            bytes.data() + offset);
        x_->flush();
        if (n == 0) {
            whole = true;
            break;
        }
        offset += n;
    }
    const std::uint32_t none = 0;
    xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, &none);
    x_->flush();
    return whole;
}

std::optional<std::string> XdndDrag::answerFor(xcb_atom_t type) {
    if (type == x_->atom(kUriList)) return uriList();
    if (type == x_->atom(kDirectSave)) return directSave();
    if (type == x_->atom(kTextPlain) && !asciiText_) return std::nullopt;
    return text();
}

std::optional<std::string> XdndDrag::uriList() {
    // The file list: downloaded (by the data object) when the target asks for it.
    FORMATETC f{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM m;
    if (data_->GetData(&f, &m) != S_OK) return std::nullopt;
    const std::vector<std::uint8_t> block = bytesOf(m);
    releaseStgMedium(&m);
    const auto list = decodeDropFiles(block.data(), block.size());
    if (!list) return std::nullopt;
    std::string out;
    for (const std::string& p : list->paths) {
        const std::string path = list->header.fWide != FALSE ? p : platform::codepage::ansiToUtf8(p);
        if (path.empty() || path.front() != '/') continue;
        out += fileUri(path) + "\r\n";
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::string> XdndDrag::text() {
    FORMATETC f{CF_UNICODETEXT, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM m;
    if (data_->GetData(&f, &m) != S_OK) return std::nullopt;
    const std::vector<std::uint8_t> block = bytesOf(m);
    releaseStgMedium(&m);
    std::u16string wide;
    for (std::size_t i = 0; i + 1 < block.size(); i += 2) {
        const auto unit = static_cast<char16_t>(block[i] | block[i + 1] << 8);
        if (unit == 0) break;
        wide.push_back(unit);
    }
    return platform::utf::utf16ToUtf8Lossy(wide);
}

std::string XdndDrag::directSave() {
    // The target wrote where the file goes into our window's property; the file is made there
    // (never over a file that is there, never through a link another account could set) from the
    // virtual file's stream. "S": saved; "E": not (the target tells the user; our log says why).
    std::string place;
    const auto refuse = [this, &place](const std::string& reason) {
        say("direct save" + (place.empty() ? std::string() : " to " + place) + " not made: " + reason);
        return std::string("E");
    };
    const auto where = x_->property(window_, x_->atom(kDirectSave), kMaxUriBytes);
    if (!where || where->format != 8) return refuse("the target named no place (no \"XdndDirectSave0\" text)");
    const auto path = localPathOfUri(where->bytes, hostName());
    if (!path) return refuse("the place the target named is no file: URI of this computer");
    place = printable(*path);
    const std::filesystem::path file(*path);
    const std::string name = file.filename().string();
    if (name.empty() || name == "." || name == "..") return refuse("the place names no file");
    // The folder is the one the user dropped into: a team folder, a disk every account may write
    // and the folders below them are as good as the user's own, and the user's links lead where
    // the user set them. What must not choose where the file goes is a link of another account,
    // so the folder is walked from the root name by name, holding each folder open, following only
    // root's and the user's links, and the file is made in the folder the walk holds, never by
    // looking its path up again (which whoever may write a folder on the way could have renamed).
    std::string why;
    const Fd dir(platform::openChosenFolder(file.parent_path(), static_cast<std::uint32_t>(::geteuid()), &why));
    if (dir.fd < 0) return refuse(printable(why));
    const Fd out(::openat(dir.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out.fd < 0) return refuse(std::strerror(errno));
    FORMATETC f{registerClipboardFormat(CFSTR_FILECONTENTS), nullptr, DVASPECT_CONTENT, 0, TYMED_ISTREAM};
    STGMEDIUM m;
    std::string failure;
    if (data_->GetData(&f, &m) != S_OK || m.tymed != TYMED_ISTREAM || m.pstm == nullptr) {
        failure = "the file's stream could not be had";
    } else {
        std::vector<char> buf(kCopyChunk);
        for (;;) {
            std::uint32_t got = 0;
            const HRESULT hr = m.pstm->Read(buf.data(), static_cast<std::uint32_t>(buf.size()), &got);
            if (got > 0 && !platform::writeWhole(out.fd, buf.data(), got)) {
                failure = std::string("writing the file failed: ") + std::strerror(errno);
                break;
            }
            if (!succeeded(hr)) failure = "the file did not come whole (its download failed or was cancelled)";
            if (hr != S_OK || got == 0) break;
        }
        releaseStgMedium(&m);
    }
    if (failure.empty()) return "S";
    // The part goes, and only it: in a folder others may write, the name may hold another file by now.
    struct stat made {};
    struct stat there {};
    if (::fstat(out.fd, &made) == 0 && ::fstatat(dir.fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        made.st_dev == there.st_dev && made.st_ino == there.st_ino) {
        ::unlinkat(dir.fd, name.c_str(), 0);
    }
    return refuse(failure);
}

void XdndDrag::say(const std::string& line) const {
    if (options_.log) options_.log(line);
}

// ---- file URIs ----

std::string fileUri(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (const char ch : path) {
        const auto u = static_cast<unsigned char>(ch);
        const bool plain = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
                           u == '.' || u == '_' || u == '~' || u == '/';
        if (plain) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 0xF]);
        }
    }
    return out;
}

std::optional<std::string> localPathOfUri(std::string_view uri, std::string_view localHost) {
    while (!uri.empty() && (uri.back() == '\n' || uri.back() == '\r' || uri.back() == '\0')) uri.remove_suffix(1);
    const auto lower = [](std::string_view s) {
        std::string out(s);
        for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return out;
    };
    if (uri.size() < 5 || lower(uri.substr(0, 5)) != "file:") return std::nullopt;
    std::string_view rest = uri.substr(5);
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        const std::string host = lower(rest.substr(0, slash));
        if (!host.empty() && host != "localhost" && host != lower(localHost)) return std::nullopt;
        rest.remove_prefix(slash);
    }
    if (rest.empty() || rest.front() != '/' || rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    auto path = utf::percentDecoded(rest);
    if (!path || path->find('\0') != std::string::npos) return std::nullopt;
    return path;
}

}  // namespace platform::x11
