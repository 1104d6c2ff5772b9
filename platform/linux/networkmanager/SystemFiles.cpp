#include "SystemFiles.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform::networkmanager {

bool readSystemFile(const std::filesystem::path& file, std::size_t limit, std::string& out) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    out.clear();
    char buffer[4096];
    while (out.size() < limit) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    if (out.size() > limit) out.resize(limit);
    ::close(fd);
    return true;
}

}  // namespace platform::networkmanager
