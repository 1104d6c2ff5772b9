/*
 * Checks the conversion of UTF-8 text to an ANSI code page, both with the page passed in and with
 * the page taken from the environment.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "AnsiText.h"

TEST(AnsiText, ConvertsToTheCodePageWithQuestionMarksForWhatItLacks) {
    struct Case {
        std::string codePage;
        std::string utf8;
        std::string ansi;
    };
    const Case cases[] = {
        {"CP936", "report.pdf", "report.pdf"},
        {"CP936", "照片.jpg", "\xD5\xD5\xC6\xAC.jpg"},
        {"936", "中文", "\xD6\xD0\xCE\xC4"},              // a code-page number
        {"CP936", "ไทย.txt", "???.txt"},                  // Thai: one "?" per character
        {"CP936", "a\xF0\x9F\x98\x80" "b", "a?b"},        // a character outside the BMP is one "?"
        {"CP936", "bad\xFF" "byte", "bad?byte"},          // invalid UTF-8
        {"CP1252", "café", "caf\xE9"},
        {"CP1252", "照", "?"},
        {"CP936", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(dropwell::utf8ToAnsi(c.utf8, c.codePage), c.ansi) << c.codePage << " " << c.utf8;
}

TEST(AnsiText, TheCodePageIsASettingWithGbkAsDefault) {
    // A value inherited from the environment would otherwise hide the default.
    unsetenv("HARBO_ANSI_CODEPAGE");
    EXPECT_EQ(dropwell::ansiCodePage(), "CP936");
    EXPECT_EQ(dropwell::utf8ToAnsi("中"), "\xD6\xD0");
    // The setting changes between two conversions in one process, so a page remembered from the
    // first call would fail here. Page 1252 has é as the byte E9 but lacks 中, which becomes "?".
    setenv("HARBO_ANSI_CODEPAGE", "1252", 1);
    EXPECT_EQ(dropwell::utf8ToAnsi("é中"), "\xE9?");
    unsetenv("HARBO_ANSI_CODEPAGE");
}
