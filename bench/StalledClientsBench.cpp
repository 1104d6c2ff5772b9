// heartBeat latency of the built harboService under floods of clients, while one client sends
// heartBeat after heartBeat for --seconds S (10) beside each:
// - stalled clients (--stalled 20,100,500): a holder thread keeps that many connections open, each
//   sending a request head and then nothing (one the service drops is opened again at once, as a
//   persistent client would);
// - trickling chunked clients (--chunked 40): the same with a chunked head, then one byte of a chunk
//   a second on each connection;
// - bursts (--burst 2000): that many connections opened at once, their requests (heartBeat) sent
//   only once all are open, their replies read, again and again; how many were answered and how
//   many closed unanswered;
// - heads the HTTP server reads otherwise than the gate (--bad-heads 300): that many connections
//   of each of four forms (a POST without a length, a coding list, two lengths, a blank before
//   the colon), by a program of another account (65534, when run as root), each sending its head
//   and then nothing, and opened again at once when the service answers or closes it; the
//   answers, and whether the supervisor restarted the server (its log).
// Prints Markdown table rows. Raises its own descriptor limit to the hard one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <new>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LoadClient.h"
#include "ServiceUnderTest.h"

namespace {

const std::string kStalledHead = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"cmd\"";
const std::string kChunkedHead = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n100\r\n{";

int openStalled(std::uint16_t port, const std::string& head = kStalledHead) { return openWithBytes(port, head); }

// Holds `count` stalled connections until stop is set; counts the ones the service dropped. With
// trickle, each connection sends one more byte every second.
void holdStalled(std::uint16_t port, int count, const std::atomic<bool>& stop, std::atomic<std::uint64_t>& dropped,
                 const std::string& head = kStalledHead, bool trickle = false) {
    std::vector<pollfd> fds;
    for (int i = 0; i < count; ++i) fds.push_back({openStalled(port, head), POLLIN, 0});
    auto nextByte = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!stop) {
        ::poll(fds.data(), fds.size(), 100);
        if (trickle && std::chrono::steady_clock::now() >= nextByte) {
            nextByte += std::chrono::seconds(1);
            for (auto& p : fds) {
                if (p.fd >= 0) ::send(p.fd, " ", 1, MSG_NOSIGNAL);
            }
        }
        for (auto& p : fds) {
            if (p.fd >= 0 && !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (p.fd >= 0) {
                ::close(p.fd);
                ++dropped;
            }
            p.fd = openStalled(port, head);
            p.revents = 0;
        }
    }
    for (auto& p : fds) {
        if (p.fd >= 0) ::close(p.fd);
    }
}

std::string framed(const std::string& s) { return std::to_string(s.size()) + "#" + s; }

const std::string kHeartBeat = framed(R"({"args":[0],"event":"heartBeat"})");
const std::string kAlive = framed(R"({"error":0,"error_message":"http Alive"})");

struct BurstCount {
    std::atomic<std::uint64_t> bursts{0};
    std::atomic<std::uint64_t> answered{0};
    std::atomic<std::uint64_t> unanswered{0};  // closed, or no reply within 10 s
    std::atomic<std::uint64_t> notConnected{0};
};

// Bursts of `count` connections until stop is set: all opened at once, their heartBeat requests
// sent once all are open, their replies read.
void burstLoop(std::uint16_t port, int count, const std::atomic<bool>& stop, BurstCount& out) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                std::to_string(kHeartBeat.size()) + "\r\n\r\n" + kHeartBeat;
    while (!stop) {
        std::vector<pollfd> fds;
        for (int i = 0; i < count; ++i) {
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (s < 0) {
                ++out.notConnected;
                continue;
            }
            if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
                ::close(s);
                ++out.notConnected;
                continue;
            }
            fds.push_back({s, POLLOUT, 0});
        }
        // Every connect completed (or failed) before any request goes.
        const auto connectBy = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (std::size_t done = 0; done < fds.size() && std::chrono::steady_clock::now() < connectBy;) {
            ::poll(fds.data(), fds.size(), 100);
            done = 0;
            for (auto& p : fds) {
                if (p.revents != 0) p.events = 0;
                done += p.events == 0;
            }
        }
        std::vector<std::string> got(fds.size());
        for (auto& p : fds) {
            if (::send(p.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
                ::close(p.fd);
                p.fd = -1;
                ++out.unanswered;
                continue;
            }
            p.events = POLLIN;
            p.revents = 0;
        }
        const auto readBy = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (std::size_t open = fds.size(); open > 0 && std::chrono::steady_clock::now() < readBy;) {
            ::poll(fds.data(), fds.size(), 100);
            open = 0;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                pollfd& p = fds[i];
                if (p.fd < 0) continue;
                if (p.revents != 0) {
                    char buf[1024];
                    const ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
                    if (n > 0) {
                        got[i].append(buf, static_cast<std::size_t>(n));
                    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                        const bool ok = got[i].find(kAlive) != std::string::npos;
                        ok ? ++out.answered : ++out.unanswered;
                        ::close(p.fd);
                        p.fd = -1;
                        continue;
                    }
                }
                ++open;
            }
        }
        for (auto& p : fds) {
            if (p.fd < 0) continue;
            ++out.unanswered;
            ::close(p.fd);
        }
        ++out.bursts;
    }
}

