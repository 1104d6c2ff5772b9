#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "XConnection.h"
#include "platform/desktop.h"
#include "platform/x11_desktop.h"

namespace platform::x11 {

// One drag over an X11 display, as the source of the XDND protocol: its own connection and
// (never shown) window, the target under the pointer and the conversation with it, and the
// answers to the target's selection requests from the data object. Used by one thread at a time:
// the drag's, then, after an asynchronous drop, the operation's.
class XdndDrag {
public:
    // Holds a reference to data for its whole life; source only during run().
    XdndDrag(std::unique_ptr<XConnection> x, com::IDataObject* data, const X11Desktop::Options& options,
             const std::atomic<bool>& stop);
    // Leaves the pointer and keyboard and takes the window down.
    ~XdndDrag();
    XdndDrag(const XdndDrag&) = delete;
    XdndDrag& operator=(const XdndDrag&) = delete;

    // The window, the offer (the types the data object gives), the selection and the grabs.
    // False (error says why) when the drag cannot start.
    bool start(std::string* error);
    // The drag until the drop source drops or cancels: DRAGDROP_S_DROP (effect: what the target
    // accepted, DROPEFFECT_NONE for no drop) or DRAGDROP_S_CANCEL.
    com::HRESULT run(com::IDropSource* source, std::uint32_t okEffects, std::uint32_t* effect);
    // Whether an XdndDrop went to a target (which will now ask for the data).
    bool dropped() const { return dropped_; }
    // After a drop: serves the target's requests until it sends XdndFinished, or falls silent for
    // finishWait, or the desktop stops. True when the target finished and said it succeeded.
    bool finish();

private:
    struct Target {
        xcb_window_t window = XCB_NONE;  // the XdndAware top-level window
        xcb_window_t sendTo = XCB_NONE;  // where its messages go (its proxy, or itself)
        std::uint32_t version = 0;
    };
    struct Status {
        bool pending = false;  // a position went out and its answer has not come
        bool accepted = false;
        xcb_atom_t action = XCB_NONE;
        bool wantsAll = true;  // the target wants positions inside its rectangle too
        std::int16_t x = 0, y = 0;
        std::uint16_t w = 0, h = 0;
    };
    enum class Step { Go, Drop, Cancel };

    // ---- the offer ----
    void buildOffer();
    std::optional<std::string> directSaveName();
    bool offers(xcb_atom_t type) const;

    // ---- input ----
    bool readPointer(std::int16_t& x, std::int16_t& y, bool& button);
    bool escapeHeld();
    void findEscapeKeys();
    void grabInput();

    // ---- targets ----
    Target targetAt(std::int16_t x, std::int16_t y);
    // The window's drops: where its messages go and the version it speaks; nullopt when it takes
    // none. Looked up once per window and drag.
    std::optional<Target> dropsOf(xcb_window_t window);
    com::HWND windowFor(xcb_window_t window);
    std::string titleOf(xcb_window_t window);
    void track(std::int16_t x, std::int16_t y);
    void enter(const Target& target);
    void leave();
    void sendPosition();
    bool waitForStatus();

    // ---- messages and events ----
    void send(const Target& target, xcb_atom_t type, std::uint32_t d1, std::uint32_t d2, std::uint32_t d3,
              std::uint32_t d4);
    // Handles one event; false when the drag cannot go on (the selection was taken).
    bool handle(const xcb_generic_event_t& event);
    void pumpEvents(Clock::time_point until);
    std::optional<xcb_timestamp_t> serverTime();

    // ---- the selection ----
    void serve(const xcb_selection_request_event_t& request);
    std::optional<std::string> answerFor(xcb_atom_t type);
    std::optional<std::string> uriList();
    std::optional<std::string> text();
    std::string directSave();
    // A line for the caller's log (Options::log).
    void say(const std::string& line) const;
    void notify(const xcb_selection_request_event_t& request, xcb_atom_t property);
    bool writeInParts(const xcb_selection_request_event_t& request, xcb_atom_t property, xcb_atom_t type,
                      const std::string& bytes);

    std::unique_ptr<XConnection> x_;
    com::IDataObject* data_;
    com::IDropSource* source_ = nullptr;
    com::IDropSourceNotify* notify_ = nullptr;
    const X11Desktop::Options options_;
    const std::atomic<bool>& stop_;

    xcb_window_t window_ = XCB_NONE;
    xcb_timestamp_t ownerTime_ = XCB_CURRENT_TIME;
    bool pointerGrabbed_ = false;
    bool keyboardGrabbed_ = false;
    bool escapePressed_ = false;
    bool selectionLost_ = false;
    std::vector<xcb_keycode_t> escapeKeys_;

    std::vector<xcb_atom_t> types_;  // offered, in order
    bool asciiText_ = false;

    Target target_;
    Status status_;
    bool positionDirty_ = false;
    std::int16_t x_pos_ = 0, y_pos_ = 0;
    std::uint32_t okEffects_ = com::DROPEFFECT_COPY;
    bool dropped_ = false;

    // The windows the drop source is shown, by X window: a window and its parent, whose title is
    // the top-level window's. Bounded; they live as long as the drag.
    std::map<xcb_window_t, std::unique_ptr<com::Window>> windows_;
    std::vector<std::unique_ptr<com::Window>> parents_;
    std::map<xcb_window_t, std::optional<Target>> known_;  // dropsOf's answers
    Clock::time_point lookedUp_{};                         // when the target under the pointer was found
};

}  // namespace platform::x11
