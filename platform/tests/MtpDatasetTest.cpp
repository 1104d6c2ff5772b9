#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/mtp_dataset.h"

using namespace platform::mtp;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A DeviceInfo dataset written out by hand in the standard layout.
const Bytes kDeviceInfo = {
    0x64, 0x00,                    // StandardVersion 100
    0x06, 0x00, 0x00, 0x00,        // VendorExtensionID 6
    0x64, 0x00,                    // VendorExtensionVersion 100
    0x04, 'm', 0, 't', 0, 'p', 0, 0, 0,  // VendorExtensionDesc "mtp"
    0x00, 0x00,                    // FunctionalMode
    0x03, 0, 0, 0, 0x01, 0x10, 0x02, 0x10, 0x78, 0xEA,  // OperationsSupported 1001 1002 EA78
    0x01, 0, 0, 0, 0x02, 0x40,     // EventsSupported 4002
    0x00, 0, 0, 0,                 // DevicePropertiesSupported
    0x00, 0, 0, 0,                 // CaptureFormats
    0x02, 0, 0, 0, 0x00, 0x30, 0x01, 0x30,  // PlaybackFormats 3000 3001
    0x05, 'o', 0, 's', 0, 'k', 0, 'o', 0, 0, 0,  // Manufacturer "osko"
    0x03, 'P', 0, 'X', 0, 0, 0,                  // Model "PX"
    0x02, '1', 0, 0, 0,                          // DeviceVersion "1"
    0x00,                                        // SerialNumber: empty, nothing after the count
};

}  // namespace

TEST(MtpDataset, ReadsTheDeviceInfoInTheStandardLayout) {
    bool complete = false;
    const DeviceInfo info = decodeDeviceInfo(kDeviceInfo, &complete);
    EXPECT_TRUE(complete);
    EXPECT_EQ(info.standardVersion, 100);
    EXPECT_EQ(info.vendorExtensionId, 6u);
    EXPECT_EQ(info.vendorExtensionVersion, 100);
    EXPECT_EQ(info.vendorExtensionDesc, "mtp");
    EXPECT_EQ(info.operationsSupported, (std::vector<std::uint16_t>{0x1001, 0x1002, 0xEA78}));
    EXPECT_EQ(info.eventsSupported, (std::vector<std::uint16_t>{0x4002}));
    EXPECT_TRUE(info.devicePropertiesSupported.empty());
    EXPECT_EQ(info.playbackFormats, (std::vector<std::uint16_t>{0x3000, 0x3001}));
    EXPECT_EQ(info.manufacturer, "osko");
    EXPECT_EQ(info.model, "PX");
    EXPECT_EQ(info.deviceVersion, "1");
    EXPECT_EQ(info.serialNumber, "");
    // And writes it back the same way.
    EXPECT_EQ(encodeDeviceInfo(info), kDeviceInfo);
}

// Cut anywhere, the fields before the cut are read and the rest stay empty; nothing past the end
// is touched (the sanitizer build would see it).
TEST(MtpDataset, ADatasetCutShortKeepsTheFieldsBeforeTheCut) {
    for (std::size_t cut = 0; cut < kDeviceInfo.size(); ++cut) {
        const Bytes part(kDeviceInfo.begin(), kDeviceInfo.begin() + static_cast<std::ptrdiff_t>(cut));
        bool complete = true;
        const DeviceInfo info = decodeDeviceInfo(part, &complete);
        EXPECT_FALSE(complete) << cut;
        // The description takes bytes 8 to 16, the manufacturer 51 to 61, the device version 69 to 73.
        EXPECT_EQ(info.vendorExtensionDesc.empty(), cut < 17) << cut;
        EXPECT_EQ(info.manufacturer.empty(), cut < 62) << cut;
        EXPECT_EQ(info.deviceVersion.empty(), cut < 74) << cut;
    }
    // The model ends inside its units: manufacturer kept, model and after empty.
    const Bytes upToModel(kDeviceInfo.begin(), kDeviceInfo.begin() + 62);
    const DeviceInfo info = decodeDeviceInfo(upToModel);
    EXPECT_EQ(info.manufacturer, "osko");
    EXPECT_EQ(info.model, "");
    EXPECT_EQ(info.standardVersion, 100);
}

TEST(MtpDataset, CountsAreCheckedAgainstTheBytesLeft) {
    // An array that claims four thousand million elements.
    const Bytes hugeArray = {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x10};
    DatasetReader r(hugeArray);
    std::vector<std::uint16_t> values = {7};
    EXPECT_FALSE(r.readU16Array(values));
    EXPECT_EQ(r.position(), 0u);

    // A string that claims more units than there are bytes.
    const Bytes longString = {0x09, 'a', 0, 'b', 0};
    DatasetReader s(longString);
    std::string text = "kept";
    EXPECT_FALSE(s.readString(text));
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(s.position(), 0u);
}