// Heads the server would read otherwise than the gate: the body to the connection's end, no coding
// at all, the first of two lengths, no length. Each would hold a request thread were it handed on.
const char* const kBadHeads[] = {
    "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n{\"cmd\"",
    "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n6\r\n{\"cmd\"\r\n0\r\n\r\n",
    "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 50\r\nContent-Length: 6\r\n\r\n{\"cmd\"",
    "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length : 6\r\n\r\n{\"cmd\"",
};
constexpr int kBadHeadKinds = static_cast<int>(sizeof kBadHeads / sizeof kBadHeads[0]);

// What the holder saw, in memory it shares with this process.
struct HeadCounts {
    std::atomic<std::uint64_t> answered400{0};
    std::atomic<std::uint64_t> answered411{0};
    std::atomic<std::uint64_t> otherAnswer{0};
    std::atomic<std::uint64_t> closedUnanswered{0};
    std::atomic<std::uint64_t> notConnected{0};
};

// A connection that has sent the head, its reads not blocking; -1 when the connect or the send
// fails. System calls only (it runs in the holder's child).
int openWithHead(std::uint16_t port, const char* head) {
    const int s = openWithBytes(port, head);
    if (s >= 0) ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
    return s;
}

// A child process (of account 65534 when this one is root) that holds `count` connections of each
// bad head until the control pipe closes, opening one again as soon as the service answers or
// closes it. fds has room for all of them and the control pipe (made before the fork: the child
// makes system calls only). Its pid, -1 when it could not start.
pid_t holdBadHeads(std::uint16_t port, int count, std::vector<pollfd>& fds, HeadCounts* counts, const int control[2]) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Told to end by the write end's close: the child keeps none of its own.
    ::close(control[1]);
    if (::geteuid() == 0) {
        const gid_t groups[] = {65534};
        if (::syscall(SYS_setgroups, 1, groups) != 0 || ::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
            ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
            ::_exit(2);
        }
    }
    const std::size_t n = static_cast<std::size_t>(count) * kBadHeadKinds;
    for (std::size_t i = 0; i < n; ++i) {
        fds[i] = {openWithHead(port, kBadHeads[i % kBadHeadKinds]), POLLIN, 0};
        if (fds[i].fd < 0) ++counts->notConnected;
    }
    fds[n] = {control[0], POLLIN, 0};
    for (;;) {
        ::poll(fds.data(), n + 1, 100);
        if (fds[n].revents != 0) ::_exit(0);
        for (std::size_t i = 0; i < n; ++i) {
            pollfd& p = fds[i];
            if (p.fd >= 0 && p.revents == 0) continue;
            if (p.fd >= 0) {
                char got[16] = {};
                const ssize_t r = ::recv(p.fd, got, 12, 0);
                if (r == 12 && std::memcmp(got, "HTTP/1.1 400", 12) == 0) {
                    ++counts->answered400;
                } else if (r == 12 && std::memcmp(got, "HTTP/1.1 411", 12) == 0) {
                    ++counts->answered411;
                } else if (r > 0) {
                    ++counts->otherAnswer;
                } else if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
                    continue;
                } else {
                    ++counts->closedUnanswered;
                }
                ::close(p.fd);
            }
            p.fd = openWithHead(port, kBadHeads[i % kBadHeadKinds]);
            if (p.fd < 0) ++counts->notConnected;
            p.revents = 0;
        }
    }
}

// Lines of the service's log that hold `text`.
std::size_t logLines(const std::filesystem::path& log, const std::string& text) {
    std::ifstream in(log);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos;
    return count;
}

void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::string ms(double us) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f ms", us / 1000.0);
    return b;
}

// One client's heartBeats for the measured time, beside whatever else runs.
LoadResult heartBeats(std::uint16_t port, int seconds) {
    LoadOptions options;
    options.port = port;
    options.requestBody = kHeartBeat;
    options.expectedBody = kAlive;
    options.connections = 1;
    options.warmup = std::chrono::milliseconds(500);
    options.measure = std::chrono::seconds(seconds);
    return runLoad(options);
}

std::string latencies(const LoadResult& r) {
    const double worst = r.latenciesUs.empty() ? 0 : r.latenciesUs.back();
    return std::to_string(r.requests) + " answered, " + std::to_string(r.errors) + " errors; p50 " +
           ms(r.percentileUs(50)) + ", p99 " + ms(r.percentileUs(99)) + ", max " + ms(worst);
}

