#include "image_report.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "firmware/firmware_image.h"

namespace qtc::fwimage {
namespace {

using namespace firmware;

// Garbage record counts reach 32767; nobody reads that many lines.
constexpr int kMaxRecordLines = 32;
// This many pages that differ from the usual block count are named; one more prints "..." and ends
// the list.
constexpr std::size_t kMaxPageExceptions = 8;

// The prefix, four digits and the terminator take 7 of the 8 bytes. 74 becomes "0x004A".
std::string Hex16(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

std::string HexBytes(std::span<const std::uint8_t> bytes) {
    std::string text;
    char byte[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(byte, sizeof byte, "%02X", b);
        if (!text.empty()) text += ' ';
        text += byte;
    }
    return text;
}

// Low byte first: 34 12 reads as 0x1234. There is no bounds check, so the caller must make sure
// that at + 1 lies inside the image.
std::uint16_t ReadU16(std::span<const std::uint8_t> image, std::size_t at) {
    return static_cast<std::uint16_t>(image[at] | (image[at + 1] << 8));
}

// The count comes from the header and may be garbage. Zero or a negative count prints the count
// line and no records.
void PrintRecords(std::ostream& out, std::span<const std::uint8_t> image,
                  const FirmwareImage& parsed) {
    const std::int16_t count = parsed.RecordCount();
    out << "records: " << count << "\n";
    const auto header_length = static_cast<std::size_t>(parsed.HeaderLength());
    // In format 2 an element's position in the file is its stored offset plus this shift; in
    // format 1 the two are the same.
    const std::uint32_t shift = parsed.Format() == 2 ? kFormat2RecordShift : 0;
    for (int i = 0; i < count; ++i) {
        // With 40 records, 0 to 31 are listed and the line then reads "record 32 to 39: not
        // shown".
        if (i == kMaxRecordLines) {
            out << "record " << i << " to " << count - 1 << ": not shown\n";
            break;
        }
        const std::size_t at = header_length + kRecordSize * static_cast<std::size_t>(i);
        // A record must fit whole before it is copied. Later records start further on, so the loop
        // can end at the first that does not fit.
        if (at + kRecordSize > image.size()) {
            out << "record " << i << ": beyond the end of the image\n";
            break;
        }
        // The record is copied out of the raw bytes so that its accessors can decode the fields.
        Record rec;
        std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(at), kRecordSize,
                    rec.bytes.begin());
        out << "record " << i << ": " << (rec.Kind() == kInfoRecordKind ? "info" : "block")
            << ", kind " << rec.Kind() << ", element size " << rec.ElementSize()
            << ", element count " << rec.ElementCount() << ", element offset "
            << rec.ElementOffset() << " (position "
            << static_cast<std::uint64_t>(rec.ElementOffset()) + shift << ")\n";
    }
}

void PrintMainBlocks(std::ostream& out, const FirmwareImage& parsed) {
    const auto blocks = parsed.MainBlocks();
    out << "main blocks: " << blocks.size() << "\n";
    // The page range below dereferences the first and last map entries, which do not exist without
    // blocks.
    if (blocks.empty()) return;

    std::map<int, std::size_t> per_page;
    std::size_t odd_length = 0, wrong_sum = 0, first_odd = 0, first_wrong = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const Block& block = blocks[i];
        ++per_page[block.Page()];
        // The post-increment both counts the block and is zero just once, so the index kept is
        // that of the first odd block. The next line does the same for sums.
        if (block.DataLength() != kBlockDataSize && odd_length++ == 0) first_odd = i;
        if (block.ComputedSum() != block.StoredSum() && wrong_sum++ == 0) first_wrong = i;
    }
    // Not empty: every block counted in it, and there are blocks.
    // cppcheck-suppress containerOutOfBounds
    out << "main pages: " << per_page.begin()->first << " to " << per_page.rbegin()->first << " ("
        << per_page.size() << " pages)\n";

    std::map<std::size_t, std::size_t> sizes;  // blocks a page -> pages
    for (const auto& [page, n] : per_page) ++sizes[n];
    std::size_t usual = 0, usual_pages = 0;
    // Finds the block count shared by the largest number of pages. Keys ascend and the comparison
    // is strict, so a tie goes to the smaller count. The built-in image has 97 pages of 16 blocks
    // and one of 8, which prints "16, page 117: 8".
    for (const auto& [n, pages] : sizes) {
        if (pages > usual_pages) {
            usual = n;
            usual_pages = pages;
        }
    }
    out << "main blocks per page: " << usual;
    std::size_t exceptions = 0;
    for (const auto& [page, n] : per_page) {
        if (n == usual) continue;
        if (exceptions++ == kMaxPageExceptions) {
            out << ", ...";
            break;
        }
        out << ", page " << page << ": " << n;
    }
    out << "\n";

