/*
 * Checks the events sent to the front end's socket, from the text of one message to the life of
 * the queue that writes them. pipeclient_init connects, pipeclient_start lets a writer take events
 * off the queue, pushIpcEvent adds them and tells whether they were accepted, and pipeclient_stop
 * drains for a bounded time and closes the connection. A TestPipeServer collects the bytes, and is
 * declared before the queue so that it outlives it. The failure cases check that a missing, busy,
 * stalled or foreign server gives a plain false or a bounded wait.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "RequiredSkip.h"
#include "TestPipeServer.h"
#include "TestPlatform.h"
#include "ipc/PipeEventQueue.h"

using dropwell::makeIpcMessage;
using dropwell::PipeEventQueue;
using dropwell::PipeOptions;
using dropwell::testing::TestPipeServer;
using platform::testing::TempDir;

namespace {

PipeOptions at(const std::filesystem::path& socket) {
    PipeOptions o;
    o.socketPath = socket;
    return o;
}

}  // namespace

TEST(IpcMessage, IsTheFramedCompactJsonWithSortedKeys) {
    // The number before # is the length of the JSON in bytes, 61 here. Arguments that are an
    // object are wrapped in an array, and keys are sorted at each level, so id comes before state.
    EXPECT_EQ(makeIpcMessage("drag_transfer_end", R"({"state":0,"id":"abc"})"),
              R"(61#{"args":[{"id":"abc","state":0}],"event":"drag_transfer_end"})");
    // An array stays the array itself.
    EXPECT_EQ(makeIpcMessage("e", "[1,2]"), R"(26#{"args":[1,2],"event":"e"})");
    EXPECT_EQ(makeIpcMessage("e", R"( { "b" : 1 , "a" : [ "x" ] } )"), R"(40#{"args":[{"a":["x"],"b":1}],"event":"e"})");
}

TEST(IpcMessage, CountsTheBytesOfNonAsciiText) {
    const std::string message = makeIpcMessage("drag_transfer_end", R"({"id":"传输","state":-2})");
    const std::string json = R"({"args":[{"id":"传输","state":-2}],"event":"drag_transfer_end"})";
    EXPECT_EQ(message, std::to_string(json.size()) + "#" + json);
    // That is four more than the 61 of the "abc" message: three for the longer id and one for the
    // minus sign. Counting characters would give 61 again and cut the frame short.
    EXPECT_EQ(json.size(), 65u);  // 6 bytes of UTF-8 for the two characters
}

TEST(IpcMessage, NothingToSendGivesAnEmptyText) {
    // An empty event name, empty arguments and arguments that do not parse all give an empty text,
    // not an exception.
    EXPECT_EQ(makeIpcMessage("", R"({"a":1})"), "");
    EXPECT_EQ(makeIpcMessage("e", ""), "");
    EXPECT_EQ(makeIpcMessage("e", "{not json"), "");
}

TEST(PipeEventQueue, WritesEveryEventInOrder) {
    TempDir dir;
    TestPipeServer server(dir.path() / "pipe");
    PipeEventQueue queue(at(server.path()));
    ASSERT_TRUE(queue.pipeclient_init());
    queue.pipeclient_start();
    std::string expected;
    // A failed ASSERT leaves just this lambda, not the test; the refused event is then missing
    // from the expected text too.
    const auto push = [&](const std::string& name, const std::string& args) {
        ASSERT_TRUE(queue.pushIpcEvent(name, args));
        expected += makeIpcMessage(name, args);
    };
    push("drag_transfer_start", R"({"id":"abc","total":100})");
    for (int i = 1; i <= 200; ++i) push("drag_transfer_progress", R"({"current":)" + std::to_string(i) + "}");
    push("drag_transfer_end", R"({"id":"abc","state":0})");
    queue.pipeclient_stop();
    // The queue object still exists here, so it is the stop itself that must close the connection.
    ASSERT_TRUE(server.waitForClientsClosed());
    EXPECT_EQ(server.received(), expected);
}

// The end event queued right before the stop still goes out: stop drains what is queued.
TEST(PipeEventQueue, StopDrainsTheLastEvent) {
    TempDir dir;
    TestPipeServer server(dir.path() / "pipe");
    {
        PipeEventQueue queue(at(server.path()));
        ASSERT_TRUE(queue.pipeclient_init());
        queue.pipeclient_start();
        queue.pushIpcEvent("drag_transfer_end", R"({"id":"abc","state":0})");
    }  // destroyed at once: stops
    ASSERT_TRUE(server.waitForClientsClosed());
    EXPECT_EQ(server.received(), R"(61#{"args":[{"id":"abc","state":0}],"event":"drag_transfer_end"})");
}

TEST(PipeEventQueue, WithoutServerTheDragGoesOnWithoutEvents) {
    TempDir dir;
    PipeEventQueue queue(at(dir.path() / "nobody"));
    EXPECT_FALSE(queue.pipeclient_init());
    EXPECT_FALSE(queue.connected());
    queue.pipeclient_start();
    queue.pushIpcEvent("drag_transfer_start", R"({"id":"abc"})");  // the writer's first write fails
    // Pushes may still be accepted until the writer has met its failure on its own thread, so the
    // push is repeated until it is refused.
    ASSERT_TRUE(platform::testing::waitUntil([&] { return !queue.pushIpcEvent("drag_transfer_end", R"({"id":"abc"})"); }));
    queue.pipeclient_stop();
    queue.pipeclient_stop();  // a second stop does nothing
}

// A server whose every instance stays busy: the connect waits a bounded time, then gives up.
TEST(PipeEventQueue, ABusyServerIsWaitedForABoundedTime) {
    TempDir dir;
    TestPipeServer server(dir.path() / "pipe", /*accept=*/false, /*backlog=*/0);
    // Fill the queue of pending connections.
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, so that connect fails at once when the pending queue is full, which ends
        // the loop. Even a backlog of 0 can admit a connection, hence several tries.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, server.path().c_str(), sizeof(addr.sun_path) - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            ::close(fd);
            break;
        }
        fillers.push_back(fd);
    }
    PipeOptions options = at(server.path());
    options.connectWait = std::chrono::milliseconds(300);
    PipeEventQueue queue(options);
    EXPECT_FALSE(queue.pipeclient_init());
    // The fillers stay open until the connect has given up; closing them sooner could make room
    // for it.
    for (const int fd : fillers) ::close(fd);
}

