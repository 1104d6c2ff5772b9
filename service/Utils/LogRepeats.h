#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace osko {

// Keeps a repeating line from filling the log. A line whose text came before, less than its hold
// window ago, is held and counted instead of written; the count is written as the text once more
// followed by " (repeated N times)":
// - when the repeats stop (a whole hold window passes without the line);
// - while they go on, when the line's report interval ends: a minute after the line was written,
//   then twice as long after each report, up to an hour, as BSD syslogd backs off its "last
//   message repeated" lines.
// The hold window is a minute. A line that keeps coming back further apart than that (the command
// server's probe every two minutes) is written again, and each time its window doubles, up to five
// minutes: the service's own periodic chores are held too, while a phone's connect minutes after
// the last one is written in full. A service that logs the same few lines every few seconds while
// idle thus writes a few lines an hour.
// Lines are told apart by level and text (the text after the process and thread tag), whichever
// thread wrote them; a report carries the tag of the last repeat. Texts are followed for an hour
// after they were last seen, at most kMaxLines of them: a new one pushes out the one seen longest
// ago, whose count is reported first.
// A line that tells what came of something the user just did (an attempt of the USB fast
// connection, which only a phone plugged in or a user's command starts, never an idle chore; why
// the user's answer to a prompt was refused) goes through pass() instead: written every time, so a
// check of the log right after shows it.
// Not thread-safe: its writer calls it under its own lock, which also keeps the reports in order.
class LogRepeats {
public:
    static constexpr std::int64_t kWindowMs = 60'000;
    static constexpr std::int64_t kLongestHoldMs = 300'000;
    static constexpr std::int64_t kLongestIntervalMs = 3'600'000;
    static constexpr std::int64_t kForgetMs = 3'600'000;
    static constexpr std::size_t kMaxLines = 64;

    // A line to write: its level and its whole text.
    struct Out {
        int level = 0;
        std::string line;
    };

    // One line: line is the whole line, whose first tagLength characters are its process and thread
    // tag. The reports due by nowMs go to out first (oldest first), then the line itself when it is
    // to be written; false when it is held as a repeat.
    bool take(int level, const std::string& line, std::size_t tagLength, std::int64_t nowMs, std::vector<Out>& out);
    // One line that is never held: the reports due by nowMs go to out first, then the line. It is
    // not followed, so it neither counts as nor holds back a repeat of any line.
    void pass(int level, const std::string& line, std::int64_t nowMs, std::vector<Out>& out);
    // The reports of every count held now (the run ends); the texts followed are forgotten.
    void flush(std::vector<Out>& out);
    void clear() { entries_.clear(); }

private:
    struct Entry {
        int level = 0;
        std::size_t hash = 0;
        std::string text;     // the line after its tag
        std::string lastTag;  // the tag of the last repeat
        std::int64_t lastSeenMs = 0;
        std::int64_t reportAtMs = 0;
        std::int64_t intervalMs = kWindowMs;  // the report interval; the hold window is this, at most kLongestHoldMs
        std::uint64_t held = 0;

        std::int64_t holdMs() const { return intervalMs < kLongestHoldMs ? intervalMs : kLongestHoldMs; }
    };
    static Out report(const Entry& e);
    // The counts whose time has come go to out, oldest first; texts long unseen are forgotten.
    void reportDue(std::int64_t nowMs, std::vector<Out>& out);

    std::vector<Entry> entries_;
};

}  // namespace osko
