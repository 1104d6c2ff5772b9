#include "Cancel.h"

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <set>

namespace dropwell {
namespace {

// How many cancels there were; a drag is cancelled when one came after it started.
std::atomic<std::uint64_t> gCancels{0};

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

CancelToken::CancelToken() : epoch_(gCancels.load()) {}

bool CancelToken::cancelled() const { return gCancels.load() > epoch_; }

void requestCancel() {
    ++gCancels;
    Running& r = running();
    std::lock_guard lock(r.mutex);
    for (void* m : r.multis) curl_multi_wakeup(static_cast<CURLM*>(m));
}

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
