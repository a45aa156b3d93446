/*
 * Turns the raw bytes of a firmware image into a FirmwareImage, checking each range against the
 * image size before copying it. ParseFirmwareImage clears the output, then reads the header, the
 * records with the main blocks they name, and for format 2 the extended groups, and compares the
 * checksum last. The order matters, because later readers take counts and offsets from the header
 * copy in `out`, and a block record relies on the info record read before it. A failed parse can
 * leave `out` partly filled, so its contents count only when the result is true.
 */
#include "firmware/firmware_image.h"

#include <algorithm>

namespace qtc::firmware {
namespace {

// Little-endian, built byte by byte, so neither alignment nor the host's byte order matters: bytes
// 34 12 give 0x1234. The caller makes sure that both bytes exist.
std::uint16_t U16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
// Bytes FF FF give -1, not 65535, which is why the readers test lengths and counts for negative
// values before using them as sizes.
std::int16_t I16(const std::uint8_t* p) {
    return static_cast<std::int16_t>(U16(p));
}
std::uint32_t U32(const std::uint8_t* p) {
    // Each byte is widened before its shift; a plain byte would be promoted to int, and a top byte
    // of 0x80 or more would not fit there after a shift by 24.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Whether [position, position + length) lies inside an image of `size` bytes. Positions
// come from 32-bit fields plus a shift, so 64-bit arithmetic cannot overflow here.
bool Fits(std::uint64_t position, std::uint64_t length, std::size_t size) {
    // The first test keeps size - position from wrapping. In an image of 100 bytes, position 90
    // takes length 10 but not 11, and an empty range at position 100 still fits.
    return position <= size && length <= size - position;
}

// Returns false in all cases, so a reader can report and leave in one statement. `error` may be
// null; an index of -1 means that no record or group is concerned.
bool Fail(ParseError* error, ParseError::Reason reason, int index = -1) {
    if (error) *error = {reason, index};
    return false;
}

// Does no check of its own: the caller has already passed the whole range through Fits.
void CopyBlock(std::span<const std::uint8_t> image, std::uint64_t position, Block& block) {
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(position), kBlockSize,
                block.bytes.begin());
}

}  // namespace

// Wraps at 65536: seed 0xFFFF and a byte of 2 give 1. Passing one result as the next seed sums
// several pieces as if they lay end to end, as ComputeImageChecksum does.
std::uint16_t AddSum16(std::uint16_t seed, std::span<const std::uint8_t> bytes) {
    std::uint16_t sum = seed;
    for (std::uint8_t b : bytes) sum = static_cast<std::uint16_t>(sum + b);
    return sum;
}

// Wraps at 256. The fixed length in the parameter type makes the caller choose exactly the data
// bytes of a block.
std::uint8_t BlockSum(std::span<const std::uint8_t, kBlockDataSize> data) {
    std::uint8_t sum = kBlockSumSeed;
    for (std::uint8_t b : data) sum = static_cast<std::uint8_t>(sum + b);
    return sum;
}

// The record keeps its raw bytes and decodes a field on each call, so the checksum can run over
// the same bytes the image held.
std::uint16_t Record::Kind() const {
    return U16(&bytes[record::kKind]);
}
std::int16_t Record::ElementSize() const {
    return I16(&bytes[record::kElementSize]);
}
std::int16_t Record::ElementCount() const {
    return I16(&bytes[record::kElementCount]);
}
std::uint32_t Record::ElementOffset() const {
    return U32(&bytes[record::kElementOffset]);
}

// Wipes whole arrays, not only the entries in use, so blocks of a larger earlier image do not
// linger beyond the new counts.
void FirmwareImage::Clear() {
    header.fill(0);
    info_record.bytes.fill(0);
    block_record.bytes.fill(0);
    info_element.fill(0);
    for (auto& block : main_blocks) block.bytes.fill(0);
    main_block_count = 0;
    for (auto& group : groups) {
        for (auto& block : group.blocks) block.bytes.fill(0);
        group.block_count = 0;
        group.sum = 0;
        group.valid = false;
    }
    group_count = 0;
}

// This and the getters below decode the header copy, so after Clear they give zero.
std::int16_t FirmwareImage::HeaderLength() const {
    return I16(&header[header::kHeaderLength]);
}
std::uint32_t FirmwareImage::ExtendedDataOffset() const {
    return U32(&header[header::kExtendedDataOffset]);
}
std::uint16_t FirmwareImage::StoredChecksum() const {
    return U16(&header[header::kImageChecksum]);
}
std::uint16_t FirmwareImage::CheckWord() const {
    return U16(&header[header::kCheckWord]);
}
std::int16_t FirmwareImage::RecordCount() const {
    return I16(&header[header::kRecordCount]);
}
// Sums are two bytes each, so group 3 is read 6 bytes into the table. A group outside the table
// gives 0, which can also be a stored sum and so is no sign of an error.
std::uint16_t FirmwareImage::StoredGroupSum(std::size_t group) const {
    if (group >= kMaxExtendedGroups) return 0;
    return U16(&header[header::kGroupSums + 2 * group]);
}

// Covers the two kept records, the info element and the main blocks in use, in one running sum.
// The header, which holds the stored value, and the extended groups, which have sums of their own,
// stay out of it.
std::uint16_t ComputeImageChecksum(const FirmwareImage& image) {
    std::uint16_t sum = kChecksumSeed;
    sum = AddSum16(sum, image.info_record.bytes);
    sum = AddSum16(sum, image.block_record.bytes);
    sum = AddSum16(sum, image.info_element);
    for (const Block& block : image.MainBlocks()) sum = AddSum16(sum, block.bytes);
    return sum;
}

namespace {

using Reason = ParseError::Reason;

// Where the parts of one image lie, as its header says.
struct Layout {
    std::size_t header_size = 0;
    bool format2 = false;
    // Added to the element offsets in the records; zero except in format 2.
    std::uint32_t shift = 0;
};

// Checks the header's length and copies the header into `out`.
bool ReadHeader(std::span<const std::uint8_t> image, FirmwareImage& out, Layout& layout,
                ParseError* error) {
    // The length field itself takes two bytes, so they must exist before it is read.
    if (image.size() < 2) return Fail(error, Reason::kTruncatedHeader);
    const std::int16_t header_length = I16(image.data());
    // Also bounds the copy below to the size of out.header. The sign is tested first, because the
    // cast would turn -1 into a huge size.
    if (header_length < 0 || static_cast<std::size_t>(header_length) > kMaxHeaderLength) {
        return Fail(error, Reason::kBadHeaderLength);
    }
    layout.header_size = static_cast<std::size_t>(header_length);
    if (image.size() < layout.header_size) return Fail(error, Reason::kTruncatedHeader);
    // The format is told by the header length alone, and only by an exact match.
    layout.format2 = header_length == kFormat2HeaderLength;
    layout.shift = layout.format2 ? kFormat2RecordShift : 0;

    // Fields past a short header read as zero from the copy, never from the records.
    std::copy_n(image.begin(), layout.header_size, out.header.begin());
    return true;
}

// A block record: the main blocks it names, and the info element of the info record read
// so far.
bool ReadBlockRecord(std::span<const std::uint8_t> image, const Record& rec, int i,
                     const Layout& layout, FirmwareImage& out, ParseError* error) {
    if (rec.ElementSize() != static_cast<std::int16_t>(kBlockSize)) {
        return Fail(error, Reason::kBlockElementSize, i);
    }
    const std::int16_t count = rec.ElementCount();
    // Keeps the loop below inside main_blocks, and makes the later cast to size_t exact.
    if (count < 0 || static_cast<std::size_t>(count) > kMaxMainBlocks) {
        return Fail(error, Reason::kBadBlockCount, i);
    }
    // Uses the info record read most recently, so the order of records in the table matters.
    const std::uint64_t info_position =
        static_cast<std::uint64_t>(out.info_record.ElementOffset()) + layout.shift;
    if (!Fits(info_position, kInfoElementSize, image.size())) {
        return Fail(error, Reason::kTruncatedInfoElement, i);
    }
    const std::uint64_t blocks_position =
        static_cast<std::uint64_t>(rec.ElementOffset()) + layout.shift;
    const auto block_count = static_cast<std::size_t>(count);
    // One check covers all the blocks: two blocks at position 1000 need 72 bytes, so an image of
    // at least 1072. The count is already limited, so the product cannot overflow.
    if (!Fits(blocks_position, kBlockSize * block_count, image.size())) {
        return Fail(error, Reason::kTruncatedMainBlocks, i);
    }
    // Nothing is stored until every check has passed. A further block record replaces this one,
    // its info element and the block count.
    out.block_record = rec;
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(info_position), kInfoElementSize,
                out.info_element.begin());
    for (std::size_t b = 0; b < block_count; ++b) {
        CopyBlock(image, blocks_position + kBlockSize * b, out.main_blocks[b]);
    }
    out.main_block_count = block_count;
    return true;
}

bool ReadRecords(std::span<const std::uint8_t> image, const Layout& layout, FirmwareImage& out,
                 ParseError* error) {
    const std::int16_t record_count = out.RecordCount();
    // Records lie back to back right after the header. A zero or negative count runs no pass and
    // leaves the main blocks empty.
    for (int i = 0; i < record_count; ++i) {
        const std::uint64_t position =
            layout.header_size + kRecordSize * static_cast<std::size_t>(i);
        if (!Fits(position, kRecordSize, image.size())) {
            return Fail(error, Reason::kTruncatedRecord, i);
        }
        Record rec;
        std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(position), kRecordSize,
                    rec.bytes.begin());
        // Any kind other than the info kind is taken as a block record, and must then pass that
        // record's size check.
        if (rec.Kind() != kInfoRecordKind) {
            if (!ReadBlockRecord(image, rec, i, layout, out, error)) return false;
        } else if (rec.ElementSize() != static_cast<std::int16_t>(kInfoElementSize)) {
            return Fail(error, Reason::kBadInfoElementSize, i);
        } else {
            // Only kept here; its element is fetched when a block record follows.
            out.info_record = rec;
        }
    }
    return true;
}

