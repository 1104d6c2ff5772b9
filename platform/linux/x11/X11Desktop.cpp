#include <utility>

#include "XConnection.h"
#include "XdndDrag.h"
#include "platform/x11_desktop.h"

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

struct X11Desktop::Operation {
    std::thread thread;
    bool done = false;  // under the desktop's mutex
};

X11Desktop::X11Desktop(Options options) : options_(options) {}

X11Desktop::~X11Desktop() {
    stopping_.store(true);
    std::list<std::unique_ptr<Operation>> all;
    {
        std::lock_guard lock(mutex_);
        all.swap(operations_);
    }
    for (auto& op : all) {
        if (op->thread.joinable()) op->thread.join();
    }
}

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

void X11Desktop::reapFinished() {
    std::list<std::unique_ptr<Operation>> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = operations_.begin(); it != operations_.end();) {
            if ((*it)->done) {
                finished.push_back(std::move(*it));
                it = operations_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& op : finished) op->thread.join();
}

bool X11Desktop::waitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] {
        for (const auto& op : operations_) {
            if (!op->done) return false;
        }
        return true;
    });
}

HRESULT X11Desktop::doDragDrop(IDataObject* data, IDropSource* source, std::uint32_t okEffects, std::uint32_t* effect) {
    if (!oleInitialized()) return CO_E_NOTINITIALIZED;
    if (data == nullptr || source == nullptr || effect == nullptr) return E_INVALIDARG;
    *effect = DROPEFFECT_NONE;
    reapFinished();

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
    if (async != nullptr && async->GetAsyncMode(&mode) == S_OK && mode == VARIANT_TRUE) {
        std::unique_lock lock(mutex_);
        std::size_t running = 0;
        for (const auto& op : operations_) running += op->done ? 0 : 1;
        if (running < kMaxAsyncOperations && !stopping_.load()) {
            lock.unlock();
            if (async->StartOperation(nullptr) == S_OK) {
                auto op = std::make_unique<Operation>();
                Operation* raw = op.get();
                const std::uint32_t accepted = *effect;
                lock.lock();
                op->thread = std::thread([this, raw, async, accepted, drag = std::move(drag)]() mutable {
                    const bool finished = drag->finish();
                    drag.reset();  // the conversation is over before the operation ends
                    async->EndOperation(finished ? S_OK : E_FAIL, nullptr, finished ? accepted : DROPEFFECT_NONE);
                    async->Release();
                    std::lock_guard doneLock(mutex_);
                    raw->done = true;
                    idle_.notify_all();
                });
                operations_.push_back(std::move(op));
                return result;
            }
        }
    }
    if (async != nullptr) async->Release();
    if (!drag->finish()) *effect = DROPEFFECT_NONE;
    return result;
}

}  // namespace platform::x11
