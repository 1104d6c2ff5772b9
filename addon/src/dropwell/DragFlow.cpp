#include "DragFlow.h"

#include <unistd.h>

#include <atomic>
#include <memory>

#include "AnsiText.h"
#include "Logging.h"
#include "dropwell/Downloads.h"
#include "dropwell/HttpTransfer.h"
#include "dropwell/KeptFolders.h"
#include "dropwell/SdkDataObject.h"
#include "dropwell/SdkDropSource.h"
#include "platform/utf.h"

namespace dropwell {

using namespace platform::com;

namespace {

// OLE on the calling thread for the length of one call.
class OleScope {
public:
    OleScope() { oleInitialize(); }
    ~OleScope() { oleUninitialize(); }
    OleScope(const OleScope&) = delete;
    OleScope& operator=(const OleScope&) = delete;
};

// The drag's own reference to its data object: given back exactly once, by whichever comes
// first of the end of a synchronous drag and the target's end of an asynchronous operation.
class OwnReference {
public:
    void set(SdkDataObject* data) { data_ = data; }
    void release() {
        if (data_ == nullptr || released_.exchange(true)) return;
        const std::uint32_t left = data_->Release();
        // Others still hold it (a target that kept it): it lives on until the last of them lets go.
        if (left != 0) DW_ERROR("Force delete obj ref:%d", static_cast<int>(left));
    }

private:
    SdkDataObject* data_ = nullptr;
    std::atomic<bool> released_{false};
};

// A drag's two objects. The drop source goes back when the drag flow ends, on every way out (an
// exception from storing the formats included); the data object's own reference too, unless the
// target runs an asynchronous operation, whose end gives it back.
struct DragObjects {
    std::shared_ptr<OwnReference> own = std::make_shared<OwnReference>();
    SdkDataObject* data = nullptr;
    SdkDropSource* source = nullptr;
    bool keepData = false;

