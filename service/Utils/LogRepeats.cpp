#include "Utils/LogRepeats.h"

#include <algorithm>
#include <functional>

namespace osko {

LogRepeats::Out LogRepeats::report(const Entry& e) {
    return {e.level, e.lastTag + e.text + " (repeated " + std::to_string(e.held) + " times)"};
}

void LogRepeats::reportDue(std::int64_t nowMs, std::vector<Out>& out) {
    // Counts whose time has come, oldest first: repeats that stopped, and runs whose report
    // interval ended (the next report comes after a longer while).
    std::vector<Entry*> due;
    for (Entry& e : entries_) {
        if (e.held > 0 && (nowMs - e.lastSeenMs >= e.holdMs() || nowMs >= e.reportAtMs)) due.push_back(&e);
    }
    std::sort(due.begin(), due.end(), [](const Entry* a, const Entry* b) { return a->lastSeenMs < b->lastSeenMs; });
    for (Entry* e : due) {
        out.push_back(report(*e));
        if (nowMs - e->lastSeenMs < e->holdMs()) {
            e->intervalMs = std::min(e->intervalMs * 2, kLongestIntervalMs);
            e->reportAtMs = nowMs + e->intervalMs;
        }
        e->held = 0;
    }
    std::erase_if(entries_, [&](const Entry& e) { return e.held == 0 && nowMs - e.lastSeenMs >= kForgetMs; });
}

void LogRepeats::pass(int level, const std::string& line, std::int64_t nowMs, std::vector<Out>& out) {
    reportDue(nowMs, out);
    out.push_back({level, line});
}

bool LogRepeats::take(int level, const std::string& line, std::size_t tagLength, std::int64_t nowMs,
                      std::vector<Out>& out) {
    const std::string_view text = std::string_view(line).substr(std::min(tagLength, line.size()));
    const std::string_view tag = std::string_view(line).substr(0, line.size() - text.size());
    reportDue(nowMs, out);

    const std::size_t hash = std::hash<std::string_view>{}(text);
    for (Entry& e : entries_) {
        if (e.hash != hash || e.level != level || e.text != text) continue;
        if (nowMs - e.lastSeenMs < e.holdMs()) {
            ++e.held;
            e.lastSeenMs = nowMs;
            e.lastTag.assign(tag);
            return false;
        }
        // Back after its window: written again, and a line that keeps coming back is held longer.
        e.intervalMs = std::min(e.intervalMs * 2, kLongestIntervalMs);
        e.reportAtMs = nowMs + e.intervalMs;
        e.lastSeenMs = nowMs;
        e.lastTag.assign(tag);
        out.push_back({level, line});
        return true;
    }
    if (entries_.size() >= kMaxLines) {
        const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
            return a.lastSeenMs < b.lastSeenMs;
        });
        if (oldest->held > 0) out.push_back(report(*oldest));
        entries_.erase(oldest);
    }
    Entry e;
    e.level = level;
    e.hash = hash;
    e.text.assign(text);
    e.lastTag.assign(tag);
    e.lastSeenMs = nowMs;
    e.reportAtMs = nowMs + kWindowMs;
    entries_.push_back(std::move(e));
    out.push_back({level, line});
    return true;
}

void LogRepeats::flush(std::vector<Out>& out) {
    std::vector<const Entry*> held;
    for (const Entry& e : entries_) {
        if (e.held > 0) held.push_back(&e);
    }
    std::sort(held.begin(), held.end(), [](const Entry* a, const Entry* b) { return a->lastSeenMs < b->lastSeenMs; });
    for (const Entry* e : held) out.push_back(report(*e));
    entries_.clear();
}

}  // namespace osko
