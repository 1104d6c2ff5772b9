/*
 * Plays the desktop's part in an OLE drag: it moves over scripted windows, reads the data object
 * as a drop target would, and records what it saw as JSON. doDragDrop() leads the run, from
 * fetching the script and the pending message boxes and image to the drop or cancel. runActions()
 * asks for the data but only collects content streams; readStreams() reads those on threads of its
 * own, and finish() publishes the report. If the data object agrees to an asynchronous operation,
 * these last two steps run in operations_, possibly after doDragDrop() has returned.
 */
#include "platform/sim_desktop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/code_page.h"
#include "platform/safe_files.h"
#include "platform/com_object.h"
#include "platform/settings.h"
#include "platform/utf.h"

namespace platform::sim {

using namespace platform::com;
using nlohmann::json;

namespace {

// Limits on what is read and kept: 1 << 20 is 1,048,576 bytes of script. Of the reports the oldest
// go first, while message boxes over the limit are the ones not recorded.
constexpr std::size_t kMaxScriptBytes = 1 << 20;
constexpr std::size_t kMaxReports = 32;
constexpr std::size_t kMaxPendingMessages = 64;
constexpr std::size_t kMaxWindows = 256;

// Pads to eight digits, so S_OK reads 0x00000000 and E_NOTIMPL 0x80004001. Ten characters and the
// terminator fit the buffer.
std::string hex(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "0x%08X", static_cast<unsigned>(hr));
    return buf;
}

// Predefined formats have no registered name, so the two used here are named by hand; a format
// without any name becomes its decimal number.
std::string formatName(CLIPFORMAT cf) {
    if (cf == CF_HDROP) return "CF_HDROP";
    if (cf == CF_UNICODETEXT) return "CF_UNICODETEXT";
    if (auto name = clipboardFormatName(cf)) return *name;
    return std::to_string(cf);
}

// A plain file name a target may create in its folder.
bool plainName(const std::string& name) {
    // The name comes from the dragged data: "a/b" or ".." would lead out of the folder, and an
    // embedded NUL would cut the name short in c_str().
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Creates saveTo/name for writing, never through a link and never over an existing file.
int createIn(const std::filesystem::path& folder, const std::string& name) {
    // Returns a descriptor the caller must close, or -1. An empty folder means that nothing is to
    // be saved.
    if (folder.empty() || !plainName(name)) return -1;
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    // Opened relative to the directory handle, so the folder that was opened is the one used, even
    // if its path changes meanwhile. Because of O_EXCL, the second of two files with the same name
    // gets -1.
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    ::close(dir);
    return fd;
}

// Copies a listed file into the target's folder, as a file manager copies a dropped file.
json copyListedFile(const std::string& path, const std::filesystem::path& saveTo) {
    json entry = {{"path", path}};
    // O_NONBLOCK keeps the open from hanging on a FIFO; the check below then lets only regular
    // files through.
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    if (in < 0 || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (in >= 0) ::close(in);
        entry["copied"] = false;
        return entry;
    }
    // This may be -1, when there is no folder or the name is taken. The loop still reads the
    // source to its end and counts its bytes.
    const int out = createIn(saveTo, std::filesystem::path(path).filename().string());
    std::int64_t bytes = 0;
    char buf[65536];
    bool ok = true;
    for (;;) {
        const ssize_t r = ::read(in, buf, sizeof(buf));
        // An interrupted read is tried again; any other error ends the loop, as does 0 at the end
        // of the file.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) ok = false;
        if (r <= 0) break;
        bytes += r;
        if (out >= 0 && !platform::writeWhole(out, buf, static_cast<std::size_t>(r))) ok = false;
    }
    ::close(in);
    if (out >= 0) ::close(out);
    entry["copied"] = ok;
    entry["bytes"] = bytes;
    return entry;
}

// The drag-image helper: keeps the image it is given (and owns its bitmap) and tells the desktop.
class SimDragImageHelper final : public RefCounted<IDragSourceHelper2> {
public:
    explicit SimDragImageHelper(SimDesktop* desktop) : desktop_(desktop) {}

    HRESULT QueryInterface(const Guid& iid, void** out) override {
        return answerQuery<IDragSourceHelper2>(this, iid, out, {IID_IDragSourceHelper, IID_IDragSourceHelper2});
    }
    HRESULT InitializeFromBitmap(const SHDRAGIMAGE* image, IDataObject* data) override {
        if (image == nullptr || data == nullptr || image->hbmpDragImage == nullptr) return E_INVALIDARG;
        BITMAP info;
        if (!getBitmapInfo(image->hbmpDragImage, &info)) return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        // The helper takes the bitmap over only from here on; after the E_INVALIDARG returns above
        // it still belongs to the caller. An image given earlier is freed first.
        if (bitmap_ != nullptr) deleteBitmap(bitmap_);
        bitmap_ = image->hbmpDragImage;
        desktop_->noteDragImage(image->sizeDragImage.cx, image->sizeDragImage.cy, image->ptOffset.x,
                                image->ptOffset.y, image->crColorKey);
        return S_OK;
    }
    HRESULT InitializeFromWindow(HWND, POINT*, IDataObject*) override { return E_NOTIMPL; }
    HRESULT SetFlags(std::uint32_t) override { return S_OK; }

private:
    // Private, because the object ends through Release() and not by a delete from outside.
    ~SimDragImageHelper() override {
        if (bitmap_ != nullptr) deleteBitmap(bitmap_);
    }

    // Not owned: the desktop must outlive its helpers.
    SimDesktop* desktop_;
    std::mutex mutex_;
    HBITMAP bitmap_ = nullptr;
};

// A missing key is no error: out keeps its default and the result is true. Only a value that
// cannot be converted gives false and, if wanted, a message.
template <typename T>
bool readField(const json& j, const char* key, T& out, std::string* error) {
    if (!j.contains(key)) return true;
    try {
        out = j.at(key).get<T>();
        return true;
    } catch (const json::exception&) {
        if (error != nullptr) *error = std::string("\"") + key + "\" has the wrong type";
        return false;
    }
}

}  // namespace

// ---- the script ----

std::optional<DropScript> DropScript::fromJson(std::string_view text, std::string* error) {
    // The last argument turns parse exceptions off, so bad text comes back as a discarded value.
    const json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        if (error != nullptr) *error = "not a JSON object";
        return std::nullopt;
    }
    DropScript s;
    std::string saveTo;
    std::string report;
    // The chain stops at the first field with a wrong type, so the error names that one.
    if (!readField(j, "escape", s.escape, error) || !readField(j, "onDrop", s.onDrop, error) ||
        !readField(j, "async", s.async, error) || !readField(j, "readers", s.readers, error) ||
        !readField(j, "chunk", s.chunk, error) || !readField(j, "effect", s.effect, error) ||
        !readField(j, "saveTo", saveTo, error) || !readField(j, "report", report, error)) {
        return std::nullopt;
    }
    s.saveTo = saveTo;
    s.report = report;
    // Without a reader the streams would be neither read nor released, and a chunk of 0 would make
    // each read come back empty.
    if (s.readers < 1 || s.readers > 8 || s.chunk < 1 || s.chunk > (1u << 20)) {
        if (error != nullptr) *error = "readers must be 1..8 and chunk 1..1048576";
        return std::nullopt;
    }
    if (j.contains("windows")) {
        if (!j["windows"].is_array() || j["windows"].size() > kMaxWindows) {
            // The text repeats the value of kMaxWindows, so the two must change together.
            if (error != nullptr) *error = "\"windows\" must be an array of at most 256";
            return std::nullopt;
        }
        for (const json& w : j["windows"]) {
            if (!w.is_object()) {
                if (error != nullptr) *error = "a window must be an object";
                return std::nullopt;
            }
            Step step;
            // Missing or null means a window without a parent, while an empty string means a
            // parent with an empty title.
            if (w.contains("parentTitle") && !w["parentTitle"].is_null()) {
                std::string title;
                if (!readField(w, "parentTitle", title, error)) return std::nullopt;
                step.parentTitle = title;
            }
            if (!readField(w, "actions", step.actions, error)) return std::nullopt;
            s.windows.push_back(std::move(step));
        }
    }
    return s;
}

