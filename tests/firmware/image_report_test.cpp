/*
 * Checks what fwimage prints about a firmware image and the pass or fail result it returns.
 * PrintInfo describes the image and includes a parse verdict, while PrintVerify writes one line
 * with the image's name and applies a stricter test. Both take raw bytes and write to a stream, so
 * each test captures the text and searches or compares it. The bytes come from the committed image
 * on disk, from small images made by the writer, or from short broken vectors.
 */
#include "image_report.h"

#include <gtest/gtest.h>

#include <sstream>

#include "image_fixture.h"

namespace qtc {
namespace {

TEST(ImageReport, InfoOnTheBuiltInImageShowsItsShape) {
    const auto bytes = test::ReadFileBytes(QTC_COMMITTED_FIRMWARE_BIN);
    std::ostringstream out;
    EXPECT_TRUE(fwimage::PrintInfo(out, bytes, "firmware.bin"));
    const std::string text = out.str();
    // The figures fit together: 192 + 1560 x 36 = 56352, where the extended data starts, and 97
    // full pages of 16 blocks plus 8 on page 117 make 1560. Each line is searched for separately,
    // so their order is not checked.
    const char* lines[] = {
        "size: 59196 bytes\n",
        "format: 2\n",
        "header length: 162\n",
        "signature: QERI ZodurAdudorid\n",
        "records: 2\n",
        "record 0: info, kind 1, element size 10, element count 1, element offset 100 "
        "(position 182)\n",
        "record 1: block, kind 2, element size 36, element count 1560, element offset 110 "
        "(position 192)\n",
        "info element: 00 00 00 02 20 00 14 00 01 00\n",
        "main blocks: 1560\n",
        "main pages: 20 to 117 (98 pages)\n",
        "main blocks per page: 16, page 117: 8\n",
        "main data length: 32 in all blocks\n",
        "main block sums: all correct\n",
        "extended data offset: 56190 (position 56352)\n",
        "extended groups: 6\n",
        "group 0: 5 blocks, invalid,",
        "group 1: 16 blocks, valid,",
        "group 2: 16 blocks, valid,",
        "group 3: 5 blocks, valid,",
        "group 4: 32 blocks, valid,",
        "group 5: 5 blocks, invalid,",
        "parse: ok\n",
    };
    for (const char* line : lines) EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_NE(text.find(", matches\n"), std::string::npos) << "check word";
    // stored and computed checksum agree
    const auto at = text.find("image checksum: stored ");
    ASSERT_NE(at, std::string::npos);
    // The label is 23 characters long, and the computed value starts ten characters after the
    // six-character stored one, at 39. Rewording that report line moves these offsets.
    EXPECT_EQ(text.substr(at + 23, 6), text.substr(at + 39, 6)) << text.substr(at, 46);
}

TEST(ImageReport, SaysWhyAnImageFails) {
    auto written = test::SmallImage(firmware::kFormat1HeaderLength);
    // One bit of the first main block flips after the sums were written, and Reseal is not called.
    written.bytes[written.main_blocks + 5] ^= 0x40;
    std::ostringstream info, verify;
    EXPECT_FALSE(fwimage::PrintInfo(info, written.bytes, "bad.bin"));
    EXPECT_NE(info.str().find("parse: FAILED: image checksum does not match\n"), std::string::npos)
        << info.str();
    EXPECT_FALSE(fwimage::PrintVerify(verify, written.bytes, "bad.bin"));
    EXPECT_EQ(verify.str(), "bad.bin: FAILED: image checksum does not match\n");

    std::ostringstream good;
    EXPECT_TRUE(fwimage::PrintVerify(good, test::SmallImage(80).bytes, "good.bin"));
    EXPECT_EQ(good.str(), "good.bin: ok\n");
}

// An image without main blocks parses, but would update nothing: not fit to be built in.
TEST(ImageReport, VerifyRefusesAnImageWithoutMainBlocks) {
    auto layout = test::SmallLayout(firmware::kFormat2HeaderLength);
    layout.main_blocks.clear();
    const auto bytes = fwgen::WriteImage(layout).bytes;
    std::ostringstream info, verify;
    EXPECT_TRUE(fwimage::PrintInfo(info, bytes, "empty.bin"));
    EXPECT_FALSE(fwimage::PrintVerify(verify, bytes, "empty.bin"));
    EXPECT_EQ(verify.str(), "empty.bin: FAILED: no main blocks\n");
}

// Garbage must be described without reading past it.
TEST(ImageReport, InfoOnTruncatedOrGarbageImages) {
    std::vector<std::vector<std::uint8_t>> images = {{}, {0xA2}, {0xA2, 0x00, 0x01}};
    auto many_records = test::SmallImage(firmware::kFormat2HeaderLength).bytes;
    // Claims 32767 records in an image that holds only nine blocks.
    test::Put16(many_records, firmware::header::kRecordCount, 0x7FFF);
    images.push_back(many_records);
    for (const auto& bytes : images) {
        std::ostringstream out;
        EXPECT_FALSE(fwimage::PrintInfo(out, bytes, "x"));
        EXPECT_NE(out.str().find("parse: FAILED: "), std::string::npos) << out.str();
    }
}

}  // namespace
}  // namespace qtc
