/*
 * Tests how Windows pipe names map to Unix socket paths, and how the pipe client connects and
 * writes to a socket server. The server is made of plain socket calls inside the test, on a path
 * in a temporary folder. The first test changes XDG_RUNTIME_DIR for the whole process and leaves
 * it unset.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "TestPlatform.h"
#include "platform/named_pipe.h"

using platform::testing::TempDir;
namespace np = platform::pipe;

TEST(NamedPipe, APipeNameIsASocketUnderTheRuntimeFolder) {
    setenv("XDG_RUNTIME_DIR", "/run/test-user", 1);
    EXPECT_EQ(np::socketPathForPipe("\\\\.\\pipe\\harbo_win_renderer"),
              std::filesystem::path("/run/test-user/harbo/pipe/harbo_win_renderer"));
    // Each name lacks the local pipe prefix, has nothing after it, or has a rest that is not one
    // plain file name, such as ".." or "a/b", which would lead out of the pipe folder.
    for (const char* bad : {"harbo_win_renderer", "\\\\.\\pipe\\", "\\\\.\\pipe\\..", "\\\\.\\pipe\\.",
                            "\\\\.\\pipe\\a/b", "\\\\.\\pipe\\a\\b", "\\\\server\\pipe\\x"})
        EXPECT_FALSE(np::socketPathForPipe(bad)) << bad;
    // The path would exceed 200 bytes, while sun_path holds 108 on Linux.
    EXPECT_FALSE(np::socketPathForPipe("\\\\.\\pipe\\" + std::string(200, 'x')));
    // A relative value is ignored just like an unset one.
    setenv("XDG_RUNTIME_DIR", "relative", 1);
    EXPECT_EQ(np::runtimeFolder(), std::filesystem::path("/run/user") / std::to_string(::getuid()));
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(np::runtimeFolder(), std::filesystem::path("/run/user") / std::to_string(::getuid()));
}

TEST(NamedPipe, ConnectsToAServerOfThisUserAndWrites) {
    TempDir dir;
    const std::filesystem::path path = dir.path() / "p";
    np::PipeClient client;
    EXPECT_EQ(client.connect(path, std::chrono::milliseconds(100), std::chrono::seconds(1)), np::ConnectStatus::NoServer);
    EXPECT_FALSE(client.writeAll("x", 1));

    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than the size leaves the last byte of the zeroed address as
    // terminator.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(server, 4), 0);
    // Connecting before accept() on the same thread does not deadlock, because the listen backlog
    // completes the connection.
    ASSERT_EQ(client.connect(path, std::chrono::milliseconds(100), std::chrono::seconds(1)), np::ConnectStatus::Ok);
    const int peer = ::accept(server, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    EXPECT_TRUE(client.writeAll("hello", 5));
    char buf[8] = {0};
    // MSG_DONTWAIT returns the 5 queued bytes instead of blocking for all 8; the zeroed rest of
    // buf ends the string.
    EXPECT_EQ(::recv(peer, buf, sizeof(buf), MSG_WAITALL | MSG_DONTWAIT), 5);
    EXPECT_STREQ(buf, "hello");
    ::close(peer);
    // The server went away: writing fails instead of raising SIGPIPE.
    bool failed = false;
    // Stops at the first failed write, so error() below belongs to that one.
    for (int i = 0; i < 100 && !failed; ++i) failed = !client.writeAll("more", 4);
    EXPECT_TRUE(failed);
    EXPECT_EQ(client.error(), EPIPE);
    ::close(server);
}
