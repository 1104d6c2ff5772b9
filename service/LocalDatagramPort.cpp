/*
 * Judges a loopback port by the accounts that the kernel names as its holders, and logs a refusal
 * only when its port or reason differs from the last.
 */
#include "LocalDatagramPort.h"

#include "ConsentPrompts.h"
#include "Utils/LogMacros.h"
#include "platform/local_peer.h"

LocalDatagramPort::Verdict LocalDatagramPort::check(std::uint16_t port) {
    const auto owners = platform::localUdpOwners("127.0.0.1", port);
    Verdict verdict = Verdict::Trusted;
    std::string refusal;
    if (!owners) {
        verdict = Verdict::Refused;
        refusal = "who holds it cannot be told";
    } else if (owners->empty()) {
        verdict = Verdict::NoReceiver;
        refusal = "no program listens on it";
    } else {
        // One foreign account decides: owners 0 and 4242 give Refused if 4242 is not the user's.
        for (const std::uint32_t uid : *owners) {
            if (!isRootOrUserAccount(uid)) {
                verdict = Verdict::Refused;
                refusal = "it is held by a program of account " + std::to_string(uid) + ", neither root's nor the user's";
                break;
            }
        }
    }
    std::lock_guard lock(mutex_);
    if (verdict == Verdict::Trusted) {
        // After a Trusted look, the same refusal counts as new and is logged again.
        lastRefusal_.clear();
        return verdict;
    }
    const std::string reported = std::to_string(port) + " " + refusal;
    if (reported != lastRefusal_) {
        lastRefusal_ = reported;
        OSKO_LOG(3, "%s 127.0.0.1:%u: %s", refusalHead_.c_str(), static_cast<unsigned>(port), refusal.c_str());
    }
    return verdict;
}