std::vector<int> parseCounts(const char* text) {
    std::vector<int> out;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');) {
        if (std::atoi(item.c_str()) > 0) out.push_back(std::atoi(item.c_str()));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts{20, 100, 500};
    std::vector<int> chunked{40};
    std::vector<int> bursts{2000};
    std::vector<int> badHeads{300};
    int seconds = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0 && std::atoi(argv[i + 1]) > 0) {
            seconds = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--stalled") == 0) {
            counts = parseCounts(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--chunked") == 0) {
            chunked = parseCounts(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--burst") == 0) {
            bursts = parseCounts(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--bad-heads") == 0) {
            badHeads = parseCounts(argv[i + 1]);
        } else {
            std::fprintf(stderr,
                         "usage: %s [--stalled 20,100,500] [--chunked 40] [--burst 2000] [--bad-heads 300] [--seconds S]\n",
                         argv[0]);
            return 2;
        }
    }
    raiseDescriptorLimit();

    ServiceUnderTest service;
    if (!service.start()) {
        std::fprintf(stderr, "bench_stalled_clients: %s\n", service.error().c_str());
        return 1;
    }
    bool ok = true;
    const auto beside = [&](const std::string& what, const std::string& head, bool trickle, int count) {
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> dropped{0};
        std::thread holder([&] { holdStalled(service.port(), count, stop, dropped, head, trickle); });
        const LoadResult r = heartBeats(service.port(), seconds);
        stop = true;
        holder.join();
        std::printf("| command API | heartBeat beside %d %s (%d s) | %s; %llu of them dropped by the service |\n", count,
                    what.c_str(), seconds, latencies(r).c_str(), static_cast<unsigned long long>(dropped.load()));
        std::fflush(stdout);
        ok = ok && r.requests > 0;
    };
    for (const int count : counts) beside("stalled connections", kStalledHead, false, count);
    for (const int count : chunked) beside("trickling chunked connections (a byte a second)", kChunkedHead, true, count);
    for (const int count : bursts) {
        std::atomic<bool> stop{false};
        BurstCount burst;
        std::thread burster([&] { burstLoop(service.port(), count, stop, burst); });
        const LoadResult r = heartBeats(service.port(), seconds);
        stop = true;
        burster.join();
        std::printf("| command API | heartBeat beside bursts of %d connections opened at once, their requests sent "
                    "once all are open (%d s) | %s; %llu bursts: %llu answered, %llu closed unanswered, %llu not connected |\n",
                    count, seconds, latencies(r).c_str(), static_cast<unsigned long long>(burst.bursts.load()),
                    static_cast<unsigned long long>(burst.answered.load()),
                    static_cast<unsigned long long>(burst.unanswered.load()),
                    static_cast<unsigned long long>(burst.notConnected.load()));
        std::fflush(stdout);
        ok = ok && r.requests > 0;
    }
    for (const int count : badHeads) {
        const std::size_t restartsBefore = logLines(service.logFile(), "Restart http service");
        void* shared = ::mmap(nullptr, sizeof(HeadCounts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) return 1;
        auto* counts = new (shared) HeadCounts;
        int control[2];
        if (::pipe2(control, O_CLOEXEC) != 0) return 1;
        std::vector<pollfd> fds(static_cast<std::size_t>(count) * kBadHeadKinds + 1);
        const pid_t holder = holdBadHeads(service.port(), count, fds, counts, control);
        ::close(control[0]);
        const LoadResult r = heartBeats(service.port(), seconds);
        ::close(control[1]);
        int status = 0;
        if (holder > 0) ::waitpid(holder, &status, 0);
        const auto over100 = std::count_if(r.latenciesUs.begin(), r.latenciesUs.end(), [](double us) { return us > 100000; });
        const std::size_t restarts = logLines(service.logFile(), "Restart http service") - restartsBefore;
        std::printf("| command API | heartBeat beside %d connections of each of %d heads the server reads otherwise, of "
                    "account %s, each opened again once answered (%d s) | %s; %lld over 100 ms; their answers: %llu 400, "
                    "%llu 411, %llu other, %llu closed unanswered, %llu not connected; %zu restarts of the server |\n",
                    count, kBadHeadKinds, ::geteuid() == 0 ? "65534" : "this one", seconds, latencies(r).c_str(),
                    static_cast<long long>(over100), static_cast<unsigned long long>(counts->answered400.load()),
                    static_cast<unsigned long long>(counts->answered411.load()),
                    static_cast<unsigned long long>(counts->otherAnswer.load()),
                    static_cast<unsigned long long>(counts->closedUnanswered.load()),
                    static_cast<unsigned long long>(counts->notConnected.load()), restarts);
        std::fflush(stdout);
        ::munmap(shared, sizeof(HeadCounts));
        ok = ok && r.requests > 0 && holder > 0;
    }
    return ok ? 0 : 1;
}