// A server that stops reading cannot hold the stop for longer than the drain bound.
TEST(PipeEventQueue, StopIsBoundedWhenTheServerStopsReading) {
    TempDir dir;
    TestPipeServer server(dir.path() / "pipe");
    server.pauseReading(true);
    PipeOptions options = at(server.path());
    options.drainWait = std::chrono::milliseconds(200);
    // Far longer than the drain bound, so that a quick return from the stop cannot be owed to the
    // write timeout.
    options.writeTimeout = std::chrono::seconds(60);
    PipeEventQueue queue(options);
    ASSERT_TRUE(queue.pipeclient_init());
    queue.pipeclient_start();
    // Four of these make about 3.6 MB, meant to be more than the socket's buffers take while
    // nobody reads, so that a write blocks.
    const std::string big = R"({"pad":")" + std::string(900000, 'x') + "\"}";
    for (int i = 0; i < 4; ++i) queue.pushIpcEvent("drag_transfer_progress", big);
    queue.pipeclient_stop();  // returns: the blocked write is cut off
    server.pauseReading(false);
}

TEST(PipeEventQueue, TheQueueHasABound) {
    TempDir dir;
    TestPipeServer server(dir.path() / "pipe");
    PipeOptions options = at(server.path());
    options.maxQueued = 3;
    PipeEventQueue queue(options);
    ASSERT_TRUE(queue.pipeclient_init());
    // Not started: nothing is taken off the queue.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue.pushIpcEvent("e", "{}"));
    // With room for three, the fourth push is refused at once; it neither waits for space nor
    // pushes out an older event.
    EXPECT_FALSE(queue.pushIpcEvent("e", "{}"));
}

// The pipe's server must run as this user: a socket that another user's process listens on is
// refused, even where this user may connect to it.
TEST(PipeEventQueue, RefusesAServerOfAnotherUser) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "a listener of another account");
    TempDir dir;
    // The child gives up root before it binds, so the folder must let another account create the
    // socket in it.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    const std::filesystem::path socketPath = dir.path() / "pipe";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user is no longer root, the group could not be changed.
        // The child leaves by _exit, so that it does not run the test program's own clean-up.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0) _exit(3);
        (void)!::write(ready[1], "r", 1);
        for (;;) {
            const int c = ::accept(fd, nullptr, nullptr);
            if (c >= 0) ::close(c);
        }
    }
    ::close(ready[1]);
    char c = 0;
    // The byte is sent only after listen succeeded, so the connect below cannot come too early.
    // With the parent's write end closed, a child that exits early gives a read of 0 instead of a
    // hang.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    // The client is asked directly because pipeclient_init answers only true or false; WrongOwner
    // tells this refusal from a failed connect.
    platform::pipe::PipeClient client;
    EXPECT_EQ(client.connect(socketPath, std::chrono::seconds(1), std::chrono::seconds(1)),
              platform::pipe::ConnectStatus::WrongOwner);
    PipeEventQueue queue(at(socketPath));
    EXPECT_FALSE(queue.pipeclient_init());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// By default the pipe is the front end's, found under the user's runtime folder.
TEST(PipeEventQueue, FindsTheRendererPipeUnderTheRuntimeFolder) {
    TempDir dir;
    // Set before the queue is built, as the default options are given no socket path here.
    setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    TestPipeServer server(dir.path() / "harbo" / "pipe" / "harbo_win_renderer");
    PipeEventQueue queue;
    ASSERT_TRUE(queue.pipeclient_init());
    queue.pipeclient_start();
    queue.pushIpcEvent("drag_transfer_end", R"({"id":"abc","state":0})");
    // Waiting for the text before the stop shows that a running writer sends the event by itself,
    // without the drain.
    EXPECT_TRUE(server.waitForText(R"(61#{"args":[{"id":"abc","state":0}],"event":"drag_transfer_end"})"));
    queue.pipeclient_stop();
    unsetenv("XDG_RUNTIME_DIR");
}
