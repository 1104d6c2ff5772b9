#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop.h"
#include "platform/operation_threads.h"

// The desktop of an X11 display: DoDragDrop is a drag source of the X drag-and-drop protocol
// (XDND, versions 3 to 5) and of its direct-save extension (XdndDirectSave0).
//
// How the system's drag maps onto it:
//   the drag            a window of our own (never shown) owns the selection XdndSelection; the
//                       pointer and Esc are grabbed when no other client holds them, and read
//                       from the server every poll interval in any case
//   DragEnterTarget /   the top-level window under the pointer that carries XdndAware (searched
//   DragLeaveTarget     down from the root, through XdndProxy); its title (_NET_WM_NAME, else
//                       WM_NAME) is the title of the window's parent the drop source looks at
//   the target's answer XdndEnter (the offered types), XdndPosition (the pointer, the copy action)
//                       and its XdndStatus; GiveFeedback with the accepted effect
//   QueryContinueDrag   asked every poll interval with Esc and the first button; DRAGDROP_S_DROP
//                       drops (XdndDrop once the target accepted the last position, else
//                       XdndLeave: no drop), DRAGDROP_S_CANCEL cancels (XdndLeave)
//   GetData             the target's selection requests, answered from the data object:
//                       "text/uri-list" from CF_HDROP, "text/plain;charset=utf-8", "UTF8_STRING"
//                       (and "text/plain" for ASCII) from CF_UNICODETEXT, "XdndDirectSave0" from
//                       the one "FileContents" stream of a single virtual file, written where the
//                       target says; long answers go in parts (INCR)
//   Start/EndOperation  when the data object allows an asynchronous operation the drop returns at
//                       once and the rest of the conversation (the target's requests, XdndFinished)
//                       runs on a thread of the desktop, between StartOperation and EndOperation
// Every wait on the target is bounded (Options): a target that never answers ends the drag as no
// drop, one that never finishes ends its operation.
namespace platform::x11 {

// A desktop that is not there: every drag fails at once (E_FAIL) with the reason given.
class UnavailableDesktop final : public com::IDesktop {
public:
    explicit UnavailableDesktop(std::string reason) : reason_(std::move(reason)) {}
    com::HRESULT doDragDrop(com::IDataObject*, com::IDropSource*, std::uint32_t, std::uint32_t* effect) override;
    com::HRESULT createInstance(const Guid& clsid, const Guid& iid, void** out) override;
    int messageBox(com::HWND, std::string_view, std::string_view, std::uint32_t) override { return com::IDOK; }
    std::string lastError() const override { return reason_; }

private:
    const std::string reason_;
};

class X11Desktop final : public com::IDesktop {
public:
    struct Options {
        std::chrono::milliseconds pollInterval{15};  // how often the pointer and the keyboard are read
        // How long a drop waits for the target's answer to the last position.
        std::chrono::milliseconds statusWait{3000};
        // How long after the drop, and after each request it served, the drag waits for the
        // target's next request or its XdndFinished.
        std::chrono::milliseconds finishWait{30000};
        std::chrono::milliseconds serverWait{5000};  // for a reply of the X server
        // Where the desktop says what the caller's log should hold (why a direct save was not
        // made); the lines are dropped when it is empty. Called on the drag's or its operation's
        // thread.
        std::function<void(const std::string& line)> log;
    };
    // At most this many drops finish on threads of their own at once; a further one finishes
    // inside its DoDragDrop.
    static constexpr std::size_t kMaxAsyncOperations = 16;

    explicit X11Desktop(Options options);
    X11Desktop() : X11Desktop(Options{}) {}
    // Ends the operations still running (at their next step; a transfer running then ends with
    // its own bounds or a cancel) and joins their threads.
    ~X11Desktop() override;
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    // The display of the next drags ("host:n.s" as DISPLAY names it).
    void useDisplay(std::string display);

    com::HRESULT doDragDrop(com::IDataObject* data, com::IDropSource* source, std::uint32_t okEffects,
                            std::uint32_t* effect) override;
    // No drag image on this desktop: the helper class is not there (REGDB_E_CLASSNOTREG).
    com::HRESULT createInstance(const Guid& clsid, const Guid& iid, void** out) override;
    // Nothing is shown: the caller has logged what the box would say.
    int messageBox(com::HWND, std::string_view, std::string_view, std::uint32_t) override { return com::IDOK; }
    std::string lastError() const override;

    // Waits until no drop is finishing on a thread (false at the time-out).
    bool waitIdle(std::chrono::milliseconds timeout) { return operations_.waitIdle(timeout); }

private:
    void fail(std::string reason);

    const Options options_;
    mutable std::mutex mutex_;
    std::string display_;
    std::string lastError_;
    std::atomic<bool> stopping_{false};
    OperationThreads operations_{kMaxAsyncOperations};  // last: joined before the rest goes
};

// "file://" URIs of local paths, as text/uri-list and direct save carry them.
// The URI of an absolute path: every byte but the unreserved ones and "/" percent-encoded.
std::string fileUri(std::string_view path);
// The local path a "file:" URI names: the host empty, "localhost" or localHost; percent escapes
// decoded; absolute, without NUL; nullopt for anything else.
std::optional<std::string> localPathOfUri(std::string_view uri, std::string_view localHost);

}  // namespace platform::x11
