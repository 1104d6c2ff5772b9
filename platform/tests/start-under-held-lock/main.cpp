// start-under-held-lock <program> [arguments...]: starts the program the way the service starts
// programs (platform::spawnProgram) while another thread holds a lock that this program's own
// open, write, close, dup2, chdir, setsid, fcntl and execve take first, as a library loaded ahead
// of the C library may wrap them (a device emulator's preload, a tracer). The child of the fork
// inherits that lock held, and no thread of its own ever gives it back.
// Exits with the started program's exit code; 2 on a wrong call or without a process group of its
// own; 3 when the start failed; 4 when the program did not exit by itself. A start that hangs in
// the child is ended after a bound: this program and its process group (the hung child is still
// in it) are killed after a line on stderr.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <thread>

#include "LinuxProcesses.h"

namespace {

pthread_mutex_t wrapperLock = PTHREAD_MUTEX_INITIALIZER;

struct Held {
    Held() { ::pthread_mutex_lock(&wrapperLock); }
    ~Held() { ::pthread_mutex_unlock(&wrapperLock); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

template <typename Call>
Call next(const char* name) {
    return reinterpret_cast<Call>(::dlsym(RTLD_NEXT, name));
}

template <typename Call, typename... Args>
auto wrapped(const char* name, Args... args) {
    static_assert(sizeof...(Args) > 0);
    const auto call = next<Call>(name);
    Held held;
    return call(args...);
}

// The open family: the mode follows the flags only where they create a file.
template <typename... Lead>
int opened(const char* name, int flags, va_list ap, Lead... lead) {
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    return wrapped<int (*)(Lead..., int, ...)>(name, lead..., flags, mode);
}

// The fork and the return of the start, told to the thread that holds the lock.
std::mutex stepsMutex;
std::condition_variable stepsChanged;
bool holding = false;
bool forked = false;
bool started = false;

}  // namespace

extern "C" {
__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int fd = opened("open", flags, ap, path);
    va_end(ap);
    return fd;
}
__attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int fd = opened("open64", flags, ap, path);
    va_end(ap);
    return fd;
}
__attribute__((visibility("default"))) int openat(int dir, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int fd = opened("openat", flags, ap, dir, path);
    va_end(ap);
    return fd;
}
__attribute__((visibility("default"))) int __open_2(const char* path, int flags) {
    return wrapped<int (*)(const char*, int)>("__open_2", path, flags);
}
__attribute__((visibility("default"))) int __open64_2(const char* path, int flags) {
    return wrapped<int (*)(const char*, int)>("__open64_2", path, flags);
}
__attribute__((visibility("default"))) ssize_t write(int fd, const void* data, size_t size) {
    return wrapped<ssize_t (*)(int, const void*, size_t)>("write", fd, data, size);
}
__attribute__((visibility("default"))) int close(int fd) { return wrapped<int (*)(int)>("close", fd); }
__attribute__((visibility("default"))) int dup2(int from, int to) {
    return wrapped<int (*)(int, int)>("dup2", from, to);
}
__attribute__((visibility("default"))) int chdir(const char* path) {
    return wrapped<int (*)(const char*)>("chdir", path);
}
__attribute__((visibility("default"))) pid_t setsid() {
    const auto call = next<pid_t (*)()>("setsid");
    Held held;
    return call();
}
__attribute__((visibility("default"))) int fcntl(int fd, int command, ...) {
    va_list ap;
    va_start(ap, command);
    const long argument = va_arg(ap, long);
    va_end(ap);
    return wrapped<int (*)(int, int, ...)>("fcntl", fd, command, argument);
}
__attribute__((visibility("default"))) int execve(const char* program, char* const argv[], char* const envp[]) {
    return wrapped<int (*)(const char*, char* const*, char* const*)>("execve", program, argv, envp);
}
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: start-under-held-lock <program> [arguments...]\n");
        return 2;
    }
    // The hung child stays in this group until its start gets past the lock; without a group of
    // its own, the end below would reach its starter too.
    if (::setpgid(0, 0) != 0) {
        std::perror("setpgid");
        return 2;
    }
    ::pthread_atfork(nullptr,
                     [] {
                         std::lock_guard lock(stepsMutex);
                         forked = true;
                         stepsChanged.notify_all();
                     },
                     nullptr);

    // The wrappers' lock is always taken before stepsMutex, never while holding it: the other
    // order (a write to stderr under stepsMutex, say) could deadlock with a wrapped call, and a
    // thread sanitizer build reports the inversion, whose report then hangs in the wrapped open.
    std::thread holder([] {
        ::pthread_mutex_lock(&wrapperLock);
        std::unique_lock lock(stepsMutex);
        holding = true;
        stepsChanged.notify_all();
        // Held across the fork only (or until a start that failed before it returns); the
        // starter's own calls after it need the lock too.
        const bool moved = stepsChanged.wait_for(lock, std::chrono::seconds(60), [] { return forked || started; });
        lock.unlock();
        ::pthread_mutex_unlock(&wrapperLock);
        lock.lock();
        const bool returned = moved && stepsChanged.wait_for(lock, std::chrono::seconds(60), [] { return started; });
        lock.unlock();
        if (returned) return;
        std::fprintf(stderr, "the start did not return: its child hangs before the program runs\n");
        ::kill(0, SIGKILL);
    });
    {
        std::unique_lock lock(stepsMutex);
        if (!stepsChanged.wait_for(lock, std::chrono::seconds(60), [] { return holding; })) {
            started = true;  // nothing to start: the holder gives up at once
            stepsChanged.notify_all();
            lock.unlock();
            holder.join();
            return 5;
        }
    }

    platform::ProcessStart start;
    start.program = argv[1];
    start.argv.assign(argv + 1, argv + argc);
    std::uint32_t error = 0;
    const pid_t pid = platform::spawnProgram(start, error);
    {
        std::lock_guard lock(stepsMutex);
        started = true;
        stepsChanged.notify_all();
    }
    holder.join();
    if (pid < 0) {
        std::fprintf(stderr, "the start failed: error %u\n", error);
        return 3;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 4;
}
