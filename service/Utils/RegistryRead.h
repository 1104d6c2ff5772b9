#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry.h"

namespace osko::registry {

// Reads a value the way the narrow (ANSI) registry query does: string values are converted from
// UTF-16 to narrow text (UTF-8 here), other types come as their raw bytes. nullopt when the key or
// value is missing or the narrow form needs more than maxBytes. Zero bytes are dropped.
std::optional<std::string> queryNarrow(const platform::RegKey& key, std::string_view name, std::size_t maxBytes);

// Reads a string value the way the wide registry query into a buffer of maxBytes does: the text
// up to its terminator, in UTF-8. nullopt when the key or value is missing or the text and its
// terminator need more than maxBytes (a value of maxBytes / 2 units without a terminator too).
std::optional<std::string> queryWide(const platform::RegKey& key, std::string_view name, std::size_t maxBytes);

// The system error code a registry status stands for, as the system's log lines print them.
int win32Error(platform::RegStatus status);

}  // namespace osko::registry