    if (odd_length == 0) {
        out << "main data length: 32 in all blocks\n";
    } else {
        out << "main data length: not 32 in " << odd_length << " blocks (first: block " << first_odd
            << ", data length " << int{blocks[first_odd].DataLength()} << ")\n";
    }
    if (wrong_sum == 0) {
        out << "main block sums: all correct\n";
    } else {
        // The int{} conversions below make the stream print numbers; a byte type would come out as
        // a character.
        const Block& b = blocks[first_wrong];
        out << "main block sums: " << wrong_sum << " wrong (first: block " << first_wrong
            << ", page " << int{b.Page()} << ", block " << int{b.Number()} << ")\n";
    }
}

void PrintGroups(std::ostream& out, const FirmwareImage& parsed) {
    if (parsed.Format() != 2) return;
    out << "extended data offset: " << parsed.ExtendedDataOffset() << " (position "
        << static_cast<std::uint64_t>(parsed.ExtendedDataOffset()) + kFormat2HeaderLength << ")\n";
    // This is the count as the header states it, whereas the loop runs over the groups held in the
    // parsed image.
    out << "extended groups: " << ReadU16(parsed.header, header::kGroupCount) << "\n";
    for (std::size_t g = 0; g < parsed.group_count; ++g) {
        const ExtendedGroup& group = parsed.groups[g];
        std::size_t wrong = 0;
        // Each comparison adds 0 or 1, giving the number of blocks whose stored sum is wrong.
        for (const Block& block : group.Blocks()) wrong += block.ComputedSum() != block.StoredSum();
        out << "group " << g << ": " << group.block_count << " blocks, "
            << (group.valid ? "valid" : "invalid") << ", sum stored "
            << Hex16(parsed.StoredGroupSum(g)) << " computed " << Hex16(group.sum);
        if (wrong) out << ", " << wrong << " wrong block sums";
        out << "\n";
    }
}

}  // namespace

bool PrintInfo(std::ostream& out, std::span<const std::uint8_t> image, std::string_view source) {
    auto parsed = std::make_unique<FirmwareImage>();
    ParseError error;
    const bool ok = ParseFirmwareImage(image, *parsed, &error);

    out << "source: " << source << "\n";
    out << "size: " << image.size() << " bytes\n";
    // Read from the raw bytes, so these lines appear even when the header is refused. Every length
    // other than the format 2 one is shown as format 1.
    if (image.size() >= 2) {
        const std::int16_t header_length = static_cast<std::int16_t>(ReadU16(image, 0));
        out << "format: " << (header_length == kFormat2HeaderLength ? 2 : 1) << "\n";
        out << "header length: " << header_length << "\n";
    }
    // After other failures, such as a wrong checksum, the header fields are still worth printing.
    const bool header_read = error.reason != ParseError::Reason::kTruncatedHeader &&
                             error.reason != ParseError::Reason::kBadHeaderLength;
    if (header_read) {
        const auto signature =
            std::span(parsed->header).subspan(header::kSignature, header::kSignatureSize);
        std::string text;
        // The text ends at the first zero byte, and unprintable bytes become '?': 51 45 07 00
        // gives "QE?".
        for (std::uint8_t c : signature) {
            if (c == 0) break;
            text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
        }
        out << "signature: " << text << "\n";
        PrintRecords(out, image, *parsed);
        out << "info element: " << HexBytes(parsed->info_element) << "\n";
        PrintMainBlocks(out, *parsed);
        PrintGroups(out, *parsed);

        // The checksum is computed only when parsing succeeded or failed on the checksum itself;
        // after another failure it shows "n/a".
        const bool computed = ok || error.reason == ParseError::Reason::kChecksum;
        out << "image checksum: stored " << Hex16(parsed->StoredChecksum()) << " computed "
            << (computed ? Hex16(ComputeImageChecksum(*parsed)) : std::string("n/a")) << "\n";
        // Each block's sum seeds the next, so the result equals one 16-bit sum over all main data
        // in image order. A difference changes only the text, not the return value.
        std::uint16_t data_sum = 0;
        for (const Block& block : parsed->MainBlocks()) data_sum = AddSum16(data_sum, block.Data());
        out << "check word: " << Hex16(parsed->CheckWord()) << ", main data sum " << Hex16(data_sum)
            << ", " << (data_sum == parsed->CheckWord() ? "matches" : "differs") << "\n";
    }
    out << "parse: " << (ok ? "ok" : "FAILED: " + Describe(error)) << "\n";
    return ok;
}

bool PrintVerify(std::ostream& out, std::span<const std::uint8_t> image, std::string_view source) {
    auto parsed = std::make_unique<FirmwareImage>();
    ParseError error;
    if (!ParseFirmwareImage(image, *parsed, &error)) {
        out << source << ": FAILED: " << Describe(error) << "\n";
        return false;
    }
    if (parsed->MainBlocks().empty()) {
        out << source << ": FAILED: no main blocks\n";
        return false;
    }
    out << source << ": ok\n";
    return true;
}

}  // namespace qtc::fwimage
