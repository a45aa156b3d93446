#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "firmware/firmware_image.h"

namespace qtc::fwgen {

using firmware::Block;

// What goes into an image. The writer lays it out without gaps: header, one info record,
// one block record, the info element, the main blocks, then (format 2) the extended data.
// With `replaced_blocks`, an earlier block record comes before the block record and its
// blocks before the main blocks: a reader keeps only the later one.
struct ImageLayout {
    std::int16_t header_length = firmware::kFormat2HeaderLength;  // 162: format 2; >= 80
    std::string signature = "QERI ZodurAdudorid";
    std::array<std::uint8_t, firmware::kInfoElementSize> info_element{0x00, 0x00, 0x00, 0x02, 0x20,
                                                                      0x00, 0x14, 0x00, 0x01, 0x00};
    std::uint16_t block_record_kind = 2;
    std::vector<Block> main_blocks;
    std::optional<std::vector<Block>> replaced_blocks;
    std::vector<std::vector<Block>> groups;     // format 2 only
    std::vector<std::size_t> wrong_sum_groups;  // groups whose stored sum does not match
    std::optional<std::uint16_t> check_word;    // default: CheckWordFor(main_blocks)
};

// The bytes and where the writer put each part.
struct WrittenImage {
    std::vector<std::uint8_t> bytes;
    std::size_t records = 0;
    std::size_t block_record = 0;  // the kept one, the last record
    std::size_t info_element = 0;
    std::size_t replaced_blocks = 0;  // the main blocks' position without them
    std::size_t main_blocks = 0;
    std::size_t extended = 0;  // the end of the image in format 1
};

WrittenImage WriteImage(const ImageLayout& layout);

// A block with data length 32 and a correct block sum.
Block MakeBlock(std::uint8_t page, std::uint8_t number,
                std::span<const std::uint8_t, firmware::kBlockDataSize> data);

// The emulated controller accepts an image when its check word is AddSum16 with seed 0 over
// the data bytes written since the erase, in order, counting byte-count of them: that is,
// the 32 data bytes of each main block in image order.
std::uint16_t CheckWordFor(std::span<const Block> main_blocks);

// Deterministic synthetic bytes: the same seed gives the same stream on every machine.
class SyntheticBytes {
  public:
    explicit SyntheticBytes(std::uint64_t seed) : state_(seed) {}
    std::uint8_t Next();
    void Fill(std::span<std::uint8_t> out) {
        for (auto& b : out) b = Next();
    }

  private:
    std::uint64_t Next64();
    std::uint64_t state_;
    std::uint64_t word_ = 0;
    int left_ = 0;
};

// The seed the committed resources/firmware.bin was made from.
inline constexpr std::uint64_t kBuiltInSeed = 3300;

// The built-in image: format 2, 1560 main blocks on pages 20 to 117 (16 a page, 8 in the
// last), six extended groups of 5, 16, 16, 5, 32 and 5 blocks of which 0 and 5 carry stored
// sums that do not match. 59196 bytes.
ImageLayout BuiltInLayout(std::uint64_t seed = kBuiltInSeed);
std::vector<std::uint8_t> GenerateBuiltInImage(std::uint64_t seed = kBuiltInSeed);

// Small valid images of both formats, named, for tests and the fuzz corpus.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> SampleImages();

}  // namespace qtc::fwgen
