#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Command lines in the system's form: one text holding the program and its arguments, split by the
// system's rules (only space, tab, double quote and backslash are special; the text is UTF-8 or
// UTF-16, the rules never touch other characters):
// - The head (the program) runs to the first blank, or, when the line starts with a double quote,
//   to the next double quote; no escapes apply in it.
// - After the head, blanks (space, tab) outside quotes separate arguments. A double quote switches
//   quoting on and off and is dropped. 2n backslashes before a double quote give n backslashes and
//   the quote switches; 2n+1 give n backslashes and a literal quote. Backslashes before anything
//   else are literal. Inside quotes, two double quotes give one literal quote and end the quoting.
namespace platform::cmdline {

// The whole line: the head first, then the arguments.
std::vector<std::string> split(std::string_view line);
std::vector<std::u16string> split(std::u16string_view line);
// Only the arguments (the text after the head).
std::vector<std::string> splitArguments(std::string_view tail);

// The inner part of a double-quoted argument: splitting "\"" + escapeInQuotes(s) + "\"" gives s.
std::string escapeInQuotes(std::string_view s);
// value unchanged when it holds no blank and no double quote (and is not empty), else in double
// quotes with escapeInQuotes; either way the splitter gives back exactly value.
std::string quoteIfNeeded(std::string_view value);

struct Resolved {
    std::filesystem::path program;
    std::vector<std::string> argv;  // argv[0] is the head's text
};

// How a line with its program path unquoted at the head is started (the text is cut at a NUL).
// - knownProgram set: the line must begin with exactly that path followed by a blank or the end;
//   nothing else is tried (a path with blanks then starts that program and no other).
// - A head in double quotes names the program.
// - Otherwise, as the system resolves an unquoted head: every prefix that ends before a blank is
//   tried, shortest first; the first that names a regular file is the program.
// nullopt when no program is found; the rest of the line is split into the arguments.
std::optional<Resolved> resolve(std::string_view line, const std::filesystem::path& knownProgram = {},
                                const std::function<bool(const std::filesystem::path&)>& isFile = {});

}  // namespace platform::cmdline
