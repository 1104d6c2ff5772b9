/*
 * Maps each status to a string literal, which the caller must not free.
 */
#include "platform/rfcomm.h"

namespace platform {

const char* toString(RfcommStatus status) {
    switch (status) {
        case RfcommStatus::Ok: return "Ok";
        case RfcommStatus::NoAdapter: return "NoAdapter";
        case RfcommStatus::HostDown: return "HostDown";
        case RfcommStatus::NoService: return "NoService";
        case RfcommStatus::Refused: return "Refused";
        case RfcommStatus::TimedOut: return "TimedOut";
        // Shares the return after the switch, which also catches a value that matches no
        // enumerator.
        case RfcommStatus::Failed: break;
    }
    return "Failed";
}

}  // namespace platform
