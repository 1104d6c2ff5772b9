/*
 * Prepares message text for the log and limits how many lines are written. The text is parsed,
 * masked on a copy and dumped again, and an excerpt is cut from that result. The line budget is
 * separate and keeps its own count under a lock.
 */
#include "PreConnect/PreConnectLog.h"

#include <array>
#include <string_view>

#include "platform/Platform.h"
#include "platform/outside_json.h"

namespace preconnectlog {
namespace {

// Keys are compared exactly, case included; a new message field that carries a secret must be
// added here.
constexpr std::array<std::string_view, 8> kIdentityKeys = {"open_Id", "openId", "userId",  "account",
                                                           "accountName", "token", "psk", "password"};

bool isIdentityKey(const std::string& key) {
    for (std::string_view k : kIdentityKeys) {
        if (key == k) return true;
    }
    return false;
}

void maskInPlace(nlohmann::json& value, int depth) {
    // Parsed messages are at most a few kilobytes; the depth bound keeps a deeply nested one from
    // costing more than its size.
    if (depth > 64) return;
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            // Objects, arrays and numbers under such a key are replaced whole. An empty string
            // stays, so the log still shows that the field was empty.
            if (isIdentityKey(it.key()) && !(it->is_string() && it->get_ref<const std::string&>().empty())) {
                *it = "****";
            } else {
                maskInPlace(*it, depth + 1);
            }
        }
    } else if (value.is_array()) {
        for (auto& element : value) maskInPlace(element, depth + 1);
    }
}

}  // namespace

std::string masked(const nlohmann::json& value) {
    nlohmann::json copy = value;
    maskInPlace(copy, 0);
    return copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string masked(const std::string& text) {
    const nlohmann::json j = platform::outsidejson::parseOrDiscard(text);
    if (j.is_discarded()) return "(" + std::to_string(text.size()) + " bytes, not JSON)";
    return masked(j);
}

std::string excerpt(const std::string& text) {
    // Masking comes before the cut, since a message cut first would no longer parse as JSON.
    std::string shown = masked(text);
    if (shown.size() <= kExcerptBytes) return shown;
    // If a three-byte character fills bytes 255 to 257, the cut moves back from 256 to 255 and
    // drops it whole.
    std::size_t cut = kExcerptBytes;
    // Never inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    const std::size_t whole = shown.size();
    shown.resize(cut);
    shown += "... (" + std::to_string(whole) + " bytes)";
    return shown;
}

// With 25 calls in one window, 20 return true and 5 are counted; the first call of the next window
// returns true with heldBack 5.
bool LineBudget::take(std::size_t& heldBack) {
    const std::int64_t now = platform::isInstalled() ? platform::current().clock.steadyNowMs() : 0;
    std::lock_guard lock(mutex_);
    if (!started_ || now - windowStart_ >= kWindowMs || now < windowStart_) {
        started_ = true;
        windowStart_ = now;
        used_ = 0;
    }
    if (used_ >= kLinesPerWindow) {
        ++skipped_;
        return false;
    }
    ++used_;
    if (skipped_ > 0) {
        // Left untouched when nothing was skipped, so the caller must set it to 0 beforehand.
        heldBack = skipped_;
        skipped_ = 0;
    }
    return true;
}

}  // namespace preconnectlog
