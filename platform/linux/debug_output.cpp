#include "platform/debug_output.h"

#include <unistd.h>

#include <string>

namespace platform {

void StderrDebugOutput::write(std::string_view line) {
    // One write() per line so lines from several threads do not interleave.
    std::string buf(line);
    buf.push_back('\n');
    const char* p = buf.data();
    std::size_t left = buf.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace platform
