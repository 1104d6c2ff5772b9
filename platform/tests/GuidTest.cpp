#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/guid.h"

using platform::Guid;

TEST(Guid, ReadsTheTextFormsAndWritesTheBracedUpperCaseForm) {
    constexpr auto fixed = Guid::parse("{8FA9C715-BD1F-596C-A1B0-13162B15C892}");
    static_assert(fixed.has_value());
    EXPECT_EQ(fixed->bytes[0], 0x8F);
    EXPECT_EQ(fixed->bytes[15], 0x92);
    EXPECT_EQ(fixed->toString(), "{8FA9C715-BD1F-596C-A1B0-13162B15C892}");
    EXPECT_EQ(Guid::parse("8fa9c715-bd1f-596c-a1b0-13162b15c892"), fixed);
    EXPECT_NE(Guid::parse("8fa9c715-bd1f-596c-a1b0-13162b15c893"), fixed);
    EXPECT_EQ(Guid{}.toString(), "{00000000-0000-0000-0000-000000000000}");
}

TEST(Guid, RefusesMalformedText) {
    const std::vector<std::string> bad = {
        "",
        "8FA9C715-BD1F-596C-A1B0-13162B15C89",      // short
        "8FA9C715-BD1F-596C-A1B0-13162B15C8921",    // long
        "{8FA9C715-BD1F-596C-A1B0-13162B15C892",    // one brace
        "(8FA9C715-BD1F-596C-A1B0-13162B15C892)",   // other brackets
        "8FA9C715BD1F-596C-A1B0-13162B15C892-",     // dash moved
        "8FA9C71G-BD1F-596C-A1B0-13162B15C892",     // not hex
        "8FA9C715-BD1F-596C-A1B0-13162B15C8 2",
    };
    for (const auto& text : bad) EXPECT_FALSE(Guid::parse(text).has_value()) << text;
}