    DragObjects() = default;
    DragObjects(const DragObjects&) = delete;
    DragObjects& operator=(const DragObjects&) = delete;
    ~DragObjects() {
        if (source != nullptr) source->Release();
        if (!keepData) own->release();
    }
};

// The drag-image helper of the desktop, or null when it cannot be made.
IDragSourceHelper2* makeDragImageHelper(IDesktop& desktop) {
    IDragSourceHelper2* helper = nullptr;
    if (desktop.createInstance(CLSID_DragDropHelper, IID_IDragSourceHelper2, reinterpret_cast<void**>(&helper)) != S_OK) {
        return nullptr;
    }
    return helper;
}

SdkDropSource* makeDropSource(IDesktop& desktop, std::string referTitle, std::string referTitle2) {
    SdkDropSource* source = SdkDropSource::create(std::move(referTitle), std::move(referTitle2));
    if (IDragSourceHelper2* helper = makeDragImageHelper(desktop)) {
        source->setDragImageHelper(helper);
        helper->Release();
    }
    return source;
}

// Runs DoDragDrop and tells whether the target went on asynchronously. A drag that cannot run
// (no desktop to drag on) is logged and told to the front end as a failed transfer; it never
// reaches JavaScript.
bool dragAndAsk(IDesktop& desktop, SdkDataObject* data, SdkDropSource* source) {
    // A desktop may end the target's operation before DoDragDrop returns, and with it the drag's
    // own reference: the object lives until the question below is answered.
    data->AddRef();
    std::uint32_t effect = DROPEFFECT_NONE;
    const HRESULT hr = desktop.doDragDrop(data, source, DROPEFFECT_COPY, &effect);
    if (!succeeded(hr)) {
        DW_ERROR("DoDragDrop failed 0x%08X: %s", static_cast<unsigned>(hr), desktop.lastError().c_str());
        sendEndEvent(data->dragInfo(), -2);
    }
    VARIANT_BOOL inOperation = VARIANT_FALSE;
    data->InOperation(&inOperation);
    DW_INFO("end DragDrog pid:%d threadId:%d", processId(), threadId());
    data->Release();
    return inOperation == VARIANT_TRUE;
}

}  // namespace

std::optional<std::string> checkDragOptions(const DragOptions& options) {
    std::string error;
    if (!makeDragUrls(options.hostname, options.port, options.cuid, &error)) return error;
    if (!options.pinnedPublicKey.empty() && !isValidPin(options.pinnedPublicKey)) {
        return std::string("pinnedPublicKey is not \"sha256//<base64>\" items joined by \";\"");
    }
    return std::nullopt;
}

bool runFileDrag(const DragOptions& options, DragEnvironment& environment) {
    const auto urls = makeDragUrls(options.hostname, options.port, options.cuid);
    if (!urls || options.files.empty()) return false;
    OleScope ole;
    // Earlier drags' files whose time is up go before this drag makes its own.
    KeptFolders& kept = environment.keptFolders != nullptr ? *environment.keptFolders : KeptFolders::process();
    kept.removeDue();

    DragObjects drag;
    SdkDataObject::Options dataOptions;
    dataOptions.pipe = environment.pipe;
    dataOptions.desktop = &environment.desktop;
    dataOptions.streamWait = environment.streamWait;
    dataOptions.keptFolders = &kept;
    drag.data = SdkDataObject::create(
        [](SdkDataObject*) { DW_INFO("On start operation, tid:%d", threadId()); },
        [own = drag.own](SdkDataObject*) {
            DW_INFO("DELETE _source");
            own->release();
            DW_INFO("DELETE OleUninitialize");
            DW_INFO("On end operation, tid:%d", threadId());
        },
        std::move(dataOptions));
    drag.own->set(drag.data);
    SdkDataObject* data = drag.data;
    drag.source = makeDropSource(environment.desktop, kPhoneScreenTitle, kProductWindowTitle);
    SdkDropSource* source = drag.source;
    source->setDataObject(data);

    DragInfo& info = data->dragInfo();
    info.infoUrl = urls->infoUrl;
    info.postBody = options.postBody;
    info.downloadUrlPrefix = urls->downloadUrlPrefix;
    info.started.store(0);
    info.cuid = options.cuid;
    info.fileCount = static_cast<int>(options.files.size());
    info.type = options.type;
    info.transfer.pinnedPublicKey = options.pinnedPublicKey;
    // The drag's cancel token was taken when its record was made: a cancel before this drag does
    // not touch it, and this drag does not undo a cancel for those before it.

    std::vector<DraggedFile> files;
    files.reserve(options.files.size());
    for (const DragFileSpec& spec : options.files) {
        info.addFile(spec.fileSize);
        files.push_back(DraggedFile{utf8ToAnsi(spec.fileName), spec.fileSize, spec.date, spec.fileName});
    }
    info.firstFileName = options.files.front().fileName;

    data->SetIStreamFileAByOutside(files);
    data->SetHDropByOutside(files);
    data->setFiles(std::move(files));
    data->SetAsyncMode(VARIANT_TRUE);
    source->setDragImage(options.dragImage);

    if (dragAndAsk(environment.desktop, data, source)) {
        // The target reads on; its end of the operation gives the drag's reference back.
        drag.keepData = true;
    } else {
        DW_INFO("end sync clear data");
    }
    return true;
}

bool runTextDrag(const std::string& text, DragEnvironment& environment) {
    std::u16string wide = platform::utf::utf8ToUtf16Lossy(text);
    wide.push_back(u'\0');
    std::vector<std::uint8_t> bytes;
    bytes.reserve(wide.size() * 2);
    for (const char16_t unit : wide) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xff));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    bool ended = false;
    {
        OleScope ole;
        DragObjects drag;
        drag.source = makeDropSource(environment.desktop, std::string(), std::string());
        SdkDataObject::Options dataOptions;
        dataOptions.pipe = environment.pipe;
        dataOptions.desktop = &environment.desktop;
        drag.data = SdkDataObject::create([](SdkDataObject*) {}, [own = drag.own](SdkDataObject*) { own->release(); },
                                          std::move(dataOptions));
        drag.own->set(drag.data);
        drag.data->SetAsyncMode(VARIANT_FALSE);
        drag.data->SetBlobByOutside(bytes.data(), bytes.size());
        if (dragAndAsk(environment.desktop, drag.data, drag.source)) {
            drag.keepData = true;
        } else {
            DW_INFO("end sync clear data");
            ended = true;
        }
    }
    if (ended) shutdownLogging();
    return true;
}

}  // namespace dropwell
