#pragma once

// A program of another account of this PC that talks to the command server: a child process that
// takes the account's ids, then posts one request over TCP to 127.0.0.1. Needs root to take them.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace anotheraccount {

// Sends the request bytes from a child process running under uid and gid; the reply's bytes, or
// empty when none came. After the fork the child makes system calls only (the test has threads).
inline std::string postAs(std::uint32_t uid, std::uint32_t gid, std::uint16_t port, const std::string& request) {
    int out[2];
    if (::pipe(out) != 0) return {};
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return {};
    }
    if (pid == 0) {
        ::close(out[0]);
        const gid_t groups[] = {gid};
        if (::syscall(SYS_setgroups, 1, groups) != 0 || ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
            ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
            ::_exit(2);
        }
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
        if (::write(s, request.data(), request.size()) != static_cast<ssize_t>(request.size())) ::_exit(4);
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(s, buffer, sizeof buffer)) > 0) {
            if (::write(out[1], buffer, static_cast<std::size_t>(n)) != n) ::_exit(5);
        }
        ::_exit(0);
    }
    ::close(out[1]);
    std::string reply;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return reply;
}

}  // namespace anotheraccount
