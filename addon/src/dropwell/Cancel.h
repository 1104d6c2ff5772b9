#pragma once

#include <cstdint>

namespace dropwell {

// The front end's `cancel`: it cancels the drags that are running when it is called, and only
// those. Each drag takes a token when it starts; the token reads cancelled once a cancel came
// after that. A later drag takes a fresh token, so it is not cancelled, and it does not undo the
// cancel for the earlier ones. Running transfers stop at once (requestCancel wakes each of them).
class CancelToken {
public:
    CancelToken();
    bool cancelled() const;

private:
    std::uint64_t epoch_;
};

void requestCancel();

// Registered by a transfer for as long as it runs; requestCancel wakes every registered one.
class CancelRegistration {
public:
    explicit CancelRegistration(void* multiHandle);
    ~CancelRegistration();
    CancelRegistration(const CancelRegistration&) = delete;
    CancelRegistration& operator=(const CancelRegistration&) = delete;

private:
    void* multi_;
};

}  // namespace dropwell