// Returns nothing when the variable is unset or the script is unusable; doDragDrop() then goes on
// with a default DropScript.
std::optional<DropScript> SimDesktop::scriptFromEnvironment() {
    const char* path = std::getenv("HARBO_DROP_TARGET");
    if (path == nullptr || path[0] == '\0') return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    // Room for one byte over the limit tells a file that is too long from one that just fits:
    // 1,048,576 bytes pass, 1,048,577 do not.
    std::string text(kMaxScriptBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    // A file that could not be opened also ends here, since nothing was read and the text is
    // empty.
    std::string error = in.bad() || text.empty() ? "cannot be read" : "";
    if (text.size() > kMaxScriptBytes) error = "is too long";
    std::optional<DropScript> script;
    if (error.empty()) script = DropScript::fromJson(text, &error);
    if (!script) std::fprintf(stderr, "drop target script %s: %s\n", settingsLine(path).c_str(), settingsLine(error).c_str());
    return script;
}

// ---- one drag ----

struct SimDesktop::DragRun {
    DropScript script;
    // Borrowed; doDragDrop() took the reference and decides when it is released.
    IDataObject* data = nullptr;
    // Lets the report tell whether a stream was read on the thread that ran the drag.
    std::thread::id dragThread;
    json report = json::object();
    struct Stream {
        std::string name;
        // Holds one reference, which readStreams() gives back after the last read.
        IStream* stream;
    };
    std::vector<Stream> streams;
    // Kept until the run ends, because the drop source was given pointers to these windows and
    // children point to their parents.
    std::vector<std::unique_ptr<Window>> windows;
};

SimDesktop::SimDesktop(ScriptSource source) : source_(std::move(source)) {}

SimDesktop::~SimDesktop() = default;

// An asynchronous drag adds its report only when its operation finishes, so wait here before
// looking at reports().
bool SimDesktop::waitIdle(std::chrono::milliseconds timeout) { return operations_.waitIdle(timeout); }

std::vector<std::string> SimDesktop::reports() const {
    std::lock_guard lock(mutex_);
    return {reports_.begin(), reports_.end()};
}

void SimDesktop::noteDragImage(int width, int height, int offsetX, int offsetY, std::uint32_t colorKey) {
    const json image = {{"width", width}, {"height", height}, {"offset", {offsetX, offsetY}}, {"colorKey", colorKey}};
    std::lock_guard lock(mutex_);
    // Waits for the next drag to take it; a newer image replaces one not yet taken.
    pendingImage_ = image.dump();
}

int SimDesktop::messageBox(HWND, std::string_view text, std::string_view caption, std::uint32_t type) {
    const json box = {{"text", platform::codepage::ansiToUtf8(text)},
                      {"caption", platform::codepage::ansiToUtf8(caption)},
                      {"type", type}};
    std::lock_guard lock(mutex_);
    // A box over the limit is not recorded but is still answered with IDOK.
    if (pendingMessages_.size() < kMaxPendingMessages) pendingMessages_.push_back(box.dump());
    return IDOK;
}

HRESULT SimDesktop::createInstance(const Guid& clsid, const Guid& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (clsid != CLSID_DragDropHelper) return REGDB_E_CLASSNOTREG;
    auto* helper = new (std::nothrow) SimDragImageHelper(this);
    if (helper == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = helper->QueryInterface(iid, out);
    // Drops the creator's own reference. After a successful query the caller's reference keeps the
    // helper alive; after a failed one this frees it.
    helper->Release();
    return hr;
}

// Carries out the action words in order. Each known action writes to fixed keys, so one repeated
// at the drop replaces what it wrote over a window. atDrop is what makes "virtualFiles" fetch
// contents and "fileDrop" copy files.
void SimDesktop::runActions(DragRun& run, const std::vector<std::string>& actions, bool atDrop) {
    IDataObject* data = run.data;
    json& report = run.report;
    for (const std::string& action : actions) {
        if (action == "formats") {
            IEnumFORMATETC* e = nullptr;
            const HRESULT hr = data->EnumFormatEtc(DATADIR_GET, &e);
            json list = json::array();
            if (hr == S_OK && e != nullptr) {
                FORMATETC f;
                std::uint32_t got = 0;
                // The bound on the list ends the loop even if the enumerator never does.
                while (list.size() < 100000 && e->Next(1, &f, &got) == S_OK && got == 1) {
                    list.push_back({{"format", formatName(f.cfFormat)}, {"lindex", f.lindex}, {"tymed", f.tymed}});
                }
                e->Release();
            }
            report["formats"] = list;
            report["formatsResult"] = hex(hr);
        } else if (action == "virtualFiles") {
            // Index -1 asks for the data as a whole; the contents below are asked for one file at
            // a time.
            FORMATETC f{registerClipboardFormat(CFSTR_FILEDESCRIPTORA), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
            STGMEDIUM m;
            const HRESULT hr = data->GetData(&f, &m);
            report["descriptorResult"] = hex(hr);
            std::vector<FILEDESCRIPTORA> files;
            if (hr == S_OK && m.tymed == TYMED_HGLOBAL) {
                const auto* bytes = static_cast<const std::uint8_t*>(globalLock(m.hGlobal));
                report["descriptorBytes"] = globalSize(m.hGlobal);
                // Must happen before the unlock, since bytes points into the locked block; files
                // is used after the medium is gone.
                if (auto decoded = decodeFileGroupDescriptorA(bytes, globalSize(m.hGlobal))) files = std::move(*decoded);
                globalUnlock(m.hGlobal);
            }
            if (hr == S_OK) releaseStgMedium(&m);
            json descriptors = json::array();
            for (const auto& d : files) {
                // Joins two 32-bit halves: high 1 and low 2 give 0x100000002. The high half is
                // widened first, as shifting a 32-bit value by 32 is undefined.
                const std::uint64_t write = std::uint64_t{d.ftLastWriteTime.dwHighDateTime} << 32 | d.ftLastWriteTime.dwLowDateTime;
                const std::uint64_t created = std::uint64_t{d.ftCreationTime.dwHighDateTime} << 32 | d.ftCreationTime.dwLowDateTime;
                descriptors.push_back({{"name", platform::codepage::ansiToUtf8(d.cFileName)},
                                       {"flags", d.dwFlags},
                                       {"size", std::uint64_t{d.nFileSizeHigh} << 32 | d.nFileSizeLow},
                                       {"writeTime", write},
                                       {"creationTime", created}});
            }
            report["descriptors"] = descriptors;
            // Over a window only the descriptors are looked at; the contents wait for the drop.
            if (!atDrop) continue;
            const CLIPFORMAT contents = registerClipboardFormat(CFSTR_FILECONTENTS);
            json answers = json::array();
            for (std::size_t k = 0; k < files.size(); ++k) {
                // Index k stands for the k-th descriptor, so each stream can be given the name
                // from files[k].
                FORMATETC c{contents, nullptr, DVASPECT_CONTENT, static_cast<std::int32_t>(k), TYMED_ISTREAM};
                STGMEDIUM sm;
                const HRESULT got = data->GetData(&c, &sm);
                answers.push_back(hex(got));
                if (got == S_OK && sm.tymed == TYMED_ISTREAM && sm.pstm != nullptr) {
                    // Takes a reference of our own before releaseStgMedium() drops the medium's;
                    // otherwise the stream could be gone before a reader gets to it.
                    sm.pstm->AddRef();
                    run.streams.push_back({platform::codepage::ansiToUtf8(files[k].cFileName), sm.pstm});
                }
                if (got == S_OK) releaseStgMedium(&sm);
            }
            report["contentsResults"] = answers;
        } else if (action == "fileGroupDescriptorW") {
            // Only the result of asking is recorded; the data itself is released unread.
            FORMATETC f{registerClipboardFormat(CFSTR_FILEDESCRIPTORW), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
            STGMEDIUM m;
            const HRESULT hr = data->GetData(&f, &m);
            if (hr == S_OK) releaseStgMedium(&m);
            report["fileGroupDescriptorW"] = hex(hr);
        } else if (action == "fileDrop") {
            FORMATETC f{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
            STGMEDIUM m;
            const HRESULT hr = data->GetData(&f, &m);
            json entry = {{"result", hex(hr)}, {"atDrop", atDrop}};
            std::vector<std::string> paths;
            if (hr == S_OK && m.tymed == TYMED_HGLOBAL && m.hGlobal != nullptr) {
                const auto* bytes = static_cast<const std::uint8_t*>(globalLock(m.hGlobal));
                entry["bytes"] = globalSize(m.hGlobal);
                if (auto list = decodeDropFiles(bytes, globalSize(m.hGlobal))) {
                    entry["pFiles"] = list->header.pFiles;
                    entry["pt"] = {list->header.ptX, list->header.ptY};
                    entry["fNC"] = list->header.fNC;
                    entry["fWide"] = list->header.fWide;
                    for (const auto& p : list->paths) {
                        // A narrow list holds ANSI text, which JSON cannot take as it is; paths
                        // from a wide list are used as they come.
                        paths.push_back(list->header.fWide ? p : platform::codepage::ansiToUtf8(p));
                    }
                }
                globalUnlock(m.hGlobal);
            }
            if (hr == S_OK) releaseStgMedium(&m);
            entry["paths"] = paths;
            if (atDrop) {
                json copies = json::array();
                // These copies are made here on the drag thread, even when the drop is
                // asynchronous.
                for (const auto& p : paths) copies.push_back(copyListedFile(p, run.script.saveTo));
                entry["copies"] = copies;
            }
            report["fileDrop"] = entry;
        } else if (action == "text") {
            FORMATETC f{CF_UNICODETEXT, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
            STGMEDIUM m;
            const HRESULT hr = data->GetData(&f, &m);
            report["textResult"] = hex(hr);
            if (hr == S_OK && m.tymed == TYMED_HGLOBAL && m.hGlobal != nullptr) {
                const auto* bytes = static_cast<const std::uint8_t*>(globalLock(m.hGlobal));
                const std::size_t size = globalSize(m.hGlobal);
                std::u16string text;
                // Builds each unit low byte first, so 0x41 0x00 gives "A". It ends at the
                // terminator, as the block may be larger than its text, and an odd last byte is
                // left out. textBytes still gives the whole block's size.
                for (std::size_t i = 0; i + 1 < size; i += 2) {
                    const auto unit = static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
                    if (unit == 0) break;
                    text.push_back(unit);
                }
                globalUnlock(m.hGlobal);
                report["text"] = platform::utf::utf16ToUtf8Lossy(text);
                report["textBytes"] = size;
            }
            if (hr == S_OK) releaseStgMedium(&m);
        } else {
            // Kept in the report, so a misspelled action shows up; the first push turns the
            // missing entry into an array.
            report["unknownActions"].push_back(action);
        }
    }
}

// Shares the collected streams among several threads. Each thread takes the next index from one
// atomic counter, so a stream has just one reader, which writes only its own entry in results and
// needs no lock.
void SimDesktop::readStreams(DragRun& run) {
    if (run.streams.empty()) return;
    struct Result {
        std::int64_t bytes = 0;
        HRESULT last = S_OK;
        bool onDragThread = false;
        bool saved = false;
    };
    std::vector<Result> results(run.streams.size());
    std::atomic<std::size_t> next{0};
    auto reader = [&] {
        std::vector<char> buf(run.script.chunk);
        // With 2 readers and 3 streams, the threads take 0 and 1 and the first one done takes 2;
        // the next indexes, 3 and 4, end both loops.
        for (std::size_t i = next++; i < run.streams.size(); i = next++) {
            auto& item = run.streams[i];
            Result& r = results[i];
            r.onDragThread = std::this_thread::get_id() == run.dragThread;
            // Without an output file the stream is still read to its end, so its size and last
            // result reach the report.
            const int out = createIn(run.script.saveTo, item.name);
            r.saved = out >= 0;
            for (;;) {
                std::uint32_t got = 0;
                r.last = item.stream->Read(buf.data(), static_cast<std::uint32_t>(buf.size()), &got);
                // Looks at the count before the result, because a last piece may arrive together
                // with S_FALSE.
                if (got > 0) {
                    r.bytes += got;
                    if (out >= 0 && !platform::writeWhole(out, buf.data(), got)) r.saved = false;
                }
                // S_FALSE, an error or an empty read ends the stream, and r.last keeps which
                // result it was.
                if (r.last != S_OK || got == 0) break;
            }
            if (out >= 0) ::close(out);
            item.stream->Release();
            item.stream = nullptr;
        }
    };
    // No more threads than streams: 8 readers for 3 streams start 3.
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(run.script.readers), run.streams.size());
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < count; ++i) readers.emplace_back(reader);
    // All readers must be done before results is read and the streams are cleared.
    for (auto& t : readers) t.join();
    json files = json::array();
    for (std::size_t i = 0; i < run.streams.size(); ++i) {
        files.push_back({{"name", run.streams[i].name},
                         {"bytes", results[i].bytes},
                         {"result", hex(results[i].last)},
                         {"saved", results[i].saved},
                         {"onDragThread", results[i].onDragThread}});
    }
    run.report["files"] = files;
    run.streams.clear();
}

void SimDesktop::finish(DragRun& run) {
    // File names or text may hold bytes that are not UTF-8; the replace handler substitutes them
    // where dump() would otherwise throw.
    const std::string text = run.report.dump(-1, ' ', false, json::error_handler_t::replace);
    if (!run.script.report.empty()) {
        // Written beside the target and then renamed, so that someone waiting for the report file
        // does not find it half written. The inner scope closes the stream before the rename.
        const std::filesystem::path tmp = run.script.report.string() + ".tmp";
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << text;
        }
        std::error_code ec;
        std::filesystem::rename(tmp, run.script.report, ec);
        if (ec) std::fprintf(stderr, "drop target report %s: %s\n", run.script.report.c_str(), ec.message().c_str());
    }
    // The report is kept in memory even if the file could not be written.
    std::lock_guard lock(mutex_);
    reports_.push_back(text);
    while (reports_.size() > kMaxReports) reports_.pop_front();
}

HRESULT SimDesktop::doDragDrop(IDataObject* data, IDropSource* source, std::uint32_t okEffects, std::uint32_t* effect) {
    if (!oleInitialized()) return CO_E_NOTINITIALIZED;
    if (data == nullptr || source == nullptr || effect == nullptr) return E_INVALIDARG;
    *effect = DROPEFFECT_NONE;

    // On the heap, because an asynchronous operation may keep it beyond this call.
    auto run = std::make_unique<DragRun>();
    std::optional<DropScript> script = source_ ? source_() : scriptFromEnvironment();
    run->script = script ? std::move(*script) : DropScript{};
    run->data = data;
    run->dragThread = std::this_thread::get_id();
    json& report = run->report;
    {
        // Takes and clears what came in since the last drag, so each message box and image appears
        // in one report only.
        std::lock_guard lock(mutex_);
        json boxes = json::array();
        for (const auto& m : pendingMessages_) boxes.push_back(json::parse(m));
        pendingMessages_.clear();
        report["messageBoxes"] = boxes;
        report["dragImage"] = pendingImage_ ? json::parse(*pendingImage_) : json();
        pendingImage_.reset();
    }

    // Both references last through the whole drag. The one on source is given back before the
    // result is returned, the one on data only after the streams are read.
    data->AddRef();
    source->AddRef();
    IDropSourceNotify* notify = nullptr;
    // The notify interface is optional; a null pointer makes the later steps skip it.
    if (source->QueryInterface(IID_IDropSourceNotify, reinterpret_cast<void**>(&notify)) != S_OK) notify = nullptr;

    HRESULT answer = S_OK;
    bool inWindow = false;
    json entered = json::array();
    for (const auto& step : run->script.windows) {
        // Asks with the left button still down. Anything but S_OK ends the walk, and that answer
        // then decides between drop and cancel.
        answer = source->QueryContinueDrag(FALSE, MK_LBUTTON);
        if (answer != S_OK) break;
        // Leaves the previous window before entering the next. The last window gets no leave here;
        // it is either dropped on or left after the cancel.
        if (inWindow && notify != nullptr) notify->DragLeaveTarget();
        auto window = std::make_unique<Window>();
        if (step.parentTitle) {
            auto parent = std::make_unique<Window>();
            parent->title = *step.parentTitle;
            window->parent = parent.get();
            run->windows.push_back(std::move(parent));
        }
        // Moving the unique_ptr leaves the Window where it is, so this handle and the parent
        // pointer stay valid.
        const HWND hwnd = window.get();
        run->windows.push_back(std::move(window));
        const HRESULT hr = notify != nullptr ? notify->DragEnterTarget(hwnd) : S_OK;
        entered.push_back({{"parentTitle", step.parentTitle ? json(*step.parentTitle) : json()}, {"result", hex(hr)}});
        inWindow = true;
        runActions(*run, step.actions, false);
        // Only effects that both sides allow count: 3 in the script with okEffects 1 gives 1.
        source->GiveFeedback(run->script.effect & okEffects);
    }
    report["entered"] = entered;
    if (answer == S_OK) {
        // Ends the walk with Escape pressed or with the button let go; the source still has the
        // last word through its answer.
        answer = run->script.escape ? source->QueryContinueDrag(TRUE, MK_LBUTTON) : source->QueryContinueDrag(FALSE, 0);
    }

    // Holds for each answer other than DRAGDROP_S_DROP, errors included.
    HRESULT result = DRAGDROP_S_CANCEL;
    IDataObjectAsyncCapability* async = nullptr;
    bool asyncStarted = false;
    if (answer == DRAGDROP_S_DROP) {
        result = DRAGDROP_S_DROP;
        // A drop outside all windows still returns DRAGDROP_S_DROP, but with no effect and no
        // actions run.
        if (inWindow) {
            *effect = run->script.effect & okEffects;
            if (run->script.async &&
                data->QueryInterface(IID_IDataObjectAsyncCapability, reinterpret_cast<void**>(&async)) == S_OK) {
                VARIANT_BOOL mode = VARIANT_FALSE;
                // Room is checked before StartOperation(), so no operation is begun that
                // operations_ could not take. The start also comes before the drop actions ask for
                // data.
                if (async->GetAsyncMode(&mode) == S_OK && mode == VARIANT_TRUE && operations_.hasRoom()) {
                    asyncStarted = async->StartOperation(nullptr) == S_OK;
                }
            }
            report["asyncStarted"] = asyncStarted;
            runActions(*run, run->script.onDrop, true);
        }
    } else if (inWindow && notify != nullptr) {
        // A cancel over a window still owes the source the leave that matches its enter.
        notify->DragLeaveTarget();
    }
    report["result"] = hex(result);
    report["effect"] = *effect;
    if (notify != nullptr) notify->Release();
    source->Release();

    if (asyncStarted) {
        // The target keeps the data object until it ends the operation on its own thread.
        const std::uint32_t done = *effect;
        // A shared_ptr can be copied along with the closure, which a unique_ptr cannot.
        std::shared_ptr<DragRun> owned(run.release());
        operations_.start([this, owned, async, data, done] {
            // The streams are read to their end before the source hears that the operation is
            // over. The report comes last, so it holds the result of EndOperation() and appears
            // after the references are given back.
            readStreams(*owned);
            const HRESULT ended = async->EndOperation(S_OK, nullptr, done);
            owned->report["endOperation"] = hex(ended);
            async->Release();
            data->Release();
            finish(*owned);
        });
        return result;
    }
    readStreams(*run);
    // Can be set even without a started operation, for example when GetAsyncMode() said no, so it
    // is released here too.
    if (async != nullptr) async->Release();
    data->Release();
    finish(*run);
    return result;
}

}  // namespace platform::sim
