/*
 * Checks the container layer of MTP against byte vectors written by hand, so that encoder and
 * decoder are each held to the layout and not just to one another. The first test compares encoded
 * bytes, the next two feed whole containers to the strict reader, and the last two cover the
 * header reader and the little-endian readers beneath. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/mtp_container.h"

using namespace platform::mtp;
using Bytes = std::vector<std::uint8_t>;

// Containers written out by hand in the standard layout: length, type, code, transaction id, then
// the parameters, all little-endian.
TEST(MtpContainer, WritesCommandsAndDataHeadersInTheStandardLayout) {
    // Zero parameters still count: five of them give a length of 12 + 5 * 4 = 32, the 0x20 in the
    // first byte.
    const std::uint32_t params[] = {10, 0, 0, 0, 0};
    EXPECT_EQ(encodeParamContainer(ContainerType::Command, 0x1001, 1, params),
              (Bytes{0x20, 0, 0, 0, 0x01, 0, 0x01, 0x10, 0x01, 0, 0, 0,  //
                     0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    const std::uint32_t session[] = {1};
    EXPECT_EQ(encodeParamContainer(ContainerType::Command, 0x1002, 0, session),
              (Bytes{0x10, 0, 0, 0, 0x01, 0, 0x02, 0x10, 0, 0, 0, 0, 0x01, 0, 0, 0}));
    EXPECT_EQ(encodeParamContainer(ContainerType::Response, 0x2001, 0x01020304, {}),
              (Bytes{0x0C, 0, 0, 0, 0x03, 0, 0x01, 0x20, 0x04, 0x03, 0x02, 0x01}));
    // The last argument is the payload size alone, and the header's length adds its own 12 bytes:
    // 0x1F5 + 12 = 513 = 0x201, written as 01 02 00 00.
    const auto header = encodeDataHeader(0xEA78, 7, 0x1F5);
    EXPECT_EQ(Bytes(header.begin(), header.end()),
              (Bytes{0x01, 0x02, 0, 0, 0x02, 0, 0x78, 0xEA, 0x07, 0, 0, 0}));
}

TEST(MtpContainer, ReadsAResponseExactlyAsItCame) {
    const Bytes ok = {0x0C, 0, 0, 0, 0x03, 0, 0x01, 0x20, 0x05, 0, 0, 0};
    const auto r = readParamContainer(ok, ContainerType::Response);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.code, 0x2001);
    EXPECT_EQ(r->header.transactionId, 5u);
    EXPECT_TRUE(r->params.empty());

    // Two parameters make 12 + 2 * 4 = 20 = 0x14 bytes. The second has four different bytes, so a
    // wrong byte order would show.
    const Bytes busy = {0x14, 0, 0, 0, 0x03, 0, 0x19, 0x20, 0x06, 0, 0, 0,  //
                        0x2A, 0, 0, 0, 0xDD, 0xCC, 0xBB, 0xAA};
    const auto b = readParamContainer(busy, ContainerType::Response);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->header.code, 0x2019);
    EXPECT_EQ(b->params, (std::vector<std::uint32_t>{42, 0xAABBCCDD}));
}

TEST(MtpContainer, RefusesContainersWhoseLengthsDoNotHold) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Case cases[] = {
        {"nothing", {}},
        {"shorter than a header", {0x0C, 0, 0, 0, 0x03, 0, 0x01, 0x20}},
        {"length field below the header", {0x08, 0, 0, 0, 0x03, 0, 0x01, 0x20, 0x01, 0, 0, 0}},
        {"length field beyond the bytes", {0x10, 0, 0, 0, 0x03, 0, 0x01, 0x20, 0x01, 0, 0, 0}},
        {"bytes beyond the length field", {0x0C, 0, 0, 0, 0x03, 0, 0x01, 0x20, 0x01, 0, 0, 0, 0, 0, 0, 0}},
        {"length field of 4 GiB", {0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0, 0x01, 0x20, 0x01, 0, 0, 0}},
        {"half a parameter", {0x0E, 0, 0, 0, 0x03, 0, 0x01, 0x20, 0x01, 0, 0, 0, 0x01, 0}},
        {"six parameters", [] {
             // The length field and the real size agree here (12 + 6 * 4 = 36 = 0x24), so only the
             // limit of five parameters can refuse it.
             Bytes b = {0x24, 0, 0, 0, 0x03, 0, 0x01, 0x20, 0x01, 0, 0, 0};
             b.resize(0x24, 0);
             return b;
         }()},
        {"a data container", {0x0C, 0, 0, 0, 0x02, 0, 0x01, 0x20, 0x01, 0, 0, 0}},
        {"an event", {0x0C, 0, 0, 0, 0x04, 0, 0x01, 0x20, 0x01, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(readParamContainer(c.bytes, ContainerType::Response, &why)) << c.name;
        // A refusal must also fill in the reason, not just return nothing.
        EXPECT_FALSE(why.empty()) << c.name;
    }
}

TEST(MtpContainer, AHeaderIsReadFromTheStartOfATransfer) {
    // A data container whose payload goes on in later transfers: its length is larger than what came.
    const Bytes start = {0x10, 0x27, 0, 0, 0x02, 0, 0x01, 0x10, 0x02, 0, 0, 0, 'a', 'b'};
    // Unlike readParamContainer, readHeader accepts a length (0x2710 = 10000) beyond the 14 bytes
    // given; it needs only the 12 header bytes, so 11 fail below.
    const auto h = readHeader(start);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->length, 10000u);
    EXPECT_EQ(h->type, 2);
    EXPECT_EQ(h->code, 0x1001);
    EXPECT_EQ(h->transactionId, 2u);
    EXPECT_FALSE(readHeader(Bytes(start.begin(), start.begin() + 11)));
}

TEST(MtpContainer, LittleEndianReadersStayInsideTheirBytes) {
    const Bytes b = {1, 2, 3, 4, 5};
    EXPECT_EQ(getU16(b, 3), 0x0504);
    EXPECT_FALSE(getU16(b, 4));
    EXPECT_EQ(getU32(b, 1), 0x05040302u);
    EXPECT_FALSE(getU32(b, 2));
    // With the offset past the end, an unsigned "size minus offset" (5 - 7) would wrap to a huge
    // number and seem to leave room.
    EXPECT_FALSE(getU32(b, 7));
    // The largest offset tests the opposite slip: offset + 2 wraps round to 1, which would pass a
    // plain comparison with the size.
    EXPECT_FALSE(getU16(b, static_cast<std::size_t>(-1)));
}
