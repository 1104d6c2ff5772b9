#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.h"
#include "platform/operation_threads.h"

namespace platform::sim {

// What the scripted drop target does during one drag. The pointer enters the windows in order
// (the drop source is told the window; the drop source looks at the window's parent), each
// window's target may ask for data as it is entered, then the user drops on the last window (or
// presses Esc) and that window's target takes the data as a file manager does.
//
// Actions, at an entry or at the drop:
//   "formats"               list the offered formats (EnumFormatEtc)
//   "virtualFiles"          read "FileGroupDescriptor", then each "FileContents" stream; the
//                           streams are read on reader threads, after the drop returned when the
//                           source allows an asynchronous operation
//   "fileGroupDescriptorW"  ask for the wide descriptor format
//   "fileDrop"              ask for the file list (CF_HDROP); at the drop, copy each listed file
//   "text"                  ask for CF_UNICODETEXT
struct DropScript {
    struct Step {
        std::optional<std::string> parentTitle;  // UTF-8; none: a window without parent
        std::vector<std::string> actions;
    };
    std::vector<Step> windows;
    bool escape = false;               // end with Esc instead of a drop
    std::vector<std::string> onDrop;   // actions of the last window's target at the drop
    bool async = true;                 // start an asynchronous operation when the source offers it
    int readers = 2;                   // reader threads for the streams, 1..8
    std::uint32_t chunk = 65536;       // bytes per Read, 1..1 MiB
    std::uint32_t effect = com::DROPEFFECT_COPY;  // what the target answers at the drop
    std::filesystem::path saveTo;      // where the target writes what it received; empty: nowhere
    std::filesystem::path report;      // where the report (JSON) goes when the drag is done

    // Parses the JSON form ({"windows":[{"parentTitle":..., "actions":[...]}], "escape":...,
    // "onDrop":[...], "async":..., "readers":..., "chunk":..., "effect":..., "saveTo":...,
    // "report":...}); nullopt with *error for anything else.
    static std::optional<DropScript> fromJson(std::string_view text, std::string* error = nullptr);
};

// A desktop with a scripted drop target. Each drag takes its script from the function given (by
// default: the JSON file named by HARBO_DROP_TARGET, read at each drag; without it the user drops
// where no window takes anything). After each drag the target writes a report (JSON) of what it
// saw: "result", "effect", "entered" (titles and answers), "formats", "descriptors", "files"
// (each virtual file read: name, bytes, last answer, whether it was read on the drag thread),
// "fileDrop" (answer, paths, header), "text", "asyncStarted", "endOperation", "dragImage" and
// "messageBoxes".
class SimDesktop final : public com::IDesktop {
public:
    using ScriptSource = std::function<std::optional<DropScript>()>;
    // At most this many asynchronous operations run at once; a further drop is served inside the
    // drop call.
    static constexpr std::size_t kMaxAsyncOperations = 16;

    explicit SimDesktop(ScriptSource source = {});
    // Waits for the operations still running (their streams' reads end with the transfers' own
    // time-outs) and joins their threads.
    ~SimDesktop() override;
    SimDesktop(const SimDesktop&) = delete;
    SimDesktop& operator=(const SimDesktop&) = delete;

    com::HRESULT doDragDrop(com::IDataObject* data, com::IDropSource* source, std::uint32_t okEffects,
                            std::uint32_t* effect) override;
    com::HRESULT createInstance(const Guid& clsid, const Guid& iid, void** out) override;
    int messageBox(com::HWND owner, std::string_view text, std::string_view caption, std::uint32_t type) override;

    // The script of HARBO_DROP_TARGET (nullopt without one, or when it cannot be read: logged to
    // standard error).
    static std::optional<DropScript> scriptFromEnvironment();

    // Waits until no asynchronous operation runs (false on time-out).
    bool waitIdle(std::chrono::milliseconds timeout);
    // The reports of the drags so far (the last 32), oldest first.
    std::vector<std::string> reports() const;

    // Called by the drag-image helper.
    void noteDragImage(int width, int height, int offsetX, int offsetY, std::uint32_t colorKey);

private:
    struct DragRun;

    void runActions(DragRun& run, const std::vector<std::string>& actions, bool atDrop);
    void readStreams(DragRun& run);
    void finish(DragRun& run);

    ScriptSource source_;
    mutable std::mutex mutex_;
    std::deque<std::string> reports_;
    std::vector<std::string> pendingMessages_;  // message boxes shown before the next drag
    std::optional<std::string> pendingImage_;   // the drag image set before the next drag (JSON)
    std::vector<std::unique_ptr<com::Window>> windows_;
    OperationThreads operations_{kMaxAsyncOperations};  // last: joined before the rest goes
};

}  // namespace platform::sim
