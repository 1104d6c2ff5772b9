#include "NetNamespace.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "ChildProcess.h"
#include "platform/adapters.h"

extern char** environ;

namespace platform::testing {
namespace {

constexpr const char* kMarker = "HARBO_TEST_NETNS";

struct ChildError {
    int stage = 0;  // 1 unshare, 2 exec
    int error = 0;
};

bool setLoopback(std::vector<std::string> addresses, std::string& failure) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        failure = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    bool ok = true;
    ifreq r{};
    std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(s, SIOCGIFFLAGS, &r) != 0) {
        failure = std::string("reading the loopback flags: ") + std::strerror(errno);
        ok = false;
    } else {
        r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP | IFF_MULTICAST);
        if (::ioctl(s, SIOCSIFFLAGS, &r) != 0) {
            failure = std::string("bringing the loopback up with multicast: ") + std::strerror(errno);
            ok = false;
        }
    }
    for (std::size_t i = 0; ok && i < addresses.size(); ++i) {
        Ipv4Address parsed;
        if (!parseIpv4(addresses[i], parsed)) {
            failure = "not an IPv4 address: " + addresses[i];
            ok = false;
            break;
        }
        ifreq a{};
        const std::string label = "lo:" + std::to_string(i + 1);
        std::strncpy(a.ifr_name, label.c_str(), IFNAMSIZ - 1);
        auto* in = reinterpret_cast<sockaddr_in*>(&a.ifr_addr);
        in->sin_family = AF_INET;
        std::memcpy(&in->sin_addr, parsed.address.data(), 4);
        if (::ioctl(s, SIOCSIFADDR, &a) != 0) {
            failure = "adding " + addresses[i] + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        in = reinterpret_cast<sockaddr_in*>(&a.ifr_netmask);
        in->sin_family = AF_INET;
        std::memcpy(&in->sin_addr, parsed.mask.data(), 4);
        if (::ioctl(s, SIOCSIFNETMASK, &a) != 0) {
            failure = "setting the mask of " + addresses[i] + ": " + std::strerror(errno);
            ok = false;
        }
    }
    ::close(s);
    return ok;
}

}  // namespace

bool inOwnNetworkNamespace() {
    const char* mark = std::getenv(kMarker);
    return mark && std::strcmp(mark, "1") == 0;
}

NamespaceRun runInOwnNetworkNamespace(const std::string& gtestFilter, const std::vector<std::string>& loopbackAddresses,
                                      std::chrono::milliseconds timeout) {
    return runProgramInOwnNetworkNamespace({"--gtest_filter=" + gtestFilter}, loopbackAddresses, timeout);
}

NamespaceRun runProgramInOwnNetworkNamespace(const std::vector<std::string>& arguments,
                                             const std::vector<std::string>& loopbackAddresses,
                                             std::chrono::milliseconds timeout) {
    NamespaceRun run;
    if (inOwnNetworkNamespace()) {
        run.inChild = true;
        run.passed = setLoopback(loopbackAddresses, run.failure);
        return run;
    }

    std::error_code ec;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) {
        run.failure = "cannot find the program: " + ec.message();
        return run;
    }
    // Everything the child needs is made before the fork: it only unshares and execs.
    std::vector<std::string> args = arguments;
    std::vector<char*> argv{const_cast<char*>(self.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, kMarker, std::strlen(kMarker)) != 0) envText.emplace_back(*e);
    }
    envText.push_back(std::string(kMarker) + "=1");
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    int errors[2];
    if (::pipe2(errors, O_CLOEXEC) != 0) {
        run.failure = std::string("pipe: ") + std::strerror(errno);
        return run;
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        run.failure = std::string("fork: ") + std::strerror(errno);
        ::close(errors[0]);
        ::close(errors[1]);
        return run;
    }
    if (pid == 0) {
        ChildError failed;
        if (::unshare(CLONE_NEWNET) != 0) {
            failed = {1, errno};
        } else {
            ::execve(self.c_str(), argv.data(), envp.data());
            failed = {2, errno};
        }
        [[maybe_unused]] const ssize_t n = ::write(errors[1], &failed, sizeof failed);
        ::_exit(127);
    }
    ::close(errors[1]);
    // The pipe closes on the child's exec, or brings the reason it could not get there.
    ChildError failed;
    ssize_t got = -1;
    pollfd p{errors[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) > 0) {
        do {
            got = ::read(errors[0], &failed, sizeof failed);
        } while (got < 0 && errno == EINTR);
    }
    ::close(errors[0]);

    int status = 0;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended) {
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR)) {
            ended = w == pid;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (got == static_cast<ssize_t>(sizeof failed)) {
        if (!ended) ::waitpid(pid, &status, 0);
        run.failure = failed.stage == 1
                          ? std::string("the kernel refused a network namespace of its own (unshare "
                                        "CLONE_NEWNET): ") + std::strerror(failed.error) +
                                "; this needs root or CAP_SYS_ADMIN and cannot run here"
                          : std::string("cannot start the program again: ") + std::strerror(failed.error);
        return run;
    }
    if (!ended) {
        // It goes with what it started (the test's services and scripts), and says what they were
        // doing.
        const std::string running = killProcessTree(pid);
        ::waitpid(pid, &status, 0);
        run.failure = "the program did not end in " + std::to_string(timeout.count()) +
                      " ms inside its namespace; what ran then:\n" + running;
        return run;
    }
    run.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!run.passed) {
        run.failure = WIFEXITED(status) ? "the program failed inside its namespace (exit code " +
                                              std::to_string(WEXITSTATUS(status)) + "); its output is above"
                                        : "the program was ended by signal " + std::to_string(WTERMSIG(status)) +
                                              " inside its namespace";
    }
    return run;
}

}  // namespace platform::testing
