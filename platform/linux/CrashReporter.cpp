#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/debug_output.h"
#include "platform/service_host.h"

namespace platform {
namespace {

// Everything the handler reads is prepared beforehand: it may only use async-signal-safe calls.
constexpr std::size_t kMaxName = 200;
// A report of the day already there: the next free of "-1" .. "-kMaxSuffix" is taken.
constexpr int kMaxSuffix = 999;
struct Place {
    int folder = -1;     // the report's folder, judged when it was set up
    char name[kMaxName]; // the report's name before its date
};
Place g_place[2];
std::atomic<int> g_current{-1};         // which place holds the report's; -1 none
std::atomic<long> g_utcOffsetSeconds{0};  // local time minus UTC at installation
std::once_flag g_installOnce;

const int kSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

void writeAll(int fd, const char* s, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, s, n);
        if (w <= 0) return;
        s += w;
        n -= static_cast<std::size_t>(w);
    }
}

void writeStr(int fd, const char* s) { writeAll(fd, s, std::strlen(s)); }

void writeNum(int fd, long v) {
    char buf[24];
    int i = sizeof buf;
    const bool neg = v < 0;
    unsigned long u = neg ? static_cast<unsigned long>(-v) : static_cast<unsigned long>(v);
    do {
        buf[--i] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u && i > 1);
    if (neg) buf[--i] = '-';
    writeAll(fd, buf + i, sizeof buf - static_cast<std::size_t>(i));
}

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civilFromDays(long z, int& y, unsigned& m, unsigned& d) {
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long yl = static_cast<long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(yl + (m <= 2 ? 1 : 0));
}

// Writes the decimal digits of v (at most 3) at out; returns how many.
std::size_t putSuffix(char* out, int v) {
    char digits[4];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0 && n < 3);
    for (std::size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    return n;
}

// Creates the day's report in the place's folder: "<name>-YYYYMMDD.dmp", or, when a report of
// that name is there already (an earlier crash that day), the first free "<name>-YYYYMMDD-N.dmp".
// Only a new file is created: never one that stands there, nor through a link at the name.
int createReport(const Place& place) {
    char file[kMaxName + 32];
    const std::size_t nameLen = std::strlen(place.name);
    std::memcpy(file, place.name, nameLen);
    int y;
    unsigned m, d;
    civilFromDays((static_cast<long>(::time(nullptr)) + g_utcOffsetSeconds.load()) / 86400, y, m, d);
    char* date = file + nameLen;
    date[0] = '-';
    date[1] = static_cast<char>('0' + (y / 1000) % 10);
    date[2] = static_cast<char>('0' + (y / 100) % 10);
    date[3] = static_cast<char>('0' + (y / 10) % 10);
    date[4] = static_cast<char>('0' + y % 10);
    date[5] = static_cast<char>('0' + m / 10);
    date[6] = static_cast<char>('0' + m % 10);
    date[7] = static_cast<char>('0' + d / 10);
    date[8] = static_cast<char>('0' + d % 10);
    char* tail = date + 9;
    for (int suffix = 0; suffix <= kMaxSuffix; ++suffix) {
        std::size_t at = 0;
        if (suffix > 0) {
            tail[at++] = '-';
            at += putSuffix(tail + at, suffix);
        }
        std::memcpy(tail + at, ".dmp", 5);
        const int fd = ::openat(place.folder, file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

void onCrash(int sig, siginfo_t* info, void*) {
    // The lines still queued for standard error say what led here: they go out first (bounded).
    flushDebugOutputForExit();
    const int idx = g_current.load();
    if (idx >= 0) {
        const int fd = createReport(g_place[idx]);
        if (fd >= 0) {
            writeStr(fd, "harboService crash report\nsignal: ");
            writeNum(fd, sig);
            writeStr(fd, " (");
            writeStr(fd, sig == SIGSEGV ? "SIGSEGV" : sig == SIGABRT ? "SIGABRT" : sig == SIGBUS ? "SIGBUS"
                         : sig == SIGFPE ? "SIGFPE" : sig == SIGILL ? "SIGILL" : "signal");
            writeStr(fd, ")\npid: ");
            writeNum(fd, static_cast<long>(::getpid()));
            writeStr(fd, "\nfault address: ");
            writeNum(fd, info ? static_cast<long>(reinterpret_cast<std::intptr_t>(info->si_addr)) : 0);
            writeStr(fd, "\ntime (seconds since 1970 UTC): ");
            writeNum(fd, static_cast<long>(::time(nullptr)));
            writeStr(fd, "\nbacktrace:\n");
            void* frames[64];
            const int n = ::backtrace(frames, 64);
            ::backtrace_symbols_fd(frames, n, fd);
            ::close(fd);
            // Only a pause (in the console it waits for Enter; a service has no input and goes on
            // at once): what it read, or that it failed, changes nothing.
            char c;
            [[maybe_unused]] const ssize_t waited = ::read(STDIN_FILENO, &c, 1);
        }
    }
    // End the process by the same signal so the service manager sees an unexpected end.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

void installCrashReporter(int folder, const std::string& name) {
    std::call_once(g_installOnce, [] {
        // backtrace() loads its unwinder on first use; do that now, not inside the handler.
        void* warm[1];
        ::backtrace(warm, 1);
        struct sigaction sa {};
        sa.sa_sigaction = onCrash;
        sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
        sigemptyset(&sa.sa_mask);
        for (int s : kSignals) ::sigaction(s, &sa, nullptr);
    });
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    g_utcOffsetSeconds = local.tm_gmtoff;
    const bool usable = folder >= 0 && !name.empty() && name.size() < kMaxName && name.find('/') == std::string::npos;
    if (!usable) {
        if (folder >= 0) ::close(folder);
        g_current = -1;
        return;
    }
    // The place not in use is filled, then made current; the folder it held before (two set-ups
    // back) is no longer the handler's.
    const int next = g_current.load() == 0 ? 1 : 0;
    if (g_place[next].folder >= 0) ::close(g_place[next].folder);
    g_place[next].folder = folder;
    std::memcpy(g_place[next].name, name.c_str(), name.size() + 1);
    g_current = next;
}

}  // namespace platform
