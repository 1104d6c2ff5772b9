#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/com_object.h"
#include "platform/com_stream.h"

namespace platform::com {
namespace {

std::int64_t toMs(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000; }

// The open file, shared by a stream and its clones; closed with the last of them.
struct SharedFd {
    explicit SharedFd(int f) : fd(f) {}
    ~SharedFd() { ::close(fd); }
    int fd;
};

// Each stream (and each clone) keeps its own seek position over the shared descriptor, so reads
// are positioned (pread/pwrite) and never disturb one another.
class FileStream final : public RefCounted<IStream> {
public:
    FileStream(std::shared_ptr<SharedFd> fd, std::string name, std::uint32_t mode, std::uint64_t position)
        : fd_(std::move(fd)), name_(std::move(name)), mode_(mode), position_(position) {}

    HRESULT QueryInterface(const Guid& iid, void** out) override {
        return answerQuery<IStream>(this, iid, out, {IID_IStream});
    }

    HRESULT Read(void* buffer, std::uint32_t count, std::uint32_t* readCount) override {
        if (readCount != nullptr) *readCount = 0;
        if (buffer == nullptr && count > 0) return STG_E_INVALIDPOINTER;
        std::lock_guard lock(mutex_);
        std::uint32_t done = 0;
        while (done < count) {
            const ssize_t r = ::pread(fd_->fd, static_cast<char*>(buffer) + done, count - done,
                                      static_cast<off_t>(position_ + done));
            if (r < 0) {
                if (errno == EINTR) continue;
                return STG_E_READFAULT;
            }
            if (r == 0) break;
            done += static_cast<std::uint32_t>(r);
        }
        position_ += done;
        if (readCount != nullptr) *readCount = done;
        return done < count ? S_FALSE : S_OK;
    }

    HRESULT Write(const void* data, std::uint32_t count, std::uint32_t* written) override {
        if (written != nullptr) *written = 0;
        if ((mode_ & 0x3) == STGM_READ) return STG_E_ACCESSDENIED;
        if (data == nullptr && count > 0) return STG_E_INVALIDPOINTER;
        std::lock_guard lock(mutex_);
        std::uint32_t done = 0;
        while (done < count) {
            const ssize_t w = ::pwrite(fd_->fd, static_cast<const char*>(data) + done, count - done,
                                       static_cast<off_t>(position_ + done));
            if (w < 0) {
                if (errno == EINTR) continue;
                position_ += done;
                if (written != nullptr) *written = done;
                return STG_E_WRITEFAULT;
            }
            done += static_cast<std::uint32_t>(w);
        }
        position_ += done;
        if (written != nullptr) *written = done;
        return S_OK;
    }

    HRESULT Seek(std::int64_t move, SeekOrigin origin, std::uint64_t* newPosition) override {
        std::lock_guard lock(mutex_);
        std::int64_t base = 0;
        switch (origin) {
            case SeekOrigin::Set: base = 0; break;
            case SeekOrigin::Current: base = static_cast<std::int64_t>(position_); break;
            case SeekOrigin::End: {
                struct stat st{};
                if (::fstat(fd_->fd, &st) != 0) return STG_E_SEEKERROR;
                base = st.st_size;
                break;
            }
            default: return STG_E_INVALIDFUNCTION;
        }
        if ((move > 0 && base > INT64_MAX - move) || base + move < 0) return STG_E_INVALIDFUNCTION;
        position_ = static_cast<std::uint64_t>(base + move);
        if (newPosition != nullptr) *newPosition = position_;
        return S_OK;
    }

    HRESULT SetSize(std::uint64_t size) override {
        if ((mode_ & 0x3) == STGM_READ) return STG_E_ACCESSDENIED;
        return ::ftruncate(fd_->fd, static_cast<off_t>(size)) == 0 ? S_OK : STG_E_WRITEFAULT;
    }

    HRESULT CopyTo(IStream* target, std::uint64_t count, std::uint64_t* read, std::uint64_t* written) override {
        if (read != nullptr) *read = 0;
        if (written != nullptr) *written = 0;
        if (target == nullptr) return STG_E_INVALIDPOINTER;
        std::vector<char> chunk(64 * 1024);
        std::uint64_t totalRead = 0, totalWritten = 0;
        while (totalRead < count) {
            const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk.size(), count - totalRead));
            std::uint32_t got = 0;
            const HRESULT hr = Read(chunk.data(), want, &got);
            if (!succeeded(hr)) return hr;
            totalRead += got;
            if (got > 0) {
                std::uint32_t put = 0;
                const HRESULT wr = target->Write(chunk.data(), got, &put);
                totalWritten += put;
                if (!succeeded(wr)) {
                    if (read != nullptr) *read = totalRead;
                    if (written != nullptr) *written = totalWritten;
                    return wr;
                }
            }
            if (got < want) break;
        }
        if (read != nullptr) *read = totalRead;
        if (written != nullptr) *written = totalWritten;
        return S_OK;
    }

    HRESULT Commit(std::uint32_t) override { return S_OK; }
    HRESULT Revert() override { return S_OK; }
    HRESULT LockRegion(std::uint64_t, std::uint64_t, std::uint32_t) override { return STG_E_INVALIDFUNCTION; }
    HRESULT UnlockRegion(std::uint64_t, std::uint64_t, std::uint32_t) override { return STG_E_INVALIDFUNCTION; }

    HRESULT Stat(StreamStat* stat, std::uint32_t flags) override {
        if (stat == nullptr) return STG_E_INVALIDPOINTER;
        struct stat st{};
        if (::fstat(fd_->fd, &st) != 0) return STG_E_ACCESSDENIED;
        *stat = StreamStat{};
        if ((flags & STATFLAG_NONAME) == 0) stat->name = name_;
        stat->size = static_cast<std::uint64_t>(st.st_size);
        stat->modifiedMs = toMs(st.st_mtim);
        stat->accessedMs = toMs(st.st_atim);
        stat->createdMs = toMs(st.st_ctim);
        stat->mode = mode_;
        return S_OK;
    }

    HRESULT Clone(IStream** clone) override {
        if (clone == nullptr) return STG_E_INVALIDPOINTER;
        std::lock_guard lock(mutex_);
        *clone = new FileStream(fd_, name_, mode_, position_);
        return S_OK;
    }

private:
    ~FileStream() override = default;

    std::shared_ptr<SharedFd> fd_;
    std::string name_;
    std::uint32_t mode_;
    std::mutex mutex_;
    std::uint64_t position_;
};

}  // namespace

HRESULT createStreamOnFile(const std::filesystem::path& path, std::uint32_t mode, IStream** stream) {
    if (stream == nullptr) return STG_E_INVALIDPOINTER;
    *stream = nullptr;
    // O_NONBLOCK: opening a FIFO planted under the name must not hang; a regular file ignores it.
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    switch (mode & 0x3) {
        case STGM_READ: flags |= O_RDONLY; break;
        case STGM_WRITE: flags |= O_WRONLY; break;
        case STGM_READWRITE: flags |= O_RDWR; break;
        default: return STG_E_INVALIDPARAMETER;
    }
    if ((mode & STGM_CREATE) != 0) flags |= O_CREAT | O_TRUNC;
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
        if (errno == ENOENT) return STG_E_FILENOTFOUND;
        return STG_E_ACCESSDENIED;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return STG_E_ACCESSDENIED;
    }
    *stream = new FileStream(std::make_shared<SharedFd>(fd), path.filename().string(), mode & ~STGM_CREATE, 0);
    return S_OK;
}

}  // namespace platform::com
