#include "firmware/firmware_image.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "image_fixture.h"

namespace qtc {
namespace {

using firmware::AddSum16;
using firmware::BlockSum;
using firmware::kBlockSize;
using firmware::kFormat1HeaderLength;
using firmware::kFormat2HeaderLength;
using firmware::ParseError;
using firmware::ParseFirmwareImage;
using Reason = firmware::ParseError::Reason;
namespace header = firmware::header;
namespace record = firmware::record;

TEST(AddSum16, AddsUnsignedBytesToTheSeedAndWraps) {
    const std::vector<std::uint8_t> high{0xFF, 0x80};
    // No bytes leave the seed as it is; an empty group later relies on this.
    EXPECT_EQ(AddSum16(0xAA55, {}), 0xAA55);
    EXPECT_EQ(AddSum16(0, high), 0x017F);  // bytes taken as unsigned
    EXPECT_EQ(AddSum16(0xFFFF, std::vector<std::uint8_t>{0x01}), 0x0000);
    // 0x200 bytes of 0xFF add up to 0x1FE00; with the seed that is 0x2FD00, of which the low 16
    // bits stay. The sum passes 65536 more than once on the way.
    EXPECT_EQ(AddSum16(0xFF00, std::vector<std::uint8_t>(0x200, 0xFF)), 0xFD00);
}

TEST(BlockSum, IsSeededAndModulo256) {
    std::array<std::uint8_t, firmware::kBlockDataSize> data{};
    EXPECT_EQ(BlockSum(data), 0x55);
    // 32 bytes of 0x10 add exactly 0x200, a multiple of 256, so the sum falls back to its seed.
    data.fill(0x10);  // 0x55 + 0x200
    EXPECT_EQ(BlockSum(data), 0x55);
    // 31 bytes of 0x10 remain, and the total of 0x2F0 is cut to 0xF0.
    data[0] = 0xAB;  // 0x55 + 0x1F0 + 0xAB
    EXPECT_EQ(BlockSum(data), 0xF0);
}

TEST(ParseFirmwareImage, Format2KeepsRecordsBlocksAndGroups) {
    const auto layout = test::SmallLayout(kFormat2HeaderLength);
    // The writer's output carries matching checksums, so what the parser keeps can be compared
    // with the layout field by field.
    const auto written = fwgen::WriteImage(layout);
    auto image = test::NewImage();
    ParseError error;
    ASSERT_TRUE(ParseFirmwareImage(written.bytes, *image, &error)) << Describe(error);

    EXPECT_EQ(image->Format(), 2);
    EXPECT_EQ(image->HeaderLength(), kFormat2HeaderLength);
    EXPECT_TRUE(std::equal(written.bytes.begin(), written.bytes.begin() + kFormat2HeaderLength,
                           image->header.begin()));
    EXPECT_EQ(image->info_record.Kind(), 1);
    EXPECT_EQ(image->block_record.ElementCount(), 3);
    EXPECT_EQ(image->info_element, layout.info_element);
    // An ASSERT, so that the loop below does not index blocks the parser never filled.
    ASSERT_EQ(image->MainBlocks().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(image->main_blocks[i].bytes, layout.main_blocks[i].bytes);
    ASSERT_EQ(image->Groups().size(), 3u);
    for (std::size_t g = 0; g < 3; ++g) {
        SCOPED_TRACE(g);
        const auto& group = image->groups[g];
        ASSERT_EQ(group.block_count, layout.groups[g].size());
        for (std::size_t b = 0; b < group.block_count; ++b) {
            EXPECT_EQ(group.blocks[b].bytes, layout.groups[g][b].bytes);
        }
        EXPECT_TRUE(group.valid);
        // The sum kept with the group is compared with the one stored in the header; their
        // equality is what makes the group valid.
        EXPECT_EQ(group.sum, image->StoredGroupSum(g));
    }
    EXPECT_EQ(image->CheckWord(), fwgen::CheckWordFor(layout.main_blocks));
}

// Format 1 has no shift and no groups; any header length but 162 is format 1 with records
// right after that header.
TEST(ParseFirmwareImage, Format1TakesElementOffsetsAsTheyStand) {
    // The second length, 100, is neither of the two named ones. It shows that format 1 is the
    // general case and that the records follow the header at whatever length it states.
    for (std::int16_t header_length : {kFormat1HeaderLength, std::int16_t{100}}) {
        SCOPED_TRACE(header_length);
        const auto layout = test::SmallLayout(header_length);
        auto written = fwgen::WriteImage(layout);
        // Bytes where format 2 would look for groups must not be read as such.
        if (header_length > kFormat1HeaderLength)
            test::Put16(written.bytes, header::kGroupCount, 3);
        auto image = test::NewImage();
        ParseError error;
        ASSERT_TRUE(ParseFirmwareImage(written.bytes, *image, &error)) << Describe(error);
        EXPECT_EQ(image->Format(), 1);
        // The stored offset equals the position in the file, with nothing added, unlike format 2.
        EXPECT_EQ(image->info_record.ElementOffset(), written.info_element);
        EXPECT_EQ(image->block_record.ElementOffset(), written.main_blocks);
        ASSERT_EQ(image->MainBlocks().size(), layout.main_blocks.size());
        EXPECT_EQ(image->main_blocks[0].bytes, layout.main_blocks[0].bytes);
        EXPECT_EQ(image->group_count, 0u);
        for (const auto& group : image->groups) EXPECT_EQ(group.block_count, 0u);
    }
}

TEST(ParseFirmwareImage, AnyChangedByteOfRecordsInfoElementOrMainBlocksFails) {
    for (std::int16_t header_length : {kFormat1HeaderLength, kFormat2HeaderLength}) {
        const auto written = test::SmallImage(header_length);
        auto image = test::NewImage();
        // The range runs from the first record up to the extended data. The header before it is
        // left out, and extended bytes have a test of their own, since changing them does not
        // refuse the image.
        for (std::size_t at = written.records; at < written.extended; ++at) {
            for (std::uint8_t delta : {0x01, 0x80}) {
                auto bytes = written.bytes;
                // Adding 1 or 0x80 modulo 256 moves the byte by +1 or -255, or by 128 either way.
                // None of these is a multiple of 65536, so the 16-bit image checksum cannot stay
                // the same. A changed record may be refused earlier, for its size or offset, so no
                // reason is checked.
                bytes[at] = static_cast<std::uint8_t>(bytes[at] + delta);
                EXPECT_FALSE(ParseFirmwareImage(bytes, *image))
                    << "header " << header_length << ", byte " << at << ", +" << int{delta};
            }
        }
    }
}

TEST(ParseFirmwareImage, ChangedExtendedByteOnlyInvalidatesItsGroup) {
    const auto written = test::SmallImage(kFormat2HeaderLength);
    auto image = test::NewImage();
    for (std::size_t at = written.extended; at < written.bytes.size(); ++at) {
        const std::size_t block = (at - written.extended) / kBlockSize;
        // The small layout's groups hold 2, 1 and 3 blocks, laid end to end: extended blocks 0 and
        // 1 belong to group 0, block 2 to group 1, and blocks 3 to 5 to group 2.
        const std::size_t changed = block < 2 ? 0 : block < 3 ? 1 : 2;
        auto bytes = written.bytes;
        // Flipping the lowest bit changes the byte by exactly one, so the group's sum must differ
        // from the stored one.
        bytes[at] ^= 0x01;
        ParseError error;
        // The parse still has to succeed: the image checksum does not cover the extended data.
        ASSERT_TRUE(ParseFirmwareImage(bytes, *image, &error)) << at << ": " << Describe(error);
        for (std::size_t g = 0; g < 3; ++g) {
            EXPECT_EQ(image->groups[g].valid, g != changed) << "byte " << at << ", group " << g;
        }
    }
}

TEST(ParseFirmwareImage, StoredGroupSumsDecideValidity) {
    auto layout = test::SmallLayout(kFormat2HeaderLength);
    // Here the blocks are intact and the stored sums are wrong, the reverse of the test above; the
    // outcome for the group is the same.
    layout.wrong_sum_groups = {0, 2};
    auto image = test::NewImage();
    ASSERT_TRUE(ParseFirmwareImage(fwgen::WriteImage(layout).bytes, *image));
    EXPECT_FALSE(image->groups[0].valid);
    EXPECT_TRUE(image->groups[1].valid);
    EXPECT_FALSE(image->groups[2].valid);
    // The group's blocks are still kept; only the download skips them.
    EXPECT_EQ(image->groups[2].block_count, 3u);
}

TEST(ParseFirmwareImage, EmptyGroupIsValidWhenItsSumIsTheSeed) {
    auto layout = test::SmallLayout(kFormat2HeaderLength);
    // A fourth group with no blocks: it adds a count to the header but no extended bytes.
    layout.groups.push_back({});
    auto image = test::NewImage();
    ASSERT_TRUE(ParseFirmwareImage(fwgen::WriteImage(layout).bytes, *image));
    ASSERT_EQ(image->group_count, 4u);
    EXPECT_EQ(image->groups[3].sum, firmware::kChecksumSeed);
    EXPECT_TRUE(image->groups[3].valid);
}

TEST(ParseFirmwareImage, Format2WithoutGroupsFailsDespiteRightChecksum) {
    auto written = test::SmallImage(kFormat2HeaderLength);
    // Only the header changes. The image checksum covers the records, the info element and the
    // main blocks, so it still matches.
    test::Put16(written.bytes, header::kGroupCount, 0);
    auto image = test::NewImage();
    ParseError error;
    EXPECT_FALSE(ParseFirmwareImage(written.bytes, *image, &error));
    EXPECT_EQ(error.reason, Reason::kNoExtendedGroups);
    // Computed from what the failed parse left in the image. It proves that the missing groups,
    // not a checksum mismatch, caused the refusal.
    EXPECT_EQ(firmware::ComputeImageChecksum(*image), image->StoredChecksum());
}

TEST(ParseFirmwareImage, WrongBlockSumPassesWhenChecksumMatches) {
    auto written = test::SmallImage(kFormat2HeaderLength);
    written.bytes[written.main_blocks + kBlockSize + 34] ^= 0xFF;  // main block 1's block sum
    // Without resealing, the changed byte would break the image checksum, and the parse would fail
    // before showing anything about the block sum.
    test::Reseal(written);
    auto image = test::NewImage();
    ParseError error;
    ASSERT_TRUE(ParseFirmwareImage(written.bytes, *image, &error)) << Describe(error);
    // The parser leaves the mismatch for its caller to find by comparing the two sums.
    EXPECT_NE(image->main_blocks[1].StoredSum(), image->main_blocks[1].ComputedSum());
    EXPECT_EQ(image->main_blocks[0].StoredSum(), image->main_blocks[0].ComputedSum());
}

// A second block record replaces the first: its count, its blocks from index 0, and its
// bytes in the image checksum. The first one's blocks are more, then fewer, than its own.
TEST(ParseFirmwareImage, KeepsTheBlockRecordLastRead) {
    struct Case {
        std::int16_t header_length;
        std::size_t replaced;
    };
    // The layout itself has three main blocks. With five replaced ones, blocks 3 and 4 of the
    // first record must not count; with one, the count must grow to three.
    for (const Case c : {Case{kFormat1HeaderLength, 5}, Case{kFormat2HeaderLength, 1}}) {
        SCOPED_TRACE(c.header_length);
        auto layout = test::SmallLayout(c.header_length);
        layout.replaced_blocks.emplace();
        std::array<std::uint8_t, firmware::kBlockDataSize> data{};
        for (std::size_t i = 0; i < c.replaced; ++i) {
            // Data and page differ from one replaced block to the next or from the layout's own,
            // so a leftover block would show in the comparison.
            data.fill(static_cast<std::uint8_t>(0xC0 + i));
            layout.replaced_blocks->push_back(
                fwgen::MakeBlock(30, static_cast<std::uint8_t>(i), data));
        }
        auto written = fwgen::WriteImage(layout);
        // The records stand in the order info, replaced block record, kept block record, so the
        // kept one starts 20 bytes after the first.
        ASSERT_EQ(written.block_record, written.records + 2 * firmware::kRecordSize);
        auto image = test::NewImage();
        ParseError error;
        ASSERT_TRUE(ParseFirmwareImage(written.bytes, *image, &error)) << Describe(error);
        EXPECT_EQ(image->RecordCount(), 3);
        EXPECT_TRUE(std::equal(image->block_record.bytes.begin(), image->block_record.bytes.end(),
                               written.bytes.begin() + written.block_record));
        ASSERT_EQ(image->MainBlocks().size(), layout.main_blocks.size());
        for (std::size_t i = 0; i < layout.main_blocks.size(); ++i) {
            EXPECT_EQ(image->main_blocks[i].bytes, layout.main_blocks[i].bytes) << i;
        }

        // Sealed as if the first record were the one kept: refused.
        std::uint16_t first = AddSum16(firmware::kChecksumSeed,
                                       std::span(written.bytes).subspan(written.records, 20));
        first = AddSum16(first, layout.info_element);
        for (const auto& block : *layout.replaced_blocks) first = AddSum16(first, block.bytes);
        test::Put16(written.bytes, header::kImageChecksum, first);
        EXPECT_FALSE(ParseFirmwareImage(written.bytes, *image, &error));
        EXPECT_EQ(error.reason, Reason::kChecksum);
    }
}

TEST(ParseFirmwareImage, ElementSizesAreChecked) {
    struct Case {
        const char* name;
        std::size_t record;
        std::int16_t element_size;
        Reason reason;
    };
    const Case cases[] = {
        {"info record of 36", 0, 36, Reason::kBadInfoElementSize},
        {"info record of 9", 0, 9, Reason::kBadInfoElementSize},
        {"block record of 10", 1, 10, Reason::kBlockElementSize},
        {"block record of 37", 1, 37, Reason::kBlockElementSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto written = test::SmallImage(kFormat1HeaderLength);
        test::Put16(written.bytes, written.records + 10 * c.record + record::kElementSize,
                    static_cast<std::uint16_t>(c.element_size));
        auto image = test::NewImage();
        ParseError error;
        EXPECT_FALSE(ParseFirmwareImage(written.bytes, *image, &error));
        EXPECT_EQ(error.reason, c.reason);
        EXPECT_EQ(error.index, static_cast<int>(c.record));
    }
}

// Nothing an image says may make the reader step outside the image or the parsed form.
TEST(ParseFirmwareImage, ImagesBeyondLimitsOrBoundsFailCleanly) {
    using Bytes = std::vector<std::uint8_t>;
    using Edit = std::function<void(fwgen::WrittenImage&)>;
    // The block record is the second one, so its fields start one record after the first. Captured
    // by copy in the edits below, as the lambda has no state.
    auto block_field = [](fwgen::WrittenImage& w, std::size_t field) {
        return w.records + firmware::kRecordSize + field;
    };
    struct Case {
        const char* name;
        std::int16_t header_length;
        Edit edit;
        Reason reason;
    };
    // Each edit leaves one limit or bound broken. The offsets near 4 GiB are chosen to wrap: with
    // format 2's shift of 82, 0xFFFFFFF0 becomes 66 in 32 bits, a position inside the image, so
    // the sum must be taken in a wider type before it is compared. The extended offset counts from
    // the header's end: 162 + 0xFFFFFFF0 would wrap to 146. A count or length of 0xFFFF is read as
    // -1.
    const Case cases[] = {
        {"empty image", kFormat1HeaderLength, [](auto& w) { w.bytes.clear(); },
         Reason::kTruncatedHeader},
        {"one byte", kFormat1HeaderLength, [](auto& w) { w.bytes.resize(1); },
         Reason::kTruncatedHeader},
        {"image shorter than its header", kFormat2HeaderLength,
         [](auto& w) { w.bytes.resize(120); }, Reason::kTruncatedHeader},
        {"header longer than 162", kFormat2HeaderLength,
         [](auto& w) { test::Put16(w.bytes, 0, 163); }, Reason::kBadHeaderLength},
        {"negative header length", kFormat1HeaderLength,
         [](auto& w) { test::Put16(w.bytes, 0, 0xFFFF); }, Reason::kBadHeaderLength},
        {"second record cut short", kFormat1HeaderLength,
         [](auto& w) { w.bytes.resize(w.records + 15); }, Reason::kTruncatedRecord},
        {"negative main block count", kFormat1HeaderLength,
         [=](auto& w) { test::Put16(w.bytes, block_field(w, record::kElementCount), 0xFFFF); },
         Reason::kBadBlockCount},
        {"main blocks past the end", kFormat1HeaderLength,
         [=](auto& w) { test::Put16(w.bytes, block_field(w, record::kElementCount), 4); },
         Reason::kTruncatedMainBlocks},
        {"main block offset near 4 GiB", kFormat2HeaderLength,
         [=](auto& w) { test::Put32(w.bytes, block_field(w, record::kElementOffset), 0xFFFFFFF0); },
         Reason::kTruncatedMainBlocks},
        {"info element past the end", kFormat1HeaderLength,
         [](auto& w) {
             // Nine bytes remain from this offset to the end, one fewer than the info element's
             // ten.
             test::Put32(w.bytes, w.records + record::kElementOffset,
                         static_cast<std::uint32_t>(w.bytes.size() - 9));
         },
         Reason::kTruncatedInfoElement},
        {"info element offset at 4 GiB", kFormat2HeaderLength,
         [](auto& w) { test::Put32(w.bytes, w.records + record::kElementOffset, 0xFFFFFFFF); },
         Reason::kTruncatedInfoElement},
        {"more than 20 groups", kFormat2HeaderLength,
         [](auto& w) { test::Put16(w.bytes, header::kGroupCount, 21); }, Reason::kTooManyGroups},
        {"group of 33 blocks", kFormat2HeaderLength,
         [](auto& w) {
             // Block counts are 16 bits wide, so + 2 reaches group 1. Its limit is 32 blocks.
             test::Put16(w.bytes, header::kGroupBlockCounts + 2, 33);
             // Enough bytes are added for the larger group, so that the limit and not the end of
             // the image is what refuses it.
             w.bytes.resize(w.bytes.size() + 40 * kBlockSize);
         },
         Reason::kGroupTooLarge},
        {"last extended block cut short", kFormat2HeaderLength, [](auto& w) { w.bytes.pop_back(); },
         Reason::kTruncatedExtended},
        {"extended data offset near 4 GiB", kFormat2HeaderLength,
         [](auto& w) { test::Put32(w.bytes, header::kExtendedDataOffset, 0xFFFFFFF0); },
         Reason::kTruncatedExtended},
    };
    // One parsed form serves all cases, so each parse also starts from whatever the failed one
    // before it left behind.
    auto image = test::NewImage();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto written = test::SmallImage(c.header_length);
        c.edit(written);
        // An exact-size copy, so that a read past the end is a read past the allocation.
        const Bytes bytes = written.bytes;
        ParseError error;
        EXPECT_FALSE(ParseFirmwareImage(bytes, *image, &error));
        EXPECT_EQ(error.reason, c.reason) << Describe(error);
    }
}

TEST(ParseFirmwareImage, MainBlockLimitIs4096) {
    fwgen::ImageLayout layout;
    layout.header_length = kFormat1HeaderLength;
    std::array<std::uint8_t, firmware::kBlockDataSize> data{};
    for (std::size_t i = 0; i < firmware::kMaxMainBlocks; ++i) {
        data[0] = static_cast<std::uint8_t>(i);
        // 4096 blocks at 16 to a page use pages 0 to 255, which just fit the page byte.
        layout.main_blocks.push_back(fwgen::MakeBlock(static_cast<std::uint8_t>(i / 16),
                                                      static_cast<std::uint8_t>(i % 16), data));
    }
    auto written = fwgen::WriteImage(layout);
    auto image = test::NewImage();
    ASSERT_TRUE(ParseFirmwareImage(written.bytes, *image));
    EXPECT_EQ(image->MainBlocks().size(), 4096u);
    // The last block is compared as well, since a count alone would not show that the final slot
    // was filled.
    EXPECT_EQ(image->main_blocks[4095].bytes, layout.main_blocks[4095].bytes);

    // One more block's worth of bytes is there, but the parsed form has no room for it.
    written.bytes.resize(written.bytes.size() + kBlockSize);
    // The count now exceeds the limit by one while the bytes suffice, so the expected reason is
    // the count and not truncated blocks. The checksum is stale too, but the count is refused
    // first.
    test::Put16(written.bytes, written.records + firmware::kRecordSize + record::kElementCount,
                4097);
    ParseError error;
    EXPECT_FALSE(ParseFirmwareImage(written.bytes, *image, &error));
    EXPECT_EQ(error.reason, Reason::kBadBlockCount);
}

TEST(ParseFirmwareImage, GroupLimitsAreInclusive) {
    auto layout = test::SmallLayout(kFormat2HeaderLength);
    std::array<std::uint8_t, firmware::kBlockDataSize> data{};
    // Twenty groups, of which only the last gets blocks. The empty ones take no extended bytes, so
    // group 19 starts right at the extended data and both limits are met in one image.
    layout.groups.assign(firmware::kMaxExtendedGroups, {});
    for (std::size_t b = 0; b < firmware::kMaxGroupBlocks; ++b) {
        data[1] = static_cast<std::uint8_t>(b);
        layout.groups[19].push_back(fwgen::MakeBlock(130, static_cast<std::uint8_t>(b), data));
    }
    auto image = test::NewImage();
    ParseError error;
    ASSERT_TRUE(ParseFirmwareImage(fwgen::WriteImage(layout).bytes, *image, &error))
        << Describe(error);
    EXPECT_EQ(image->group_count, 20u);
    EXPECT_EQ(image->groups[19].block_count, 32u);
    EXPECT_TRUE(image->groups[19].valid);
}

// The parsed form is reused by every attempt; nothing of an earlier image may survive.
TEST(ParseFirmwareImage, LeavesNothingOfAnEarlierImage) {
    auto image = test::NewImage();
    // Fills three main blocks and three groups; the smaller image below must leave no trace of
    // them.
    ASSERT_TRUE(ParseFirmwareImage(test::SmallImage(kFormat2HeaderLength).bytes, *image));

    auto layout = test::SmallLayout(kFormat1HeaderLength);
    layout.main_blocks.resize(1);
    ASSERT_TRUE(ParseFirmwareImage(fwgen::WriteImage(layout).bytes, *image));
    EXPECT_EQ(image->MainBlocks().size(), 1u);
    // Slots beyond the new count must be blank again, not merely out of reach through
    // MainBlocks().
    EXPECT_EQ(image->main_blocks[1].bytes, firmware::Block{}.bytes);
    EXPECT_EQ(image->group_count, 0u);
    for (const auto& group : image->groups) {
        EXPECT_EQ(group.block_count, 0u);
        EXPECT_FALSE(group.valid);
        EXPECT_EQ(group.blocks[0].bytes, firmware::Block{}.bytes);
    }
    // The first image stored 3 here. A format 1 image has no groups, so a value left over would be
    // that of the earlier header.
    EXPECT_EQ(image->header[header::kGroupCount], 0);
}

}  // namespace
}  // namespace qtc
