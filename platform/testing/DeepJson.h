#pragma once

#include <cstddef>
#include <string>

namespace platform::testing {

// A JSON text of arrays nested levels deep around one number. The JSON library parses any depth,
// but a value this deep exhausts a thread's stack when it is copied or written out, which recurse
// once per level: a hostile peer's way to end the process. 200000 levels (400 KB) is far beyond
// what any stack holds.
inline std::string nestedArrays(std::size_t levels = 200000) {
    return std::string(levels, '[') + "1" + std::string(levels, ']');
}

}  // namespace platform::testing
