#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestChild.h"
#include "TestPlatform.h"
#include "platform/Platform.h"
#include "platform/debug_output.h"
#include "platform/service_host.h"

TEST(StderrDebugOutput, LinesFromManyThreadsArriveWholeEachThreadsInItsOrderAndAllBeforeItEnds) {
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    // The reader drains the pipe meanwhile: far more is written than a pipe holds.
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    });
    constexpr int kThreads = 8;
    constexpr int kLines = 2000;
    {
        platform::StderrDebugOutput out(pipeFds[1]);
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&out, t] {
                for (int i = 0; i < kLines; ++i) out.write("thread " + std::to_string(t) + " line " + std::to_string(i) + std::string(100, '.'));
            });
        }
        for (auto& w : writers) w.join();
    }  // everything queued is written by now
    ::close(pipeFds[1]);
    reader.join();
    ::close(pipeFds[0]);

    std::map<int, int> next;
    std::istringstream lines(got);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
        ASSERT_EQ(line.size(), line.find('.') + 100) << line;
        EXPECT_EQ(i, next[t]++) << line;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

namespace {

// Lines numbered from 0, about `bytes` of them in all: more than a pipe holds, so that the
// writer still has some on their way when the process ends.
void writeNumberedLines(platform::IDebugOutput& out, std::size_t bytes) {
    for (std::size_t i = 0, written = 0; written < bytes; ++i) {
        const std::string line = "line " + std::to_string(i) + " " + std::string(90, '.');
        out.write(line);
        written += line.size() + 1;
    }
}

// Every numbered line once, in order, then the last line.
void expectEveryLineThenTheLast(const std::string& err, const std::string& last) {
    std::istringstream lines(err);
    std::string line;
    int next = 0;
    bool lastSeen = false;
    while (std::getline(lines, line)) {
        if (line == last) {
            lastSeen = true;
            continue;
        }
        int number = -1;
        if (std::sscanf(line.c_str(), "line %d", &number) != 1) continue;  // the test program's own
        EXPECT_FALSE(lastSeen) << "after the last line: " << line;
        ASSERT_EQ(number, next++) << line;
    }
    EXPECT_TRUE(lastSeen) << "the line written just before the end is missing";
    EXPECT_GT(next, 0);
}

}  // namespace

// The exits that skip destructors (_Exit: the service's watchdog, a second stop signal) and the
// crash handler write what is still queued before the process goes. Standard error is read as a
// journal that falls behind reads it, so the writer has lines on their way at the end.
TEST(StderrDebugOutput, WhatIsQueuedReachesStandardErrorWhenTheProcessEndsWithoutDestructors) {
    const std::string last = "the line written just before the end";
    const std::string part = platform::testing::testChildPart();
    if (!part.empty()) {
        platform::StderrDebugOutput out;
        platform::testing::TestPlatform tp{[&](platform::PlatformHost& h) { h.useDebugOutput(out); }};
        if (part == "crash") platform::installCrashReporter(-1, "");
        writeNumberedLines(platform::current().debugOutput, 96 * 1024);
        platform::current().debugOutput.write(last);
        if (part == "exit") {
            platform::flushDebugOutputForExit();
            std::_Exit(7);
        }
        ::raise(SIGABRT);
        std::_Exit(99);  // not reached: the crash handler ends the process by the signal
    }
    platform::testing::TempDir temp;
    const auto exited = platform::testing::runTestChild("exit", temp.path(), std::chrono::milliseconds(5));
    EXPECT_TRUE(exited.exited && exited.exitCode == 7) << exited.exitCode << " " << exited.signal << exited.out;
    expectEveryLineThenTheLast(exited.err, last);

    const auto crashed = platform::testing::runTestChild("crash", temp.path(), std::chrono::milliseconds(5));
    EXPECT_EQ(crashed.signal, SIGABRT) << crashed.out;
    expectEveryLineThenTheLast(crashed.err, last);
}

// A standard error nobody reads (a full pipe the writer is stuck on) holds such an exit for a
// bounded time only.
TEST(StderrDebugOutput, AStuckStandardErrorDoesNotHoldAnExit) {
    if (platform::testing::testChildPart() == "stuck") {
        int stuck[2];
        if (::pipe2(stuck, O_CLOEXEC | O_NONBLOCK) != 0) std::_Exit(2);
        const std::string fill(4096, 'x');
        while (::write(stuck[1], fill.data(), fill.size()) > 0) {
        }
        // Back to blocking, as a standard error is: the writer now waits on it for ever.
        if (::fcntl(stuck[1], F_SETFL, 0) != 0) std::_Exit(3);
        platform::StderrDebugOutput out(stuck[1]);
        platform::testing::TestPlatform tp{[&](platform::PlatformHost& h) { h.useDebugOutput(out); }};
        for (int i = 0; i < 100; ++i) platform::current().debugOutput.write("a line nobody reads");
        platform::flushDebugOutputForExit();
        std::_Exit(7);
    }
    platform::testing::TempDir temp;
    // The bound here is a liveness bound: a child held by its standard error is killed after it.
    const auto r = platform::testing::runTestChild("stuck", temp.path(), std::chrono::milliseconds(0),
                                                   std::chrono::seconds(30));
    EXPECT_TRUE(r.exited && r.exitCode == 7) << "exited " << r.exited << ", code " << r.exitCode << ", signal "
                                             << r.signal << "\n" << r.out;
}
