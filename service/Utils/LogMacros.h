#pragma once

#include <string_view>

#include "Utils/Utils.h"

namespace osko::logsupport {

// The source file's name without its folders.
constexpr const char* fileBaseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    return base;
}

// The qualified function name inside a compiler's pretty function signature:
// "bool osko::Worker::connect(const string&) const" -> "osko::Worker::connect".
constexpr std::string_view qualifiedName(std::string_view pretty) {
    std::string_view s = pretty;
    if (auto with = s.find(" [with "); with != std::string_view::npos) s = s.substr(0, with);
    // Drop qualifiers after the parameter list.
    for (bool again = true; again;) {
        again = false;
        for (std::string_view q : {std::string_view(" const"), std::string_view(" volatile"), std::string_view(" &&"),
                                   std::string_view(" &"), std::string_view(" noexcept")}) {
            if (s.size() > q.size() && s.substr(s.size() - q.size()) == q) {
                s.remove_suffix(q.size());
                again = true;
            }
        }
    }
    // Drop the trailing parameter list.
    if (!s.empty() && s.back() == ')') {
        int depth = 0;
        for (std::size_t i = s.size(); i-- > 0;) {
            if (s[i] == ')') ++depth;
            if (s[i] == '(' && --depth == 0) {
                s = s.substr(0, i);
                break;
            }
        }
    }
    // Drop the return type: everything up to the last space outside brackets.
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '<' || c == '(' || c == '[') ++depth;
        else if ((c == '>' || c == ')' || c == ']') && depth > 0) --depth;
        else if (c == ' ' && depth == 0) start = i + 1;
    }
    return s.substr(start);
}

// A secret (an open id, a token, a passphrase) as a log line shows it: "****" when there is one,
// nothing when it is empty.
constexpr const char* secret(std::string_view value) { return value.empty() ? "" : "****"; }

}  // namespace osko::logsupport

// Every log line of the service opens with the module tag, the source file and line and the
// qualified function name.
#define OSKO_LOG_TAGGED(writer, tag, level, fmt, ...)                                                        \
    ::osko::Utils::writer((level), "[" tag "][%s:%d][%.*s]:" fmt,                                            \
                          ::osko::logsupport::fileBaseName(__FILE__), __LINE__,                              \
                          static_cast<int>(::osko::logsupport::qualifiedName(__PRETTY_FUNCTION__).size()),   \
                          ::osko::logsupport::qualifiedName(__PRETTY_FUNCTION__).data() __VA_OPT__(, ) __VA_ARGS__)

#define OSKO_LOG(level, fmt, ...) OSKO_LOG_TAGGED(writeLog, "ConntctionModule", level, fmt __VA_OPT__(, ) __VA_ARGS__)
// A line written every time, never held back as a repeat (Utils::writeLogEachTime).
#define OSKO_LOG_EACH_TIME(level, fmt, ...) \
    OSKO_LOG_TAGGED(writeLogEachTime, "ConntctionModule", level, fmt __VA_OPT__(, ) __VA_ARGS__)
#define OSKO_BLE_LOG(level, fmt, ...) \
    OSKO_LOG_TAGGED(writeBleLog, "ConntctionModule", level, fmt __VA_OPT__(, ) __VA_ARGS__)
