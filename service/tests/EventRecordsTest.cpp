/*
 * Checks how three event records are read from and written to JSON. Reading fills a record that
 * may already hold values: a member that is missing or of the wrong kind is passed over, while a
 * list of targets with a wrong element throws. Writing puts out the full set of members even for a
 * fresh record, so a complete object survives the round trip.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "MsgHandler/EventRecords.h"

using nlohmann::json;

// Fractions are cut towards zero (-2.9 gives -2), then the low 32 bits are kept: 4294967297 is
// 2^32 + 1 and gives 1, -1 in the unsigned field gives 4294967295, and 2147483648 in a signed one
// gives INT32_MIN. Huge floating values follow the same rule, so 1e300, a multiple of 2^32, gives
// 0. A root that is an array or a text changes nothing and does not throw.
TEST(EventRecords, ReadTakesOnlyMembersOfTheExpectedType) {
    struct Case {
        const char* input;
        std::int32_t type;
        std::uint32_t validTime;
        std::int32_t retBackType;
    };
    // The record starts from type 5, validTime 6, retBackType 7: what the input cannot give stays.
    const Case cases[] = {
        {R"({"type":1,"validTime":2,"retBackType":3})", 1, 2, 3},
        {R"({"type":"1","validTime":true,"retBackType":null})", 5, 6, 7},
        {R"({"type":-2.9,"validTime":2.9,"retBackType":1e0})", -2, 2, 1},
        {R"({"type":4294967297,"validTime":-1,"retBackType":2147483648})", 1, 4294967295u, INT32_MIN},
        {R"({"type":-4294967297,"validTime":18446744073709551615})", -1, 4294967295u, 7},
        {R"({"validTime":1e300,"type":-1e20})", -1661992960, 0u, 7},
        {R"([1,2,3])", 5, 6, 7},
        {R"("text")", 5, 6, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EventCreateRecord record;
        // The start values are not zero, so a skipped member can be told from one that was reset.
        record.type = 5;
        record.validTime = 6;
        record.retBackType = 7;
        json::parse(c.input).get_to(record);
        EXPECT_EQ(record.type, c.type);
        EXPECT_EQ(record.validTime, c.validTime);
        EXPECT_EQ(record.retBackType, c.retBackType);
    }
}

TEST(EventRecords, TextsListsAndExtension) {
    EventCreateRecord record;
    // The input gives a number for this member, so the text set here has to survive the read.
    record.source = "kept";
    json::parse(R"({"userId":"u1","source":7,"targets":["a","b"],"ext":{"k":[1,{"x":null}]},"eventId":"e9",
                   "unknown":"ignored"})")
        .get_to(record);
    EXPECT_EQ(record.userId, "u1");
    EXPECT_EQ(record.source, "kept");
    EXPECT_EQ(record.targets, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(record.ext, json::parse(R"({"k":[1,{"x":null}]})"));
    EXPECT_EQ(record.eventId, "e9");

    // A single string is not a list, and an array is not an extension object: both are skipped.
    EventCreateRecord other;
    json::parse(R"({"targets":"a","ext":[1,2]})").get_to(other);
    EXPECT_TRUE(other.targets.empty());
    EXPECT_TRUE(other.ext.is_null());
}

TEST(EventRecords, ATargetThatIsNotTextFailsTheReadAndLeavesTheListAlone) {
    EventCreateRecord record;
    record.targets = {"before"};
    EXPECT_THROW(json::parse(R"({"targets":["a",1]})").get_to(record), json::type_error);
    // The first element was valid, yet the old list is untouched: the new list is taken over whole
    // or not at all.
    EXPECT_EQ(record.targets, (std::vector<std::string>{"before"}));
    EventRecord event;
    EXPECT_THROW(json::parse(R"({"targets":[null]})").get_to(event), json::type_error);
}

TEST(EventRecords, WritingGivesEveryMemberEvenForAFreshRecord) {
    EXPECT_EQ(json(EventReportRecord{}),
              json::parse(R"({"userId":"","ext":null,"eventId":"","status":0,"retCode":0,"retMsg":""})"));
    // Compared as text, which also pins the alphabetical key order of nlohmann::json.
    EXPECT_EQ(json(EventCreateRecord{}).dump(),
              R"({"eventId":"","ext":null,"retBackType":0,"source":"","targets":[],"type":0,"userId":"","validTime":0})");
    EXPECT_EQ(json(EventRecord{}).size(), 12u);
}

TEST(EventRecords, RoundTrips) {
    const json event = json::parse(R"({"userId":"u","source":"pc","targets":["t1","t2"],"ext":{"a":1},"eventId":"id",
        "type":-3,"status":2,"startTime":"2026-12-12 10:00:00","endTime":"","validTime":4294967295,"retCode":7,
        "retMsg":"ok"})");
    // 4294967295 is the largest validTime and must not come back as -1, while type is signed and
    // keeps its -3.
    EXPECT_EQ(json(event.get<EventRecord>()), event);

    const json report = json::parse(R"({"userId":"u","ext":{"b":[true]},"eventId":"id","status":-1,"retCode":3,
        "retMsg":"done"})");
    EXPECT_EQ(json(report.get<EventReportRecord>()), report);

    const json create = json::parse(R"({"userId":"u","source":"s","targets":[],"ext":{},"eventId":"e","type":1,
        "validTime":60,"retBackType":-1})");
    // An empty list and an empty object have to stay as they are; ext must not turn into null.
    EXPECT_EQ(json(create.get<EventCreateRecord>()), create);
}
