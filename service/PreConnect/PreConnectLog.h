#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

// Phone messages of the pre-connect channels as they may appear in the log. The messages carry the
// signed-in account and its open id (the PC's, and the phone's, which must be the same): those, and
// any token or passphrase, never reach the log in clear.
namespace preconnectlog {

// The JSON text with every value of an identity key ("open_Id", "openId", "userId", "account",
// "accountName", "token", "psk", "password"), at any depth, replaced by "****". A text that is not JSON is
// logged only by its length, as it may be a cut-off message with such a value inside.
std::string masked(const std::string& text);
std::string masked(const nlohmann::json& value);

// A phone message as one log line shows it: masked, and at most kExcerptBytes of it (its length
// said when it is cut), however long the phone made it.
inline constexpr std::size_t kExcerptBytes = 256;
std::string excerpt(const std::string& text);

// The lines about one channel's traffic (each message, each dropped one): at most kLinesPerWindow
// in each window of kWindowMs on the platform's clock. A phone that floods its channel gets the
// rest counted instead of written; the count is told once a line is let through again.
class LineBudget {
public:
    static constexpr int kLinesPerWindow = 20;
    static constexpr std::int64_t kWindowMs = 1000;

    // True when a line may be written now; held back (set only then) is how many lines were left
    // out since the last one written, to be told first.
    bool take(std::size_t& heldBack);

private:
    std::mutex mutex_;
    std::int64_t windowStart_ = 0;
    bool started_ = false;
    int used_ = 0;
    std::size_t skipped_ = 0;
};

}  // namespace preconnectlog
