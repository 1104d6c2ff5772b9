#include "Cancel.h"

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <set>

namespace dropwell {
namespace {

std::atomic<bool> gCancel{false};

struct Running {
    std::mutex mutex;
    std::set<void*> multis;
};

// Never freed: transfers on other threads may still unregister while the host tears down.
Running& running() {
    static auto* r = new Running();
    return *r;
}

}  // namespace

bool cancelRequested() { return gCancel.load(); }

void requestCancel() {
    gCancel.store(true);
    Running& r = running();
    std::lock_guard lock(r.mutex);
    for (void* m : r.multis) curl_multi_wakeup(static_cast<CURLM*>(m));
}

void clearCancelRequest() { gCancel.store(false); }

CancelRegistration::CancelRegistration(void* multiHandle) : multi_(multiHandle) {
    Running& r = running();
    std::lock_guard lock(r.mutex);
    r.multis.insert(multi_);
}

CancelRegistration::~CancelRegistration() {
    Running& r = running();
    std::lock_guard lock(r.mutex);
    r.multis.erase(multi_);
}

}  // namespace dropwell