// Group `g`, whose blocks start `first` blocks into the extended data.
bool ReadGroup(std::span<const std::uint8_t> image, std::uint64_t extended_position, std::size_t g,
               std::uint64_t& first, FirmwareImage& out, ParseError* error) {
    ExtendedGroup& group = out.groups[g];
    const std::uint16_t blocks = U16(&out.header[header::kGroupBlockCounts + 2 * g]);
    if (blocks > kMaxGroupBlocks) return Fail(error, Reason::kGroupTooLarge, static_cast<int>(g));
    if (!Fits(extended_position + kBlockSize * first, kBlockSize * blocks, image.size())) {
        return Fail(error, Reason::kTruncatedExtended, static_cast<int>(g));
    }
    std::uint16_t sum = kChecksumSeed;
    // `first` runs on across groups, as they are stored without gaps: with counts 32, 5 and 7,
    // group 2 starts at block 37, which is byte 1332 of the extended data.
    for (std::size_t b = 0; b < blocks; ++b, ++first) {
        CopyBlock(image, extended_position + kBlockSize * first, group.blocks[b]);
        sum = AddSum16(sum, group.blocks[b].bytes);
    }
    group.block_count = blocks;
    group.sum = sum;
    // A wrong group sum does not fail the parse; it only leaves `valid` false, so whoever uses a
    // group must look at that flag.
    group.valid = sum == out.StoredGroupSum(g);
    // Raised group by group, so after a failure it counts only the groups read in full.
    out.group_count = g + 1;
    return true;
}

