#include "platform/x11_desktop.h"

#include <memory>
#include <utility>

#include "XConnection.h"
#include "XdndDrag.h"

namespace platform::x11 {

using namespace platform::com;

// ---- a desktop that is not there ----

HRESULT UnavailableDesktop::doDragDrop(IDataObject*, IDropSource*, std::uint32_t, std::uint32_t* effect) {
    if (effect != nullptr) *effect = DROPEFFECT_NONE;
    return E_FAIL;
}

HRESULT UnavailableDesktop::createInstance(const Guid&, const Guid&, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    return REGDB_E_CLASSNOTREG;
}

// ---- the X11 display ----

X11Desktop::X11Desktop(Options options) : options_(std::move(options)) {}

X11Desktop::~X11Desktop() { stopping_.store(true); }

void X11Desktop::useDisplay(std::string display) {
    std::lock_guard lock(mutex_);
    display_ = std::move(display);
}

std::string X11Desktop::lastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

void X11Desktop::fail(std::string reason) {
    std::lock_guard lock(mutex_);
    lastError_ = std::move(reason);
}

HRESULT X11Desktop::createInstance(const Guid&, const Guid&, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    return REGDB_E_CLASSNOTREG;
}

HRESULT X11Desktop::doDragDrop(IDataObject* data, IDropSource* source, std::uint32_t okEffects, std::uint32_t* effect) {
    if (!oleInitialized()) return CO_E_NOTINITIALIZED;
    if (data == nullptr || source == nullptr || effect == nullptr) return E_INVALIDARG;
    *effect = DROPEFFECT_NONE;

    std::string display;
    {
        std::lock_guard lock(mutex_);
        display = display_;
    }
    std::string error;
    std::unique_ptr<XConnection> x = XConnection::open(display, options_.serverWait, &error);
    if (!x) {
        fail("cannot open the display \"" + display + "\": " + error);
        return E_FAIL;
    }
    auto drag = std::make_unique<XdndDrag>(std::move(x), data, options_, stopping_);
    if (!drag->start(&error)) {
        fail("the drag cannot start on \"" + display + "\": " + error);
        return E_FAIL;
    }
    const HRESULT result = drag->run(source, okEffects, effect);
    if (!drag->dropped()) return result;

    // The target now asks for the data and says when it is done. A data object that allows an
    // asynchronous operation lets the drop return at once; the rest runs on a thread of ours.
    IDataObjectAsyncCapability* async = nullptr;
    if (data->QueryInterface(IID_IDataObjectAsyncCapability, reinterpret_cast<void**>(&async)) != S_OK) async = nullptr;
    VARIANT_BOOL mode = VARIANT_FALSE;
    if (async != nullptr && async->GetAsyncMode(&mode) == S_OK && mode == VARIANT_TRUE && !stopping_.load() &&
        operations_.hasRoom() && async->StartOperation(nullptr) == S_OK) {
        const std::uint32_t accepted = *effect;
        std::shared_ptr<XdndDrag> rest(std::move(drag));
        operations_.start([rest, async, accepted]() mutable {
            const bool finished = rest->finish();
            rest.reset();  // the conversation is over before the operation ends
            async->EndOperation(finished ? S_OK : E_FAIL, nullptr, finished ? accepted : DROPEFFECT_NONE);
            async->Release();
        });
        return result;
    }
    if (async != nullptr && mode == VARIANT_TRUE && async->StartOperation(nullptr) == S_OK) {
        // No thread to spare (or the desktop stops): the operation runs here, but it is still
        // one, since the target copies what it was given after its XdndFinished.
        const bool finished = drag->finish();
        drag.reset();
        if (!finished) *effect = DROPEFFECT_NONE;
        async->EndOperation(finished ? S_OK : E_FAIL, nullptr, *effect);
        async->Release();
        return result;
    }
    if (async != nullptr) async->Release();
    if (!drag->finish()) *effect = DROPEFFECT_NONE;
    return result;
}

}  // namespace platform::x11
