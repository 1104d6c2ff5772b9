#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dropwell/DragInfo.h"
#include "ipc/PipeEventQueue.h"
#include "platform/desktop.h"

namespace dropwell {

class KeptFolders;

// One file of a drag as the front end gives it.
struct DragFileSpec {
    std::string fileName;  // UTF-8
    std::int64_t fileSize = 0;
    std::int64_t date = 0;  // milliseconds since 1970-01-01 00:00 UTC
};

// The options of startDrag.
struct DragOptions {
    std::vector<DragFileSpec> files;
    std::string dragImage;  // a bitmap file shown under the pointer
    std::string tempRoot;   // accepted, not used
    std::string hostname;
    std::string postBody;
    std::string cuid;
    std::string type;
    std::int64_t port = kDefaultPhonePort;
    std::string pinnedPublicKey;  // "sha256//<base64>" items joined by ";"; empty: no pin
};

// Where a drag runs: the desktop, the front end's pipe, the bound on making a stream.
struct DragEnvironment {
    platform::com::IDesktop& desktop;
    PipeOptions pipe;
    std::chrono::milliseconds streamWait{10000};
    // Where the list's files wait for the target after the drag; none: the process's own store.
    KeptFolders* keptFolders = nullptr;
};

// What must be right before a drag can start: the phone's address (host name and port) and the
// key pin. The reason when something is not, nullopt when all is.
std::optional<std::string> checkDragOptions(const DragOptions& options);

// The file drag on the calling thread, around the desktop's DoDragDrop: the data object with its
// formats, the drop source with the drag image, the drag, and the end of the drag's own reference
// (at once when the target took the data synchronously, else when it ends its operation). The
// options must have passed checkDragOptions and hold at least one file. True once the drag ran.
bool runFileDrag(const DragOptions& options, DragEnvironment& environment);

// The text drag: CF_UNICODETEXT, synchronous, no drag image. Shuts logging down at its end.
bool runTextDrag(const std::string& text, DragEnvironment& environment);

}  // namespace dropwell