bool ReadExtendedGroups(std::span<const std::uint8_t> image, const Layout& layout,
                        FirmwareImage& out, ParseError* error) {
    const std::uint16_t group_count = U16(&out.header[header::kGroupCount]);
    if (group_count == 0) return Fail(error, Reason::kNoExtendedGroups);
    if (group_count > kMaxExtendedGroups) return Fail(error, Reason::kTooManyGroups);
    // This offset counts from the end of the header, whereas the element offsets in the records
    // take the layout's shift.
    const std::uint64_t extended_position =
        layout.header_size + static_cast<std::uint64_t>(out.ExtendedDataOffset());
    std::uint64_t first = 0;
    for (std::size_t g = 0; g < group_count; ++g) {
        if (!ReadGroup(image, extended_position, g, first, out, error)) return false;
    }
    return true;
}

}  // namespace

bool ParseFirmwareImage(std::span<const std::uint8_t> image, FirmwareImage& out,
                        ParseError* error) {
    // Everything, not only the groups: the result must not depend on an earlier parse.
    out.Clear();
    if (error) *error = {};

    Layout layout;
    if (!ReadHeader(image, out, layout, error)) return false;
    if (!ReadRecords(image, layout, out, error)) return false;
    // For other formats group_count stays 0 from Clear.
    if (layout.format2 && !ReadExtendedGroups(image, layout, out, error)) return false;

    // Needs the records and main blocks in place, so it comes last; a mismatch returns false with
    // everything already copied.
    if (ComputeImageChecksum(out) != out.StoredChecksum()) return Fail(error, Reason::kChecksum);
    return true;
}

// The limits in these texts are written out, so a change to the constants behind the checks needs
// a change here too.
std::string Describe(const ParseError& error) {
    using Reason = ParseError::Reason;
    const std::string at = error.index >= 0 ? std::to_string(error.index) : std::string("?");
    switch (error.reason) {
        case Reason::kNone:
            return "ok";
        case Reason::kNoResource:
            return "built-in image resource not found";
        case Reason::kTruncatedHeader:
            return "image shorter than its header";
        case Reason::kBadHeaderLength:
            return "header length negative or longer than 162";
        case Reason::kTruncatedRecord:
            return "record " + at + " lies beyond the end of the image";
        case Reason::kBadInfoElementSize:
            return "record " + at + ": info record element size is not 10";
        case Reason::kBlockElementSize:
            return "record " + at + ": block record element size is not 36";
        case Reason::kBadBlockCount:
            return "record " + at + ": main block count negative or above 4096";
        case Reason::kTruncatedInfoElement:
            return "record " + at + ": info element lies beyond the end of the image";
        case Reason::kTruncatedMainBlocks:
            return "record " + at + ": main blocks lie beyond the end of the image";
        case Reason::kNoExtendedGroups:
            return "format 2 image with no extended groups";
        case Reason::kTooManyGroups:
            return "more than 20 extended groups";
        case Reason::kGroupTooLarge:
            return "extended group " + at + " has more than 32 blocks";
        case Reason::kTruncatedExtended:
            return "extended group " + at + " lies beyond the end of the image";
        case Reason::kChecksum:
            return "image checksum does not match";
    }
    // Reached only by a value outside the enumerators above. Without a default case, compilers
    // that warn about unhandled enumerators can point out a new reason.
    return "unknown failure";
}

}  // namespace qtc::firmware
