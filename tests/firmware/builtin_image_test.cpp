#include "firmware/builtin_image.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "firmware/firmware_image.h"
#include "image_fixture.h"
#include "platform/compiled_resources.h"
#include "platform/services.h"
#include "program_resources.h"

namespace qtc {
namespace {

using firmware::kBlockSize;

// Little-endian: the bytes A2 00 give 162. The index is not checked, so at + 1 must lie inside the
// vector.
std::uint16_t U16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
// The low word comes first. The high word is widened before the shift, because a 16-bit value is
// promoted to a signed int and could overflow when moved up 16 bits.
std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return U16(b, at) | (static_cast<std::uint32_t>(U16(b, at + 2)) << 16);
}

class BuiltInImage : public ::testing::Test {
  protected:
    const std::vector<std::uint8_t> bytes = test::ReadFileBytes(QTC_COMMITTED_FIRMWARE_BIN);
};

// Read straight from the bytes, so that a reader fault cannot hide a shape fault.
TEST_F(BuiltInImage, HasTheStatedShape) {
    // An ASSERT, because the reads below use fixed offsets and must not run on a shorter file.
    ASSERT_EQ(bytes.size(), 59196u);
    EXPECT_EQ(U16(bytes, 0), 162);
    // The string ends at the first zero byte, so the text must be terminated in the image as well.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[6])), "QERI ZodurAdudorid");
    EXPECT_EQ(U16(bytes, 76), 0);  // reserved
    EXPECT_EQ(U16(bytes, 78), 2);  // records
    // info record: kind 1, element size 10, count 1, offset 100 (the element lies at 182)
    EXPECT_EQ(U16(bytes, 162), 1);
    EXPECT_EQ(U16(bytes, 164), 10);
    EXPECT_EQ(U16(bytes, 166), 1);
    // Stored element offsets are 82 less than the place in the file: 100 + 82 = 182 here, and 110
    // + 82 = 192 for the blocks.
    EXPECT_EQ(U32(bytes, 168), 100u);
    const std::vector<std::uint8_t> info(bytes.begin() + 182, bytes.begin() + 192);
    EXPECT_EQ(info, (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x02, 0x20, 0x00, 0x14, 0x00, 0x01,
                                               0x00}));
    // block record: kind 2, element size 36, 1560 blocks at offset 110 (from 192)
    EXPECT_EQ(U16(bytes, 172), 2);
    EXPECT_EQ(U16(bytes, 174), 36);
    EXPECT_EQ(U16(bytes, 176), 1560);
    EXPECT_EQ(U32(bytes, 178), 110u);
    EXPECT_EQ(U32(bytes, 2), 56190u);  // extended data from 162 + 56190 = 56352
    EXPECT_EQ(192 + 1560 * kBlockSize, 56352u);

    EXPECT_EQ(U16(bytes, 80), 6);
    const std::size_t group_sizes[] = {5, 16, 16, 5, 32, 5};
    std::size_t extended_blocks = 0;
    for (std::size_t g = 0; g < 6; ++g) {
        EXPECT_EQ(U16(bytes, 82 + 2 * g), group_sizes[g]) << g;
        extended_blocks += group_sizes[g];
    }
    // The groups hold 79 blocks, or 2844 bytes, and 56352 + 2844 = 59196: no byte is left over
    // after the last group.
    EXPECT_EQ(56352 + extended_blocks * kBlockSize, bytes.size());

    std::map<int, int> per_page;
    std::uint16_t data_sum = 0;
    for (std::size_t i = 0; i < 1560; ++i) {
        const std::size_t at = 192 + i * kBlockSize;
        ++per_page[bytes[at]];
        EXPECT_EQ(bytes[at + 1], i % 16) << i;
        // The block sum starts at 0x55, wraps at 256 and covers the 32 data bytes alone, not the
        // page and number in bytes 0 and 1.
        std::uint8_t sum = 0x55;
        for (std::size_t d = 0; d < 32; ++d) {
            sum = static_cast<std::uint8_t>(sum + bytes[at + 2 + d]);
            data_sum = static_cast<std::uint16_t>(data_sum + bytes[at + 2 + d]);
        }
        EXPECT_EQ(bytes[at + 34], sum) << i;
        EXPECT_EQ(bytes[at + 35], 32) << i;
    }
    // 97 full pages of 16 blocks and a last one of 8 make 1552 + 8 = 1560 blocks.
    ASSERT_EQ(per_page.size(), 98u);
    EXPECT_EQ(per_page.begin()->first, 20);
    EXPECT_EQ(per_page.rbegin()->first, 117);
    for (const auto& [page, n] : per_page) EXPECT_EQ(n, page == 117 ? 8 : 16) << page;
    // The emulated controller's rule: sum, seed 0, of the data bytes of the main blocks in order.
    EXPECT_EQ(U16(bytes, 74), data_sum);
}