TEST(MtpDataset, StringsEndAtTheirFirstZeroAndBadUnitsBecomeReplacements) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::string text;
        std::size_t consumed;
    };
    const Case cases[] = {
        {"no terminator", {0x02, 'h', 0, 'i', 0}, "hi", 5},
        {"zero inside", {0x04, 'a', 0, 0, 0, 'b', 0, 0, 0}, "a", 9},
        {"a pair of surrogates", {0x03, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}, "\xF0\x9F\x98\x80", 7},
        {"a lone surrogate", {0x03, 0x3D, 0xD8, 'x', 0, 0, 0}, "\xEF\xBF\xBDx", 7},
        {"empty with a count of one", {0x01, 0, 0}, "", 3},
        {"255 units without a terminator: the last is the terminator's place", [] {
             Bytes b{0xFF};
             for (int i = 0; i < 255; ++i) b.insert(b.end(), {'x', 0});
             return b;
         }(),
         std::string(254, 'x'), 1 + 2 * 255},
    };
    for (const Case& c : cases) {
        DatasetReader r(c.bytes);
        std::string text;
        ASSERT_TRUE(r.readString(text)) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
        EXPECT_EQ(r.position(), c.consumed) << c.name;
    }
}

TEST(MtpDataset, WrittenStringsFitTheirCountByte) {
    DatasetWriter w;
    w.writeString(std::string(300, 'x'));
    const Bytes& b = w.bytes();
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b[0], 255);
    EXPECT_EQ(b.size(), 1u + 2 * 255);
    DatasetReader r(b);
    std::string back;
    ASSERT_TRUE(r.readString(back));
    EXPECT_EQ(back, std::string(254, 'x'));

    // A character outside the first plane is never split at the cut.
    DatasetWriter pairs;
    std::string emoji;
    for (int i = 0; i < 130; ++i) emoji += "\xF0\x9F\x98\x80";
    pairs.writeString(emoji);
    EXPECT_EQ(pairs.bytes()[0], 255);
    DatasetReader pr(pairs.bytes());
    std::string text;
    ASSERT_TRUE(pr.readString(text));
    EXPECT_EQ(text.size(), 127u * 4);
}

// A count of 255 leaves no room for the terminator when all 255 units are characters: the text is
// its first 254 units, the most a written string holds, so reading and writing agree on it.
TEST(MtpDataset, AFullCountWithoutTerminatorReadsAsTheLongestWritableText) {
    const auto fullString = [](char16_t last) {
        Bytes b{0xFF};
        for (int i = 0; i < 254; ++i) {
            b.push_back('y');
            b.push_back(0);
        }
        b.push_back(static_cast<std::uint8_t>(last & 0xFF));
        b.push_back(static_cast<std::uint8_t>(last >> 8));
        return b;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        std::string text;
    } cases[] = {
        {"255 letters", fullString(u'z'), std::string(254, 'y')},
        {"254 letters and the terminator", fullString(0), std::string(254, 'y')},
    };
    for (const Case& c : cases) {
        DatasetReader r(c.bytes);
        std::string text;
        ASSERT_TRUE(r.readString(text)) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
        EXPECT_EQ(r.position(), 1u + 2 * 255) << c.name;
        DatasetWriter w;
        w.writeString(text);
        DatasetReader again(w.bytes());
        std::string back;
        ASSERT_TRUE(again.readString(back)) << c.name;
        EXPECT_EQ(back, text) << c.name;
    }

    // A character outside the first plane whose second half is the 255th unit is not split: the
    // text stops before it, as a written string does.
    Bytes pair{0xFF};
    for (int i = 0; i < 253; ++i) {
        pair.push_back('y');
        pair.push_back(0);
    }
    for (std::uint8_t b : {0x3D, 0xD8, 0x00, 0xDE}) pair.push_back(b);
    DatasetReader pr(pair);
    std::string text;
    ASSERT_TRUE(pr.readString(text));
    EXPECT_EQ(text, std::string(253, 'y'));

    // The whole dataset round trip the library's reader checks.
    DeviceInfo info = decodeDeviceInfo(kDeviceInfo);
    info.model = std::string(255, 'm');
    const DeviceInfo written = decodeDeviceInfo(encodeDeviceInfo(info));
    EXPECT_EQ(written.model, std::string(254, 'm'));
    EXPECT_EQ(decodeDeviceInfo(encodeDeviceInfo(written)), written);
}
