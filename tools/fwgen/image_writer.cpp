#include "image_writer.h"

#include <algorithm>
#include <stdexcept>

namespace qtc::fwgen {
namespace {

using namespace firmware;

// Stores the low byte first, whatever the host's byte order: 0x1234 becomes 34 12. Like the other
// writers here it overwrites existing bytes and never grows the vector.
void Put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t value) {
    out[at] = static_cast<std::uint8_t>(value);
    out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}
void Put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void PutRecord(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t kind,
               std::uint16_t element_size, std::uint16_t element_count, std::uint32_t offset) {
    Put16(out, at + record::kKind, kind);
    Put16(out, at + record::kElementSize, element_size);
    Put16(out, at + record::kElementCount, element_count);
    Put32(out, at + record::kElementOffset, offset);
}
// Lays the blocks end to end from `at`; the caller has already made room for them.
void PutBlocks(std::vector<std::uint8_t>& out, std::size_t at, std::span<const Block> blocks) {
    for (const Block& block : blocks) {
        std::copy(block.bytes.begin(), block.bytes.end(), out.begin() + static_cast<long>(at));
        at += kBlockSize;
    }
}

}  // namespace

// Each result depends only on the state and on how many were drawn before, so one more draw
// anywhere changes all the data after it.
std::uint64_t SyntheticBytes::Next64() {
    // splitmix64
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Hands out one 64-bit word as eight bytes, lowest first, before drawing the next:
// 0x1122334455667788 gives 88, 77, 66 and so on to 11.
std::uint8_t SyntheticBytes::Next() {
    if (left_ == 0) {
        word_ = Next64();
        left_ = 8;
    }
    const auto b = static_cast<std::uint8_t>(word_);
    word_ >>= 8;
    --left_;
    return b;
}

// The data starts at byte 2, and the sum and length sit at bytes 34 and 35, so these offsets hold
// for 32 bytes of data. The sum covers the data only, not the page or number.
Block MakeBlock(std::uint8_t page, std::uint8_t number,
                std::span<const std::uint8_t, kBlockDataSize> data) {
    Block block;
    block.bytes[0] = page;
    block.bytes[1] = number;
    std::copy(data.begin(), data.end(), block.bytes.begin() + 2);
    block.bytes[34] = BlockSum(data);
    block.bytes[35] = static_cast<std::uint8_t>(kBlockDataSize);
    return block;
}

// Starts from 0 rather than kChecksumSeed and adds only each block's data, unlike the group sums
// in WriteImage, which take in whole blocks. No blocks give 0.
std::uint16_t CheckWordFor(std::span<const Block> main_blocks) {
    std::uint16_t sum = 0;
    for (const Block& block : main_blocks) sum = AddSum16(sum, block.Data());
    return sum;
}

namespace {

// Throws where the layout cannot be written; the extended blocks it has otherwise.
std::size_t CheckLayout(const ImageLayout& layout) {
    const bool format2 = layout.header_length == kFormat2HeaderLength;
    if (layout.header_length < kFormat1HeaderLength ||
        static_cast<std::size_t>(layout.header_length) > kMaxHeaderLength) {
        throw std::invalid_argument("header length must be 80 to 162");
    }
    if (layout.main_blocks.size() > kMaxMainBlocks ||
        (layout.replaced_blocks && layout.replaced_blocks->size() > kMaxMainBlocks)) {
        throw std::invalid_argument("too many blocks");
    }
    if (format2 && (layout.groups.empty() || layout.groups.size() > kMaxExtendedGroups)) {
        throw std::invalid_argument("format 2 needs 1 to 20 extended groups");
    }
    std::size_t extended_blocks = 0;
    if (format2) {
        for (const auto& group : layout.groups) {
            if (group.size() > kMaxGroupBlocks) throw std::invalid_argument("group too large");
            extended_blocks += group.size();
        }
    }
    return extended_blocks;
}

void PutGroups(std::vector<std::uint8_t>& out, const ImageLayout& layout, std::size_t at) {
    Put16(out, header::kGroupCount, static_cast<std::uint16_t>(layout.groups.size()));
    for (std::size_t g = 0; g < layout.groups.size(); ++g) {
        const auto& group = layout.groups[g];
        std::uint16_t sum = kChecksumSeed;
        for (const Block& block : group) sum = AddSum16(sum, block.bytes);
        if (std::find(layout.wrong_sum_groups.begin(), layout.wrong_sum_groups.end(), g) !=
            layout.wrong_sum_groups.end()) {
            sum = static_cast<std::uint16_t>(sum + 0x0101);
        }
        Put16(out, header::kGroupBlockCounts + 2 * g, static_cast<std::uint16_t>(group.size()));
        Put16(out, header::kGroupSums + 2 * g, sum);
        PutBlocks(out, at, group);
        at += kBlockSize * group.size();
    }
}

}  // namespace

WrittenImage WriteImage(const ImageLayout& layout) {
    const std::size_t extended_blocks = CheckLayout(layout);
    const bool format2 = layout.header_length == kFormat2HeaderLength;
    WrittenImage w;
    const auto header_length = static_cast<std::size_t>(layout.header_length);
    const std::size_t shift = format2 ? kFormat2RecordShift : 0;
    const std::size_t record_count = layout.replaced_blocks ? 3 : 2;
    const std::size_t replaced = layout.replaced_blocks ? layout.replaced_blocks->size() : 0;
    w.records = header_length;
    w.block_record = w.records + (record_count - 1) * kRecordSize;
    w.info_element = w.records + record_count * kRecordSize;
    w.replaced_blocks = w.info_element + kInfoElementSize;
    w.main_blocks = w.replaced_blocks + kBlockSize * replaced;
    w.extended = w.main_blocks + kBlockSize * layout.main_blocks.size();
    w.bytes.assign(w.extended + kBlockSize * extended_blocks, 0);
    auto& out = w.bytes;

    Put16(out, header::kHeaderLength, static_cast<std::uint16_t>(layout.header_length));
    if (format2) {
        Put32(out, header::kExtendedDataOffset,
              static_cast<std::uint32_t>(w.extended - header_length));
    }
    std::copy_n(layout.signature.begin(), std::min(layout.signature.size(), header::kSignatureSize),
                out.begin() + header::kSignature);
    Put16(out, header::kCheckWord, layout.check_word.value_or(CheckWordFor(layout.main_blocks)));
    Put16(out, header::kRecordCount, static_cast<std::uint16_t>(record_count));

    PutRecord(out, w.records, kInfoRecordKind, kInfoElementSize, 1,
              static_cast<std::uint32_t>(w.info_element - shift));
    if (layout.replaced_blocks) {
        PutRecord(out, w.records + kRecordSize, layout.block_record_kind, kBlockSize,
                  static_cast<std::uint16_t>(replaced),
                  static_cast<std::uint32_t>(w.replaced_blocks - shift));
        PutBlocks(out, w.replaced_blocks, *layout.replaced_blocks);
    }
    PutRecord(out, w.block_record, layout.block_record_kind, kBlockSize,
              static_cast<std::uint16_t>(layout.main_blocks.size()),
              static_cast<std::uint32_t>(w.main_blocks - shift));
    std::copy(layout.info_element.begin(), layout.info_element.end(),
              out.begin() + static_cast<long>(w.info_element));
    PutBlocks(out, w.main_blocks, layout.main_blocks);

    if (format2) PutGroups(out, layout, w.extended);

    // Over the info record, the kept block record, the info element and the main blocks:
    // a replaced block record and its blocks take no part.
    const std::span<const std::uint8_t> bytes(out);
    std::uint16_t checksum = AddSum16(kChecksumSeed, bytes.subspan(w.records, kRecordSize));
    checksum = AddSum16(checksum, bytes.subspan(w.block_record, kRecordSize));
    checksum = AddSum16(checksum, bytes.subspan(w.info_element, kInfoElementSize));
    checksum = AddSum16(checksum, bytes.subspan(w.main_blocks, w.extended - w.main_blocks));
    Put16(out, header::kImageChecksum, checksum);
    return w;
}

// The 1560 main blocks fill pages 20 to 117 with 16 each, except the last: block 1559 is number 7
// on page 117. Groups take one page each, from 120 to 125, however many blocks they hold.
ImageLayout BuiltInLayout(std::uint64_t seed) {
    constexpr std::size_t kMainBlocks = 1560;
    constexpr std::uint8_t kFirstPage = 20;
    constexpr std::size_t kBlocksPerPage = 16;
    constexpr std::size_t kGroupSizes[] = {5, 16, 16, 5, 32, 5};
    constexpr std::uint8_t kFirstGroupPage = 120;

    SyntheticBytes random(seed);
    std::array<std::uint8_t, kBlockDataSize> data{};
    ImageLayout layout;
    for (std::size_t i = 0; i < kMainBlocks; ++i) {
        random.Fill(data);
        layout.main_blocks.push_back(
            MakeBlock(static_cast<std::uint8_t>(kFirstPage + i / kBlocksPerPage),
                      static_cast<std::uint8_t>(i % kBlocksPerPage), data));
    }
    for (std::size_t g = 0; g < std::size(kGroupSizes); ++g) {
        auto& group = layout.groups.emplace_back();
        for (std::size_t b = 0; b < kGroupSizes[g]; ++b) {
            random.Fill(data);
            group.push_back(MakeBlock(static_cast<std::uint8_t>(kFirstGroupPage + g),
                                      static_cast<std::uint8_t>(b), data));
        }
    }
    // The first and last groups get stored sums that do not match their blocks.
    layout.wrong_sum_groups = {0, 5};
    return layout;
}

std::vector<std::uint8_t> GenerateBuiltInImage(std::uint64_t seed) {
    return WriteImage(BuiltInLayout(seed)).bytes;
}

std::vector<std::pair<std::string, std::vector<std::uint8_t>>> SampleImages() {
    // All samples draw from this one generator, so the order of the calls to blocks() fixes their
    // contents; a new sample belongs at the end if the others are to stay the same.
    SyntheticBytes random(7);
    std::array<std::uint8_t, kBlockDataSize> data{};
    auto blocks = [&](std::uint8_t page, std::size_t count) {
        std::vector<Block> out;
        for (std::size_t i = 0; i < count; ++i) {
            random.Fill(data);
            out.push_back(MakeBlock(page, static_cast<std::uint8_t>(i), data));
        }
        return out;
    };

    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> samples;
    ImageLayout format1;
    format1.header_length = kFormat1HeaderLength;
    format1.main_blocks = blocks(20, 4);
    samples.emplace_back("format1", WriteImage(format1).bytes);

    // Copies the blocks and draws none, so this image differs from the first in its header length
    // and what follows from it.
    ImageLayout long_header = format1;
    long_header.header_length = 100;
    samples.emplace_back("format1-header100", WriteImage(long_header).bytes);

    ImageLayout format2;
    format2.main_blocks = blocks(20, 3);
    // Braces evaluate from left to right, which keeps the draws in a fixed order. The last group
    // is empty on purpose of the layout: its count is 0 and its sum the seed.
    format2.groups = {blocks(120, 2), blocks(121, 1), {}};
    format2.wrong_sum_groups = {1};
    samples.emplace_back("format2", WriteImage(format2).bytes);

    ImageLayout two_block_records = format1;
    // Six replaced blocks on page 30 go in front of the same four main blocks, which gives the
    // image three records.
    two_block_records.replaced_blocks = blocks(30, 6);
    samples.emplace_back("format1-two-block-records", WriteImage(two_block_records).bytes);

    ImageLayout full_group = format2;
    full_group.groups = {blocks(120, kMaxGroupBlocks)};
    // Cleared because the copied list names group 1, and this layout has only group 0.
    full_group.wrong_sum_groups = {};
    samples.emplace_back("format2-full-group", WriteImage(full_group).bytes);
    return samples;
}

}  // namespace qtc::fwgen
