#pragma once

// The sender of a request that a test hands the dispatcher directly: a program of the service's
// own account, which every command takes.

#include <unistd.h>

#include <cstdint>
#include <optional>

#include "MsgHandler/MsgHandler.h"

namespace ownaccount {

inline const RequestCaller& caller() {
    static const RequestCaller own([] { return std::optional<std::uint32_t>(static_cast<std::uint32_t>(::geteuid())); });
    return own;
}

}  // namespace ownaccount
