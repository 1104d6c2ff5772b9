#include "platform/desktop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/code_page.h"

namespace platform::com {

// ---- windows ----

HWND getParent(HWND window) { return window != nullptr ? window->parent : nullptr; }

int getWindowTextA(HWND window, char* buffer, int bufferSize) {
    if (buffer == nullptr || bufferSize <= 0) return 0;
    buffer[0] = '\0';
    if (window == nullptr) return 0;
    const std::string ansi = platform::codepage::utf8ToAnsi(window->title);
    const std::size_t n = std::min(ansi.size(), static_cast<std::size_t>(bufferSize - 1));
    std::memcpy(buffer, ansi.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

// ---- bitmaps ----

struct Bitmap {
    BITMAP info;
};

namespace {

constexpr std::size_t kMaxBitmapFile = 64u << 20;

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// Reads a whole regular file of at most kMaxBitmapFile bytes; errno-style failure in *error.
bool readSmallFile(const std::filesystem::path& path, std::vector<std::uint8_t>& out, std::uint32_t* error) {
    // Non-blocking, so that a planted pipe cannot hold the caller; only regular files are read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *error = (errno == EACCES || errno == EPERM) ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxBitmapFile) {
        ::close(fd);
        *error = ERROR_INVALID_DATA;
        return false;
    }
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t r = ::read(fd, out.data() + done, out.size() - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<std::size_t>(r);
    }
    ::close(fd);
    out.resize(done);
    return true;
}

}  // namespace

HBITMAP loadBitmapFromFile(const std::filesystem::path& path, int cx, int cy, std::uint32_t flags,
                           std::uint32_t* error) {
    std::uint32_t ignored = 0;
    if (error == nullptr) error = &ignored;
    *error = 0;
    if ((flags & LR_LOADFROMFILE) == 0 || path.empty()) {
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    std::vector<std::uint8_t> file;
    if (!readSmallFile(path, file, error)) return nullptr;

    // BITMAPFILEHEADER (14 bytes: "BM", size, reserved, offset of the pixels), then the DIB header:
    // BITMAPCOREHEADER (12 bytes, 16-bit sizes) or BITMAPINFOHEADER and its successors (40+).
    if (file.size() < 26 || file[0] != 'B' || file[1] != 'M') {
        *error = ERROR_INVALID_DATA;
        return nullptr;
    }
    const std::uint32_t pixelsAt = le32(file, 10);
    const std::uint32_t headerSize = le32(file, 14);
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::uint16_t planes = 0;
    std::uint16_t bits = 0;
    std::uint32_t compression = 0;
    if (headerSize == 12) {
        width = le16(file, 18);
        height = le16(file, 20);
        planes = le16(file, 22);
        bits = le16(file, 24);
    } else if (headerSize >= 40 && file.size() >= 14 + 40) {
        width = static_cast<std::int32_t>(le32(file, 18));
        height = static_cast<std::int32_t>(le32(file, 22));
        planes = le16(file, 26);
        bits = le16(file, 28);
        compression = le32(file, 30);
    } else {
        *error = ERROR_INVALID_DATA;
        return nullptr;
    }
    const bool knownDepth = bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
    if (planes != 1 || !knownDepth || width <= 0 || height == 0 || width > 32767 || std::abs(height) > 32767 ||
        pixelsAt < 14 + headerSize || pixelsAt > file.size()) {
        *error = ERROR_INVALID_DATA;
        return nullptr;
    }
    // Uncompressed rows (BI_RGB, BI_BITFIELDS) must all be in the file.
    const std::int64_t rowBytes = ((width * bits + 31) / 32) * 4;
    if ((compression == 0 || compression == 3) && pixelsAt + rowBytes * std::abs(height) > static_cast<std::int64_t>(file.size())) {
        *error = ERROR_INVALID_DATA;
        return nullptr;
    }
    auto* bitmap = new (std::nothrow) Bitmap();
    if (bitmap == nullptr) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    // The image is made at the size asked for; a DIB section keeps the file's depth.
    const auto w = static_cast<std::int32_t>(cx > 0 ? cx : width);
    const auto h = static_cast<std::int32_t>(cy > 0 ? cy : std::abs(height));
    const std::uint16_t depth = (flags & LR_CREATEDIBSECTION) != 0 ? bits : 32;
    bitmap->info.bmWidth = w;
    bitmap->info.bmHeight = h;
    bitmap->info.bmBitsPixel = depth;
    bitmap->info.bmWidthBytes = ((w * depth + 31) / 32) * 4;
    return bitmap;
}

bool getBitmapInfo(HBITMAP bitmap, BITMAP* info) {
    if (bitmap == nullptr || info == nullptr) return false;
    *info = bitmap->info;
    return true;
}

bool deleteBitmap(HBITMAP bitmap) {
    if (bitmap == nullptr) return false;
    delete bitmap;
    return true;
}

}  // namespace platform::com
