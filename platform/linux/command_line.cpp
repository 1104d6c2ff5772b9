/*
 * Splits command lines by Windows quoting rules, quotes values so that they survive that
 * splitting, and finds which file a line starts. The head (the program) and the tail (its
 * arguments) follow different rules, so each line is cut in two first: splitHead finds the cut for
 * split() and for a quoted line in resolve(), which otherwise finds it by matching a known program
 * or by asking whether a prefix is a file. The tail then goes through splitArgumentsT.
 */
#include "platform/command_line.h"

#include <system_error>

namespace platform::cmdline {
namespace {

template <typename C>
bool isArgumentBlank(C c) {
    return c == C(' ') || c == C('\t');
}

// The head ends at the first control character or space when it is not quoted.
template <typename C>
bool endsHead(C c) {
    // NUL does not end the head, nor does a byte of a multi-byte UTF-8 character: it is negative
    // where char is signed and above 0x20 where it is not.
    return c > C(0) && c <= C(0x20);
}

template <typename C>
std::vector<std::basic_string<C>> splitArgumentsT(std::basic_string_view<C> tail) {
    std::vector<std::basic_string<C>> out;
    std::basic_string<C> cur;
    // Kept apart from cur being empty, so that "" yields an empty argument instead of none.
    bool inArg = false;
    bool inQuotes = false;
    std::size_t backslashes = 0;
    for (std::size_t i = 0; i < tail.size(); ++i) {
        const C c = tail[i];
        // Backslashes are only counted here, since their meaning depends on whether a quote
        // follows the run.
        if (c == C('\\')) {
            ++backslashes;
            inArg = true;
            continue;
        }
        if (c == C('"')) {
            // Before a quote each pair stands for one backslash, and an odd one left over makes
            // the quote literal: two backslashes and a quote give one backslash and switch
            // quoting, three give one backslash and a quote character.
            cur.append(backslashes / 2, C('\\'));
            if (backslashes % 2 == 1) {
                cur += C('"');
            } else if (inQuotes && i + 1 < tail.size() && tail[i + 1] == C('"')) {
                // Two quotes inside quotes: one literal quote, and the quoting ends.
                cur += C('"');
                ++i;
                inQuotes = false;
            } else {
                inQuotes = !inQuotes;
            }
            backslashes = 0;
            inArg = true;
            continue;
        }
        // No quote followed the run, so its backslashes are all literal.
        cur.append(backslashes, C('\\'));
        backslashes = 0;
        if (isArgumentBlank(c) && !inQuotes) {
            if (inArg) {
                out.push_back(std::move(cur));
                cur.clear();
                inArg = false;
            }
            continue;
        }
        cur += c;
        inArg = true;
    }
    // A run at the very end is literal too, and an argument whose quote was never closed is still
    // delivered.
    cur.append(backslashes, C('\\'));
    if (inArg) out.push_back(std::move(cur));
    return out;
}

// The head's text and where the text after it begins.
template <typename C>
std::pair<std::basic_string<C>, std::size_t> splitHead(std::basic_string_view<C> line) {
    if (!line.empty() && line[0] == C('"')) {
        const std::size_t close = line.find(C('"'), 1);
        // Without a closing quote the whole remainder is the head and no arguments are left.
        if (close == std::basic_string_view<C>::npos) return {std::basic_string<C>(line.substr(1)), line.size()};
        return {std::basic_string<C>(line.substr(1, close - 1)), close + 1};
    }
    // A line that starts with a blank gets an empty head, and its first word becomes an argument.
    std::size_t end = 0;
    while (end < line.size() && !endsHead(line[end])) ++end;
    return {std::basic_string<C>(line.substr(0, end)), end};
}

template <typename C>
std::vector<std::basic_string<C>> splitT(std::basic_string_view<C> line) {
    if (line.empty()) return {};
    auto [head, rest] = splitHead(line);
    std::vector<std::basic_string<C>> out{std::move(head)};
    auto args = splitArgumentsT(line.substr(rest));
    out.insert(out.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    return out;
}

bool defaultIsFile(const std::filesystem::path& p) {
    std::error_code ec;
    // With the error_code overload, a path that cannot be examined counts as no file instead of
    // throwing.
    return std::filesystem::is_regular_file(p, ec);
}

Resolved makeResolved(std::string_view head, std::string_view tail) {
    Resolved r;
    r.program = std::filesystem::path(std::string(head));
    r.argv.emplace_back(head);
    auto args = splitArguments(tail);
    r.argv.insert(r.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    return r;
}

}  // namespace

std::vector<std::string> split(std::string_view line) { return splitT(line); }
std::vector<std::u16string> split(std::u16string_view line) { return splitT(line); }
std::vector<std::string> splitArguments(std::string_view tail) { return splitArgumentsT(tail); }

std::string escapeInQuotes(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    std::size_t backslashes = 0;
    for (const char c : s) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Doubles the run and adds one to escape the quote: one backslash and a quote become
            // three backslashes and a quote, which splitArgumentsT reads back as the original
            // pair.
            out.append(2 * backslashes + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        out += c;
        backslashes = 0;
    }
    // The closing quote follows: backslashes before it are doubled so that it stays a quote.
    out.append(2 * backslashes, '\\');
    return out;
}

std::string quoteIfNeeded(std::string_view value) {
    // An empty value needs quotes to remain an argument. Backslashes alone need none, as they are
    // literal when no quote follows.
    if (!value.empty() && value.find_first_of(" \t\"") == std::string_view::npos) return std::string(value);
    return "\"" + escapeInQuotes(value) + "\"";
}

std::optional<Resolved> resolve(std::string_view line, const std::filesystem::path& knownProgram,
                                const std::function<bool(const std::filesystem::path&)>& isFileFn) {
    const auto isFile = isFileFn ? isFileFn : std::function<bool(const std::filesystem::path&)>(defaultIsFile);
    // The system reads a command line up to its terminating NUL.
    if (const auto nul = line.find('\0'); nul != std::string_view::npos) line = line.substr(0, nul);
    if (line.empty()) return std::nullopt;

    if (!knownProgram.empty()) {
        const std::string known = knownProgram.string();
        const std::string quoted = "\"" + known + "\"";
        for (const std::string& head : {known, quoted}) {
            if (line.substr(0, head.size()) != head) continue;
            const std::string_view tail = line.substr(head.size());
            // The match must end at a blank or the end of the line, or /bin/app would also match
            // /bin/apple.
            if (!tail.empty() && !isArgumentBlank(tail[0])) continue;
            return makeResolved(known, tail);
        }
        // A known program that does not head the line ends the search; the file tests below are
        // for callers that name none.
        return std::nullopt;
    }

    if (line[0] == '"') {
        auto [head, rest] = splitHead(line);
        if (head.empty() || !isFile(head)) return std::nullopt;
        return makeResolved(head, line.substr(rest));
    }

    // An unquoted head may hold blanks: each prefix ending before a blank is tried in turn.
    for (std::size_t end = 0; end <= line.size(); ++end) {
        // The shortest prefix that is a file wins, and the last try is the whole line. For
        // "/opt/my app/run x" the tries are /opt/my, then /opt/my app/run, then the full text.
        if (end < line.size() && !isArgumentBlank(line[end])) continue;
        const std::string_view head = line.substr(0, end);
        if (!head.empty() && isFile(std::filesystem::path(std::string(head)))) {
            return makeResolved(head, line.substr(end));
        }
    }
    return std::nullopt;
}

}  // namespace platform::cmdline
