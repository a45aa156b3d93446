#include "platform/linux/hid_descriptor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace qtc::platform::hid {

// Readable failures for the table below.
void PrintTo(const CollectionInfo& c, std::ostream* os) {
    *os << "{page 0x" << std::hex << c.usage_page << " usage 0x" << c.usage << std::dec << " ids [";
    for (auto id : c.report_ids) *os << int{id} << ' ';
    *os << "] in " << c.input_report_length << " out " << c.output_report_length << " feature "
        << c.feature_report_length << '}';
}

void PrintTo(const DescriptorInfo& d, std::ostream* os) {
    *os << (d.uses_report_ids ? "ids " : "no ids ");
    for (const auto& c : d.collections) PrintTo(c, os);
}

}  // namespace qtc::platform::hid

namespace qtc::test {
namespace {

using platform::hid::CollectionInfo;
using platform::hid::CollectionOfReportId;
using platform::hid::DescriptorInfo;
using platform::hid::LargestInputReportLength;
using platform::hid::ParseReportDescriptor;
using Bytes = std::vector<std::uint8_t>;

Bytes Repeat(std::uint8_t byte, std::size_t n) {
    return Bytes(n, byte);
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The command collection: report ID 3, 63 data bytes each way.
const Bytes kVendor = {
    0x06, 0x00, 0xFF,  // Usage Page (0xFF00)
    0x09, 0x01,        // Usage (1)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x03,        //   Report ID (3)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x3F,        //   Report Count (63)
    0x09, 0x02,        //   Usage (2)
    0x81, 0x02,        //   Input
    0x09, 0x03,        //   Usage (3)
    0x91, 0x02,        //   Output
    0xC0,              // End Collection
};

// Touch input on ID 1 (56 bits, partly in a logical collection), contact count max as
// feature on ID 2.
const Bytes kMultitouch = {
    0x05, 0x0D,        // Usage Page (Digitizer)
    0x09, 0x04,        // Usage (Touch Screen)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x01,        //   Report ID (1)
    0x09, 0x22,        //   Usage (Finger)
    0xA1, 0x02,        //   Collection (Logical)
    0x09, 0x42,        //     Usage (Tip Switch)
    0x15, 0x00,        //     Logical Minimum (0)
    0x25, 0x01,        //     Logical Maximum (1)
    0x75, 0x01,        //     Report Size (1)
    0x95, 0x01,        //     Report Count (1)
    0x81, 0x02,        //     Input: 1 bit
    0x75, 0x07,        //     Report Size (7)
    0x81, 0x03,        //     Input: 7 bits padding
    0x09, 0x51,        //     Usage (Contact Identifier)
    0x75, 0x08,        //     Report Size (8)
    0x81, 0x02,        //     Input: 8 bits
    0x05, 0x01,        //     Usage Page (Generic Desktop)
    0x09, 0x30,        //     Usage (X)
    0x09, 0x31,        //     Usage (Y)
    0x26, 0xFF, 0x0F,  //     Logical Maximum (4095)
    0x75, 0x10,        //     Report Size (16)
    0x95, 0x02,        //     Report Count (2)
    0x81, 0x02,        //     Input: 32 bits
    0xC0,              //   End Collection
    0x05, 0x0D,        //   Usage Page (Digitizer)
    0x09, 0x54,        //   Usage (Contact Count)
    0x25, 0x0A,        //   Logical Maximum (10)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x01,        //   Report Count (1)
    0x81, 0x02,        //   Input: 8 bits
    0x85, 0x02,        //   Report ID (2)
    0x09, 0x55,        //   Usage (Contact Count Maximum)
    0xB1, 0x02,        //   Feature: 8 bits
    0xC0,              // End Collection
};

// Keyboard-like, without report IDs.
const Bytes kKeyboard = {
    0x05, 0x01,  // Usage Page (Generic Desktop)
    0x09, 0x06,  // Usage (Keyboard)
    0xA1, 0x01,  // Collection (Application)
    0x05, 0x07,  //   Usage Page (Keyboard)
    0x19, 0xE0,  //   Usage Minimum
    0x29, 0xE7,  //   Usage Maximum
    0x15, 0x00,  //   Logical Minimum (0)
    0x25, 0x01,  //   Logical Maximum (1)
    0x75, 0x01,  //   Report Size (1)
    0x95, 0x08,  //   Report Count (8)
    0x81, 0x02,  //   Input: modifiers, 8 bits
    0x95, 0x01,  //   Report Count (1)
    0x75, 0x08,  //   Report Size (8)
    0x81, 0x01,  //   Input: reserved, 8 bits
    0x95, 0x05,  //   Report Count (5)
    0x75, 0x01,  //   Report Size (1)
    0x05, 0x08,  //   Usage Page (LEDs)
    0x19, 0x01,  //   Usage Minimum
    0x29, 0x05,  //   Usage Maximum
    0x91, 0x02,  //   Output: 5 bits
    0x95, 0x01,  //   Report Count (1)
    0x75, 0x03,  //   Report Size (3)
    0x91, 0x01,  //   Output: 3 bits padding
    0x95, 0x06,  //   Report Count (6)
    0x75, 0x08,  //   Report Size (8)
    0x25, 0x65,  //   Logical Maximum (101)
    0x05, 0x07,  //   Usage Page (Keyboard)
    0x19, 0x00,  //   Usage Minimum
    0x29, 0x65,  //   Usage Maximum
    0x81, 0x00,  //   Input: key array, 48 bits
    0xC0,        // End Collection
};

// Physical and logical collections inside the application one; their usages must not
// replace the top-level one.
const Bytes kNested = {
    0x06, 0x00, 0xFF,  // Usage Page (0xFF00)
    0x09, 0x01,        // Usage (1)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x05,        //   Report ID (5)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x04,        //   Report Count (4)
    0x81, 0x02,        //   Input: 4 bytes
    0x09, 0x02,        //   Usage (2)
    0xA1, 0x00,        //   Collection (Physical)
    0x95, 0x08,        //     Report Count (8)
    0x81, 0x02,        //     Input: 8 bytes
    0x09, 0x03,        //     Usage (3)
    0xA1, 0x02,        //     Collection (Logical)
    0x95, 0x10,        //       Report Count (16)
    0xB1, 0x02,        //       Feature: 16 bytes
    0xC0,              //     End Collection
    0xC0,              //   End Collection
    0x95, 0x02,        //   Report Count (2)
    0x81, 0x02,        //   Input: 2 bytes
    0xC0,              // End Collection
};

// Pop must bring back report ID 1 with its size and count: the output is then 16 bytes on
// ID 1, not 8 bytes on ID 2.
const Bytes kPushPop = {
    0x06, 0x00, 0xFF,  // Usage Page (0xFF00)
    0x09, 0x01,        // Usage (1)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x01,        //   Report ID (1)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x10,        //   Report Count (16)
    0x81, 0x02,        //   Input: ID 1, 16 bytes
    0xA4,              //   Push
    0x85, 0x02,        //   Report ID (2)
    0x75, 0x10,        //   Report Size (16)
    0x95, 0x04,        //   Report Count (4)
    0x81, 0x02,        //   Input: ID 2, 8 bytes
    0xB4,              //   Pop
    0x91, 0x02,        //   Output: ID 1, 16 bytes
    0xC0,              // End Collection
};

// Output on ID 1 both before the Push and after the Pop: 32 bytes on ID 1 only when Pop
// brings back the report ID (else 16 on ID 1 and 16 on ID 2).
const Bytes kPushPopSplitOutput = {
    0x06, 0x00, 0xFF,  // Usage Page (0xFF00)
    0x09, 0x01,        // Usage (1)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x01,        //   Report ID (1)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x10,        //   Report Count (16)
    0x91, 0x02,        //   Output: ID 1, 16 bytes
    0xA4,              //   Push
    0x85, 0x02,        //   Report ID (2)
    0x75, 0x10,        //   Report Size (16)
    0x95, 0x04,        //   Report Count (4)
    0x81, 0x02,        //   Input: ID 2, 8 bytes
    0xB4,              //   Pop
    0x91, 0x02,        //   Output: ID 1, 16 more bytes
    0xC0,              // End Collection
};

// Pop restores the usage page that the second collection opens with.
const Bytes kPushPopUsagePage = {
    0x05, 0x01,        // Usage Page (Generic Desktop)
    0x75, 0x08,        // Report Size (8)
    0x95, 0x01,        // Report Count (1)
    0xA4,              // Push
    0x06, 0x00, 0xFF,  // Usage Page (0xFF00)
    0x09, 0x01,        // Usage (1)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x01,        //   Report ID (1)
    0x81, 0x02,        //   Input
    0xC0,              // End Collection
    0xB4,              // Pop
    0x09, 0x02,        // Usage (2)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x02,        //   Report ID (2)
    0x81, 0x02,        //   Input
    0xC0,              // End Collection
};

// A touch collection on ID 1 and the command collection on ID 3 in one descriptor.
const Bytes kTwoCollections = Concat({
    {
        0x05, 0x0D,        // Usage Page (Digitizer)
        0x09, 0x04,        // Usage (Touch Screen)
        0xA1, 0x01,        // Collection (Application)
        0x85, 0x01,        //   Report ID (1)
        0x09, 0x42,        //   Usage (Tip Switch)
        0x15, 0x00,        //   Logical Minimum (0)
        0x25, 0x01,        //   Logical Maximum (1)
        0x75, 0x01,        //   Report Size (1)
        0x95, 0x01,        //   Report Count (1)
        0x81, 0x02,        //   Input: 1 bit
        0x95, 0x07,        //   Report Count (7)
        0x81, 0x03,        //   Input: 7 bits padding
        0x05, 0x01,        //   Usage Page (Generic Desktop)
        0x09, 0x30,        //   Usage (X)
        0x26, 0xFF, 0x7F,  //   Logical Maximum (32767)
        0x75, 0x10,        //   Report Size (16)
        0x95, 0x01,        //   Report Count (1)
        0x81, 0x02,        //   Input: 16 bits
        0xC0,              // End Collection
    },
    kVendor,
});

// A 4-byte usage carries its own page.
const Bytes kExtendedUsage = {
    0x05, 0x01,                    // Usage Page (Generic Desktop)
    0x0B, 0x01, 0x00, 0x00, 0xFF,  // Usage (0xFF00:0001)
    0xA1, 0x01,                    // Collection (Application)
    0x85, 0x04,                    //   Report ID (4)
    0x75, 0x08,                    //   Report Size (8)
    0x95, 0x02,                    //   Report Count (2)
    0x81, 0x02,                    //   Input
    0xC0,                          // End Collection
};

// A short usage takes the page in effect when the collection opens.
const Bytes kUsagePageAfterUsage = {
    0x09, 0x01,        // Usage (1)
    0x06, 0x00, 0xFF,  // Usage Page (0xFF00)
    0xA1, 0x01,        // Collection (Application)
    0xC0,              // End Collection
};

// Long items are stepped over by their size byte.
const Bytes kLongItem = {
    0x06, 0x00, 0xFF,  // Usage Page (0xFF00)
    0x09, 0x01,        // Usage (1)
    0xFE, 0x03, 0x10,  // Long item, 3 data bytes
    0xA1, 0x85, 0x81,  //   (data that would parse as items)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x03,        //   Report ID (3)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x01,        //   Report Count (1)
    0x81, 0x02,        //   Input
    0xFE, 0x00, 0x20,  //   Long item without data
    0xC0,              // End Collection
};

// The longest report whose length (with its ID byte) still fits 16 bits.
const Bytes kLongestReport = {
    0x05, 0x01,        // Usage Page (Generic Desktop)
    0x09, 0x01,        // Usage (1)
    0xA1, 0x01,        // Collection (Application)
    0x75, 0x08,        //   Report Size (8)
    0x96, 0xFE, 0xFF,  //   Report Count (65534)
    0x81, 0x02,        //   Input
    0xC0,              // End Collection
};

CollectionInfo Collection(std::uint16_t page, std::uint16_t usage, Bytes ids, std::uint16_t in,
                          std::uint16_t out, std::uint16_t feature) {
    return CollectionInfo{page, usage, std::move(ids), in, out, feature};
}

struct GoodCase {
    std::string name;
    Bytes descriptor;
    DescriptorInfo expected;
    friend void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }
};

class ParseGood : public ::testing::TestWithParam<GoodCase> {};

TEST_P(ParseGood, GivesCollectionsAndLengths) {
    const auto info = ParseReportDescriptor(GetParam().descriptor);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(*info, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, ParseGood,
    ::testing::Values(
        GoodCase{"Vendor", kVendor, {true, {Collection(0xFF00, 1, {3}, 64, 64, 0)}}},
        GoodCase{"Multitouch", kMultitouch, {true, {Collection(0x0D, 0x04, {1, 2}, 8, 0, 2)}}},
        GoodCase{"NoReportIds", kKeyboard, {false, {Collection(0x01, 0x06, {}, 9, 2, 0)}}},
        GoodCase{"Nested", kNested, {true, {Collection(0xFF00, 1, {5}, 15, 0, 17)}}},
        GoodCase{"PushPop", kPushPop, {true, {Collection(0xFF00, 1, {1, 2}, 17, 17, 0)}}},
        GoodCase{"PushPopSplitOutput",
                 kPushPopSplitOutput,
                 {true, {Collection(0xFF00, 1, {1, 2}, 9, 33, 0)}}},
        GoodCase{"PushPopUsagePage",
                 kPushPopUsagePage,
                 {true, {Collection(0xFF00, 1, {1}, 2, 0, 0), Collection(0x01, 2, {2}, 2, 0, 0)}}},
        GoodCase{
            "TwoTopLevel",
            kTwoCollections,
            {true, {Collection(0x0D, 0x04, {1}, 4, 0, 0), Collection(0xFF00, 1, {3}, 64, 64, 0)}}},
        GoodCase{"ExtendedUsage", kExtendedUsage, {true, {Collection(0xFF00, 1, {4}, 3, 0, 0)}}},
        GoodCase{"UsagePageAfterUsage",
                 kUsagePageAfterUsage,
                 {false, {Collection(0xFF00, 1, {}, 0, 0, 0)}}},
        GoodCase{"LongItems", kLongItem, {true, {Collection(0xFF00, 1, {3}, 2, 0, 0)}}},
        GoodCase{"LongestReport", kLongestReport, {false, {Collection(1, 1, {}, 65535, 0, 0)}}},
        // No collection at all: nothing to offer, but nothing wrong either.
        GoodCase{"Empty", {}, {false, {}}},
        GoodCase{"OnlyGlobals", {0x05, 0x01, 0x09, 0x02, 0x75, 0x08}, {false, {}}},
        GoodCase{"DeepestPush", Concat({Repeat(0xA4, 16), Repeat(0xB4, 16)}), {false, {}}}),
    [](const auto& info) { return info.param.name; });

struct BadCase {
    std::string name;
    Bytes descriptor;
    friend void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }
};

class ParseBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(ParseBad, IsRefused) {
    EXPECT_FALSE(ParseReportDescriptor(GetParam().descriptor));
}

INSTANTIATE_TEST_SUITE_P(
    Malformed, ParseBad,
    ::testing::Values(
        BadCase{"ItemDataMissing", {0xA1, 0x01, 0xC0, 0x05}},
        BadCase{"FourByteItemCut", {0xA1, 0x01, 0x0B, 0x01, 0x00, 0x00}},
        BadCase{"LongItemHeaderCut", {0xFE, 0x05}},
        BadCase{"LongItemDataCut", {0xFE, 0x05, 0x10, 0xAA, 0xBB}},
        BadCase{"EndWithoutCollection", {0xC0}}, BadCase{"ExtraEnd", {0xA1, 0x01, 0xC0, 0xC0}},
        BadCase{"LeftOpen", {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0xA1, 0x00, 0xC0}},
        BadCase{"PopOnEmptyStack", {0xA4, 0xB4, 0xB4}},
        BadCase{"PushTooDeep", Concat({Repeat(0xA4, 17), Repeat(0xB4, 17)})},
        BadCase{"ReportIdZero", {0xA1, 0x01, 0x85, 0x00, 0xC0}},
        BadCase{"ReportIdWithoutData", {0xA1, 0x01, 0x84, 0xC0}},
        BadCase{"ReportIdAbove255", {0xA1, 0x01, 0x86, 0x00, 0x01, 0xC0}},
        BadCase{"SizeTimesCountOverflows",
                {0xA1, 0x01, 0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x02,
                 0xC0}},
        BadCase{"ReportTooLong", {0xA1, 0x01, 0x75, 0x08, 0x96, 0xFF, 0xFF, 0x81, 0x02, 0xC0}},
        // 2 x 40000 bytes on one ID: each item fits, their sum does not.
        BadCase{"ReportTooLongInSum",
                {0xA1, 0x01, 0x75, 0x08, 0x96, 0x40, 0x9C, 0xB1, 0x02, 0xB1, 0x02, 0xC0}},
        // Accepting these would leave reports that no interface can deliver.
        BadCase{"MainItemOutsideCollection", {0x75, 0x08, 0x95, 0x01, 0x81, 0x02}},
        BadCase{"MainItemAfterCollection",
                {0xA1, 0x01, 0x85, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xC0, 0xB1, 0x02}},
        // The second collection inherits report ID 1.
        BadCase{"ReportIdInTwoCollections",
                {0xA1, 0x01, 0x85, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xC0, 0xA1, 0x01, 0xB1,
                 0x02, 0xC0}},
        BadCase{
            "TwoCollectionsWithoutReportIds",
            {0xA1, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xC0, 0xA1, 0x01, 0x91, 0x02, 0xC0}},
        BadCase{"ReportWithoutIdAmongNumbered",
                {0xA1, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0x85, 0x01, 0x81, 0x02, 0xC0}}),
    [](const auto& info) { return info.param.name; });

TEST(CollectionOfReportId, FindsTheCollectionThatDeclaresTheId) {
    const auto info = ParseReportDescriptor(kTwoCollections);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(CollectionOfReportId(*info, 1), 0u);
    EXPECT_EQ(CollectionOfReportId(*info, 3), 1u);
    EXPECT_EQ(CollectionOfReportId(*info, 2), std::nullopt);
    EXPECT_EQ(CollectionOfReportId(*info, 0), std::nullopt);
}

TEST(CollectionOfReportId, WithoutReportIdsIsTheCollectionWithReports) {
    // An empty collection first, then the keyboard.
    const auto info = ParseReportDescriptor(Concat({{0xA1, 0x01, 0xC0}, kKeyboard}));
    ASSERT_TRUE(info.has_value());
    ASSERT_EQ(info->collections.size(), 2u);
    EXPECT_EQ(CollectionOfReportId(*info, 0), 1u);
    EXPECT_EQ(CollectionOfReportId(*info, 0x55), 1u);
}

TEST(LargestInputReportLength, IsTheLongestOverAllCollections) {
    const auto two = ParseReportDescriptor(kTwoCollections);
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(LargestInputReportLength(*two), 64u);
    EXPECT_EQ(LargestInputReportLength(DescriptorInfo{}), 0u);
}

// Every prefix and every single-byte change of the fixtures: the parser must never read
// out of bounds (the sanitizer build watches), and what it accepts must keep its rules.
TEST(ParseRobustness, DamagedDescriptorsAreRefusedOrConsistent) {
    const auto check = [](const Bytes& d) {
        const auto info = ParseReportDescriptor(d);
        if (!info) return;
        std::set<std::uint8_t> seen;
        for (const auto& c : info->collections) {
            EXPECT_TRUE(std::is_sorted(c.report_ids.begin(), c.report_ids.end()));
            for (auto id : c.report_ids) {
                EXPECT_NE(id, 0);
                EXPECT_TRUE(seen.insert(id).second) << "ID " << int{id} << " in two collections";
            }
            EXPECT_EQ(c.report_ids.empty(),
                      !info->uses_report_ids ||
                          (c.input_report_length == 0 && c.output_report_length == 0 &&
                           c.feature_report_length == 0));
        }
    };
    for (const Bytes& fixture : {kVendor, kMultitouch, kKeyboard, kNested, kPushPop,
                                 kTwoCollections, kExtendedUsage, kLongItem}) {
        const auto whole = ParseReportDescriptor(fixture);
        ASSERT_TRUE(whole.has_value());
        for (std::size_t n = 0; n < fixture.size(); ++n) {
            const Bytes prefix(fixture.begin(), fixture.begin() + static_cast<std::ptrdiff_t>(n));
            const auto info = ParseReportDescriptor(prefix);
            // A cut is refused unless it falls between top-level collections.
            EXPECT_TRUE(!info || info->collections.size() < whole->collections.size())
                << "prefix of " << n << " bytes";
        }
        for (std::size_t at = 0; at < fixture.size(); ++at) {
            Bytes damaged = fixture;
            for (int value = 0; value < 256; ++value) {
                damaged[at] = static_cast<std::uint8_t>(value);
                check(damaged);
            }
        }
    }
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<std::size_t> length(0, 96);
    for (int i = 0; i < 20000; ++i) {
        Bytes d(length(random));
        for (auto& b : d) b = static_cast<std::uint8_t>(byte(random));
        check(d);
    }
}

}  // namespace
}  // namespace qtc::test
