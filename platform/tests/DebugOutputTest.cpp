#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/debug_output.h"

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
