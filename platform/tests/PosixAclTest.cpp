#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/posix_acl.h"

namespace acl = platform::acl;

namespace {

std::vector<unsigned char> bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

// The attribute's form as the kernel keeps it: what encode writes parses back entry for entry, and
// a value no ACL can have (another version, a cut entry, an unknown tag, no header) is none.
TEST(PosixAcl, ParsesTheKernelsFormAndRefusesWhatNoAclIs) {
    const std::vector<acl::Entry> entries{{acl::kUserObj, 7, acl::kNoId}, {acl::kUser, 6, 65534},
                                          {acl::kGroupObj, 5, acl::kNoId}, {acl::kGroup, 7, 100},
                                          {acl::kMask, 5, acl::kNoId},      {acl::kOther, 0, acl::kNoId}};
    const std::string value = acl::encode(entries);
    // user:65534:rw- as the kernel writes it: tag 2, perm 6, id 65534, little-endian.
    EXPECT_EQ(value.substr(12, 8), std::string("\x02\x00\x06\x00\xfe\xff\x00\x00", 8));
    const auto parsed = acl::parse(bytes(value).data(), value.size());
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(parsed->size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ((*parsed)[i].tag, entries[i].tag);
        EXPECT_EQ((*parsed)[i].perm, entries[i].perm);
        EXPECT_EQ((*parsed)[i].id, entries[i].id);
    }
    // Within the mask: the named user's rw- is r-- once the mask (r-x) takes the write away.
    EXPECT_EQ(acl::withinMask(*parsed, (*parsed)[1]), 4u);
    EXPECT_EQ(acl::withinMask({entries[0], entries[1]}, entries[1]), 6u);  // no mask: all of it

    std::string otherVersion = value;
    otherVersion[0] = '\x01';
    std::string unknownTag = value;
    unknownTag[4] = '\x40';
    const struct {
        const char* what;
        std::string value;
    } refused[] = {
        {"another version", otherVersion},
        {"a cut entry", value.substr(0, value.size() - 3)},
        {"an unknown tag", unknownTag},
        {"no header", std::string("\x02\x00", 2)},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        EXPECT_FALSE(acl::parse(bytes(r.value).data(), r.value.size()).has_value());
    }
    EXPECT_TRUE(acl::parse(bytes(acl::encode({})).data(), 4)->empty());
}
