#pragma once

namespace dropwell {

// The process-wide cancel of the front end's `cancel`: every stream operation that could start a
// download answers E_ABORT while it is set, and running transfers stop at once (requestCancel
// wakes each of them). startDrag clears it.
bool cancelRequested();
void requestCancel();
void clearCancelRequest();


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
