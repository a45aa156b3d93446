#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qtc::firmware {

// The built-in image is this program resource.
inline constexpr std::string_view kResourceType = "FWBIN";
inline constexpr int kResourceId = 133;

inline constexpr std::int16_t kFormat1HeaderLength = 80;
inline constexpr std::int16_t kFormat2HeaderLength = 162;
// Element offsets count as if the header were always 80 bytes long.
inline constexpr std::uint32_t kFormat2RecordShift = kFormat2HeaderLength - kFormat1HeaderLength;

inline constexpr std::size_t kRecordSize = 10;
inline constexpr std::size_t kInfoElementSize = 10;
inline constexpr std::size_t kBlockSize = 36;
inline constexpr std::size_t kBlockDataSize = 32;

// Limits of the in-memory form.
inline constexpr std::size_t kMaxHeaderLength = 162;
inline constexpr std::size_t kMaxMainBlocks = 4096;
inline constexpr std::size_t kMaxExtendedGroups = 20;
inline constexpr std::size_t kMaxGroupBlocks = 32;

inline constexpr std::uint16_t kInfoRecordKind = 1;
inline constexpr std::uint16_t kChecksumSeed = 0xAA55;
inline constexpr std::uint8_t kBlockSumSeed = 0x55;

// Header field positions (little-endian).
namespace header {
inline constexpr std::size_t kHeaderLength = 0;        // int16
inline constexpr std::size_t kExtendedDataOffset = 2;  // uint32, from the end of the header
inline constexpr std::size_t kSignature = 6;
inline constexpr std::size_t kSignatureSize = 66;
inline constexpr std::size_t kImageChecksum = 72;     // uint16
inline constexpr std::size_t kCheckWord = 74;         // uint16
inline constexpr std::size_t kReserved = 76;          // uint16
inline constexpr std::size_t kRecordCount = 78;       // int16
inline constexpr std::size_t kGroupCount = 80;        // uint16, format 2
inline constexpr std::size_t kGroupBlockCounts = 82;  // 20 x uint16, format 2
inline constexpr std::size_t kGroupSums = 122;        // 20 x uint16, format 2
}  // namespace header

// Record field positions.
namespace record {
inline constexpr std::size_t kKind = 0;           // uint16
inline constexpr std::size_t kElementSize = 2;    // int16
inline constexpr std::size_t kElementCount = 4;   // int16
inline constexpr std::size_t kElementOffset = 6;  // uint32
}  // namespace record

// Seed plus every byte, each unsigned, truncated to 16 bits.
std::uint16_t AddSum16(std::uint16_t seed, std::span<const std::uint8_t> bytes);

// (0x55 + the 32 data bytes) mod 256.
std::uint8_t BlockSum(std::span<const std::uint8_t, kBlockDataSize> data);

// One 36-byte block as stored: page, block number, 32 data bytes, block sum, data length.
struct Block {
    std::array<std::uint8_t, kBlockSize> bytes{};

    std::uint8_t Page() const { return bytes[0]; }
    std::uint8_t Number() const { return bytes[1]; }
    std::span<const std::uint8_t, kBlockDataSize> Data() const {
        return std::span<const std::uint8_t, kBlockSize>(bytes).subspan<2, kBlockDataSize>();
    }
    std::uint8_t StoredSum() const { return bytes[34]; }
    std::uint8_t DataLength() const { return bytes[35]; }
    std::uint8_t ComputedSum() const { return BlockSum(Data()); }
};
static_assert(sizeof(Block) == kBlockSize);

// One 10-byte record as stored.
struct Record {
    std::array<std::uint8_t, kRecordSize> bytes{};

    std::uint16_t Kind() const;
    std::int16_t ElementSize() const;
    std::int16_t ElementCount() const;
    std::uint32_t ElementOffset() const;
};

struct ExtendedGroup {
    std::array<Block, kMaxGroupBlocks> blocks{};
    std::size_t block_count = 0;
    std::uint16_t sum = 0;  // computed
    bool valid = false;     // computed sum equals the stored one

    std::span<const Block> Blocks() const { return std::span(blocks).first(block_count); }
};

// The parsed image. About 170 KB: keep it off the stack.
struct FirmwareImage {
    std::array<std::uint8_t, kMaxHeaderLength> header{};  // as stored; zero past its length
    Record info_record;                                   // last info record read
    Record block_record;                                  // last block record read
    std::array<std::uint8_t, kInfoElementSize> info_element{};
    std::array<Block, kMaxMainBlocks> main_blocks{};
    std::size_t main_block_count = 0;
    std::array<ExtendedGroup, kMaxExtendedGroups> groups{};
    std::size_t group_count = 0;  // 0 in format 1

    // Zeroes everything in place.
    void Clear();

    std::int16_t HeaderLength() const;
    int Format() const { return HeaderLength() == kFormat2HeaderLength ? 2 : 1; }
    std::uint32_t ExtendedDataOffset() const;
    std::uint16_t StoredChecksum() const;
    std::uint16_t CheckWord() const;
    std::int16_t RecordCount() const;
    std::uint16_t StoredGroupSum(std::size_t group) const;

    std::span<const Block> MainBlocks() const {
        return std::span(main_blocks).first(main_block_count);
    }
    std::span<const ExtendedGroup> Groups() const { return std::span(groups).first(group_count); }
};

// Why a parse failed. `index` names the record or group concerned, where there is one.
struct ParseError {
    enum class Reason {
        kNone,
        kNoResource,            // the built-in resource is not there
        kTruncatedHeader,       // the image is shorter than its header length field says
        kBadHeaderLength,       // negative or longer than the in-memory header
        kTruncatedRecord,       // a record lies beyond the end of the image
        kBadInfoElementSize,    // an info record whose element size is not 10
        kBlockElementSize,      // a block record whose element size is not 36
        kBadBlockCount,         // negative or more main blocks than the in-memory form holds
        kTruncatedInfoElement,  // the info element lies beyond the end of the image
        kTruncatedMainBlocks,   // the main blocks lie beyond the end of the image
        kNoExtendedGroups,      // format 2 with an extended group count of 0
        kTooManyGroups,         // more than 20 extended groups
        kGroupTooLarge,         // a group of more than 32 blocks
        kTruncatedExtended,     // an extended block lies beyond the end of the image
        kChecksum,              // the image checksum does not match
    };
    Reason reason = Reason::kNone;
    int index = -1;
};

// Human-readable, one line, no trailing newline.
std::string Describe(const ParseError& error);

// Fills `out` from the image's bytes; true when the image is usable. Every position is
// checked against the image and the in-memory limits before anything is copied. On
// failure `out` is left partly filled and `error` (if given) says why.
bool ParseFirmwareImage(std::span<const std::uint8_t> image, FirmwareImage& out,
                        ParseError* error = nullptr);

// The image checksum of what `image` holds: over the kept info record, block record,
// info element and main blocks.
std::uint16_t ComputeImageChecksum(const FirmwareImage& image);

}  // namespace qtc::firmware
