/*
 * Checks splitting, quoting and program lookup for command lines. A table of lines with their
 * expected arguments drives split in its UTF-8 and its UTF-16 form. The quoting tests then use
 * split as the judge: a value put into a line by escapeInQuotes or quoteIfNeeded has to come back
 * from it unchanged. resolve learns which files exist from a predicate passed in, so its cases
 * need nothing on disk.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/command_line.h"
#include "platform/utf.h"

using namespace platform;
using Args = std::vector<std::string>;

namespace {

// Backslashes count only in front of a quote. In a\\\"b three of them give one backslash and a
// literal quote; in a\\\\"b c" four give two, and the quote opens a quoted stretch that keeps the
// blank.
struct SplitCase {
    std::string line;
    Args expected;
};

// How the system splits command lines, including its less obvious corners.
const SplitCase kSplitCases[] = {
    {R"(prog a b c)", {"prog", "a", "b", "c"}},
    {R"(prog "hello there.txt")", {"prog", "hello there.txt"}},
    {R"(prog "C:\Hello there.txt")", {"prog", R"(C:\Hello there.txt)"}},
    {R"(prog "hello\"there")", {"prog", R"(hello"there)"}},
    {R"(prog "hello\\")", {"prog", R"(hello\)"}},
    {R"(prog a\\\b d"e f"g h)", {"prog", R"(a\\\b)", "de fg", "h"}},
    {R"(prog a\\\"b c d)", {"prog", R"(a\"b)", "c", "d"}},
    {R"(prog a\\\\"b c" d e)", {"prog", R"(a\\b c)", "d", "e"}},
    {R"(prog "abc" d e)", {"prog", "abc", "d", "e"}},
    // Two quotes inside quotes: a literal quote, and the quoting ends.
    {R"(prog a"b"" c d)", {"prog", R"(ab")", "c", "d"}},
    {R"(prog """a b""")", {"prog", R"("a)", R"(b")"}},
    {R"(prog "a""b c")", {"prog", R"(a"b)", R"(c)"}},
    {R"(prog "" x)", {"prog", "", "x"}},
    {"prog  a \t b  ", {"prog", "a", "b"}},
    {"prog\ta", {"prog", "a"}},
    {R"(prog a\\)", {"prog", R"(a\\)"}},
    {R"(prog "unterminated arg)", {"prog", "unterminated arg"}},
    // The head takes no escapes, quoted or not.
    {R"("C:\Program Files\x.exe" a)", {R"(C:\Program Files\x.exe)", "a"}},
    {R"(C:\dir\x.exe "a b\\" c)", {R"(C:\dir\x.exe)", R"(a b\)", "c"}},
    {R"(C:\dir\a"b.exe x)", {R"(C:\dir\a"b.exe)", "x"}},
    {"", {}},
};

}  // namespace

TEST(CommandLine, SplitsByTheSystemRules) {
    for (const auto& c : kSplitCases) {
        EXPECT_EQ(cmdline::split(c.line), c.expected) << c.line;
        // The wide form splits the same way.
        std::vector<std::u16string> wide;
        // The conversion's result is dereferenced without a check, so the table may hold only text
        // that converts.
        for (const auto& a : c.expected) wide.push_back(*utf::utf8ToUtf16(a));
        EXPECT_EQ(cmdline::split(*utf::utf8ToUtf16(c.line)), wide) << c.line;
    }
}

TEST(CommandLine, QuotedValuesComeBackUnchanged) {
    const std::string values[] = {
        "Phone A",
        R"(evil" --fake=1 "x\)",
        R"(a\\"b)",
        R"(ends\)",
        R"(ends\\)",
        R"(")",
        R"(""")",
        "",
        R"(\\server\share\)",
        "tab\there",
        "\xc3\xbc" "ber \xe5\x90\x8d\xe5\xad\x97",
    };
    // Each value sits between two other arguments' worth of text, so one that breaks out of its
    // quotes or swallows what follows changes the neighbours too.
    for (const auto& v : values) {
        const std::string line = "prog --n=\"" + cmdline::escapeInQuotes(v) + "\" --seq=0";
        EXPECT_EQ(cmdline::split(line), (Args{"prog", "--n=" + v, "--seq=0"})) << line;
        // quoteIfNeeded brings its own quotes. The empty value needs them as well: without them
        // the argument would vanish and only prog and tail would remain.
        const std::string standalone = "prog " + cmdline::quoteIfNeeded(v) + " tail";
        EXPECT_EQ(cmdline::split(standalone), (Args{"prog", v, "tail"})) << standalone;
    }
}

// Pins the exact text, since a round trip would also accept needless quotes or escapes.
TEST(CommandLine, PlainValuesKeepTheSystemsForm) {
    EXPECT_EQ(cmdline::escapeInQuotes("Phone A"), "Phone A");
    EXPECT_EQ(cmdline::escapeInQuotes(R"(C:\a\b)"), R"(C:\a\b)");
    EXPECT_EQ(cmdline::quoteIfNeeded("192.168.137.2"), "192.168.137.2");
    EXPECT_EQ(cmdline::quoteIfNeeded(R"(a\b)"), R"(a\b)");
    EXPECT_EQ(cmdline::quoteIfNeeded("a b"), R"("a b")");
    EXPECT_EQ(cmdline::quoteIfNeeded(""), R"("")");
    // The inner quote gets a backslash, and the last backslash is doubled because a closing quote
    // will follow it.
    EXPECT_EQ(cmdline::escapeInQuotes(R"(x" y\)"), R"(x\" y\\)");
}

TEST(CommandLine, ResolvesTheProgramAtTheHead) {
    // /opt/my is a file and also the start of the longer path, which makes the unquoted line
    // ambiguous.
    const std::set<std::string> files = {"/opt/my", "/opt/my apps/kapo.exe", "/bin/prog"};
    const auto isFile = [&](const std::filesystem::path& p) { return files.count(p.string()) > 0; };

    // A known program: exactly that file, whatever else exists along its path.
    auto r = cmdline::resolve(R"(/opt/my apps/kapo.exe --h=1 --n="a b")", "/opt/my apps/kapo.exe", isFile);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->program, "/opt/my apps/kapo.exe");
    EXPECT_EQ(r->argv, (Args{"/opt/my apps/kapo.exe", "--h=1", "--n=a b"}));
    EXPECT_FALSE(cmdline::resolve("/opt/other.exe x", "/opt/my apps/kapo.exe", isFile));
    // Matching the known path as a mere prefix is not enough: here the name goes on with a 2.
    EXPECT_FALSE(cmdline::resolve("/opt/my apps/kapo.exe2 x", "/opt/my apps/kapo.exe", isFile));
    r = cmdline::resolve(R"("/opt/my apps/kapo.exe" x)", "/opt/my apps/kapo.exe", isFile);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->argv, (Args{"/opt/my apps/kapo.exe", "x"}));

    // Unquoted and unknown: prefixes ending before a blank, shortest first, as the system does.
    r = cmdline::resolve("/opt/my apps/kapo.exe x", {}, isFile);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->program, "/opt/my");
    EXPECT_EQ(r->argv, (Args{"/opt/my", "apps/kapo.exe", "x"}));
    // With /opt/my gone the first candidate fails, and the search has to go on to the next blank.
    const auto onlyKapo = [](const std::filesystem::path& p) { return p == "/opt/my apps/kapo.exe"; };
    r = cmdline::resolve("/opt/my apps/kapo.exe x \"y z\"", {}, onlyKapo);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->argv, (Args{"/opt/my apps/kapo.exe", "x", "y z"}));
    // No blank follows the program, so the whole line has to be tried as a candidate too.
    r = cmdline::resolve("/opt/my apps/kapo.exe", {}, onlyKapo);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->argv, (Args{"/opt/my apps/kapo.exe"}));

    // A quoted head names its program.
    r = cmdline::resolve(R"("/opt/my apps/kapo.exe" x)", {}, isFile);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->program, "/opt/my apps/kapo.exe");

    // The line ends at a NUL, as the system reads it.
    r = cmdline::resolve(std::string_view("/bin/prog a\0b", 13), {}, isFile);
    ASSERT_TRUE(r);
    // The length 13 puts the NUL and the b into the view; the bare literal would end after 11
    // characters and prove nothing.
    EXPECT_EQ(r->argv, (Args{"/bin/prog", "a"}));

    EXPECT_FALSE(cmdline::resolve("/nowhere/x.exe a", {}, isFile));
    EXPECT_FALSE(cmdline::resolve("\"/nowhere/x.exe\" a", {}, isFile));
    EXPECT_FALSE(cmdline::resolve("", {}, isFile));
    // A line that begins with a bare argument (no program path) starts nothing.
    EXPECT_FALSE(cmdline::resolve("1 \"Phone A\" 1a2b", {}, isFile));
}
