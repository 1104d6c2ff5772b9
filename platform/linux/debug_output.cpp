#include "platform/debug_output.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "platform/Platform.h"

namespace platform {
namespace {

// What follows runs inside signal handlers too: system calls only, nothing allocated or locked.

long long monotonicMs() noexcept {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void pauseAMillisecond() noexcept {
    const timespec t{0, 1000 * 1000};
    ::nanosleep(&t, nullptr);
}

// Writes the bytes before the deadline, or as many as the output takes by then. A socket (the
// journal's stream) is written without waiting; anything else only once poll says it has room,
// at most PIPE_BUF bytes a write, which a pipe with room takes whole without blocking. A reader
// that left raises no SIGPIPE here: it is held back for the writes and taken if they raised it.
bool writeBefore(int fd, const char* p, std::size_t n, long long deadline) noexcept {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t before;
    sigset_t pending;
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
    const bool pendingBefore = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    bool whole = true;
    while (n > 0) {
        const long long left = deadline - monotonicMs();
        if (left <= 0) {
            whole = false;
            break;
        }
        pollfd out{fd, POLLOUT, 0};
        const int ready = ::poll(&out, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || !(out.revents & POLLOUT)) {
            whole = false;
            break;
        }
        const std::size_t chunk = n < PIPE_BUF ? n : PIPE_BUF;
        ssize_t written = ::send(fd, p, chunk, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (written < 0 && errno == ENOTSOCK) written = ::write(fd, p, chunk);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            whole = false;
            break;
        }
        p += written;
        n -= static_cast<std::size_t>(written);
    }
    if (!pendingBefore && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        const timespec now{0, 0};
        ::sigtimedwait(&pipeSignal, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return whole;
}

}  // namespace

void flushDebugOutputForExit() noexcept {
    if (!isInstalled()) return;
    current().debugOutput.flushForExit(kExitFlushLimit);
}

StderrDebugOutput::StderrDebugOutput(int fd) : fd_(fd) {}

StderrDebugOutput::~StderrDebugOutput() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    room_.notify_all();
    if (writer_.joinable()) writer_.join();
}

void StderrDebugOutput::write(std::string_view line) {
    std::unique_lock lock(mutex_);
    if (!writer_.joinable() && !stopping_) {
        try {
            writer_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // No thread to be had: written here, as it comes.
        }
    }
    // Without a writer, or once it stops, a line is written here; one that comes while earlier
    // lines are still on their way goes after them, so each thread's lines keep their order.
    if (!writer_.joinable() || (stopping_ && !writing_ && queue_.empty())) {
        lock.unlock();
        std::string bytes(line);
        bytes.push_back('\n');
        writeAll(bytes);
        return;
    }
    room_.wait(lock, [this] { return queue_.size() < kMaxQueued || stopping_; });
    queue_.append(line);
    queue_.push_back('\n');
    // While lines keep coming the writer looks for them on its own; only one that sleeps for want
    // of lines is woken, so a busy logger costs its callers no wake-up per line.
    const bool wake = asleep_;
    asleep_ = false;
    lock.unlock();
    if (wake) queued_.notify_one();
}

void StderrDebugOutput::flushForExit(std::chrono::milliseconds limit) noexcept {
    const int savedErrno = errno;
    const long long deadline = monotonicMs() + limit.count();
    // Only try_lock: the thread that ends the process may hold the lock itself (a crash inside
    // write), and a blocking lock could then never be had.
    for (;;) {
        if (mutex_.try_lock()) {
            // The writer ends once its queue is written; later lines are written by their callers.
            stopping_ = true;
            if (!writing_) {
                // Written under the lock, so no caller's line overtakes these.
                if (!queue_.empty()) writeBefore(fd_, queue_.data(), queue_.size(), deadline);
                queue_.clear();  // keeps its memory: nothing is freed here
                mutex_.unlock();
                break;
            }
            // The writer's batch goes first; it then takes what queued meanwhile, or leaves it here.
            mutex_.unlock();
        }
        if (monotonicMs() >= deadline) break;
        pauseAMillisecond();
    }
    errno = savedErrno;
}

void StderrDebugOutput::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_) return;  // all written
            asleep_ = true;
            queued_.wait(lock, [this] { return !asleep_ || stopping_; });
            continue;
        }
        std::string batch;
        batch.swap(queue_);
        writing_ = true;
        lock.unlock();
        room_.notify_all();
        writeAll(batch);
        lock.lock();
        writing_ = false;
        // What comes meanwhile, and a little longer, goes with the next write.
        queued_.wait_for(lock, kGather, [this] { return stopping_ || queue_.size() >= kMaxQueued / 2; });
    }
}

void StderrDebugOutput::writeAll(const std::string& bytes) const {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace platform