TEST_F(BuiltInImage, ParsesWithGroups1To4Valid) {
    auto image = test::NewImage();
    firmware::ParseError error;
    ASSERT_TRUE(firmware::ParseFirmwareImage(bytes, *image, &error)) << Describe(error);
    EXPECT_EQ(image->Format(), 2);
    EXPECT_EQ(image->MainBlocks().size(), 1560u);
    EXPECT_EQ(image->main_blocks[0].Page(), 20);
    EXPECT_EQ(image->main_blocks[1559].Page(), 117);
    EXPECT_EQ(image->main_blocks[1559].Number(), 7);
    ASSERT_EQ(image->Groups().size(), 6u);
    // Groups 0 and 5 are invalid in the committed image, yet the parse as a whole succeeds.
    const bool valid[] = {false, true, true, true, true, false};
    for (std::size_t g = 0; g < 6; ++g) EXPECT_EQ(image->groups[g].valid, valid[g]) << g;
    EXPECT_EQ(image->groups[4].block_count, 32u);
}

TEST_F(BuiltInImage, GeneratorReproducesItByteForByte) {
    EXPECT_TRUE(fwgen::GenerateBuiltInImage(fwgen::kBuiltInSeed) == bytes);
    // A neighbouring seed must give other bytes, or a generator that ignored its seed would pass
    // too.
    EXPECT_FALSE(fwgen::GenerateBuiltInImage(fwgen::kBuiltInSeed + 1) == bytes);
}

TEST_F(BuiltInImage, IsCompiledInAsFwbin133) {
    const auto found = resources::ProgramResources().Find("FWBIN", 133);
    ASSERT_TRUE(found.has_value());
    const auto embedded = test::ReadFileBytes(QTC_EMBEDDED_FIRMWARE_BIN);
    // The four-iterator form also compares the lengths, so a resource cut short does not pass as a
    // prefix.
    EXPECT_TRUE(std::equal(found->begin(), found->end(), embedded.begin(), embedded.end()));
    EXPECT_FALSE(resources::ProgramResources().Find("FWBIN", 134).has_value());
}

TEST_F(BuiltInImage, ParseThroughTheResourcesSeam) {
    auto image = test::NewImage();
    firmware::ParseError error;
    {
        platform::Services services;
        services.resources = &resources::ProgramResources();
        // The services object is declared before the scope and so outlives it; leaving the block
        // brings the default services back.
        platform::ScopedServices scope(services);
        EXPECT_TRUE(firmware::ParseBuiltInFirmwareImage(*image, &error)) << Describe(error);
        EXPECT_EQ(image->MainBlocks().size(), 1560u);
    }
    // The default services carry no resources: no image, and nothing left of the last one.
    EXPECT_FALSE(firmware::ParseBuiltInFirmwareImage(*image, &error));
    EXPECT_EQ(error.reason, firmware::ParseError::Reason::kNoResource);
    EXPECT_EQ(image->MainBlocks().size(), 0u);
}

TEST(CompiledResources, FindsByTypeAndId) {
    static const std::uint8_t a[] = {1, 2, 3};
    static const std::uint8_t b[] = {4};
    const platform::CompiledResource table[] = {
        {"FWBIN", 133, a},
        {"FWBIN", 134, b},
        {"DIALOG", 133, b},
    };
    const platform::CompiledResources resources(table);
    struct Case {
        const char* type;
        int id;
        const std::uint8_t* expected;
    };
    const Case cases[] = {
        {"FWBIN", 133, a},       {"FWBIN", 134, b},      {"DIALOG", 133, b},
        {"FWBIN", 135, nullptr}, {"ICON", 133, nullptr}, {"FWBI", 133, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.id));
        const auto found = resources.Find(c.type, c.id);
        ASSERT_EQ(found.has_value(), c.expected != nullptr);
        if (found) {
            EXPECT_EQ(found->data(), c.expected);
        }
    }
    EXPECT_FALSE(platform::CompiledResources({}).Find("FWBIN", 133).has_value());
}

#if !defined(_WIN32)
// The hash that every record carries is of the bytes the program holds, not merely of a
// file the build was pointed at: hashed here by coreutils from the resource itself.
TEST(BuiltInImageHash, IsTheSha256OfTheEmbeddedBytes) {
    const auto bytes =
        resources::ProgramResources().Find(firmware::kResourceType, firmware::kResourceId);
    ASSERT_TRUE(bytes);
    const std::string file = testing::TempDir() + "embedded-" + std::to_string(::getpid()) + ".bin";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes->data()),
                  static_cast<std::streamsize>(bytes->size()));
    }
    std::string printed;
    if (FILE* pipe = ::popen(("sha256sum '" + file + "'").c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) printed += buffer;
        ::pclose(pipe);
    }
    std::remove(file.c_str());
    ASSERT_GE(printed.size(), 64u) << printed;
    EXPECT_EQ(resources::BuiltInImageSha256(), printed.substr(0, 64));
}
#endif

}  // namespace
}  // namespace qtc
