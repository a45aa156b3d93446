// libFuzzer target for the firmware image reader and the image tool's report, which
// reads the records itself. Built by scripts/fuzz.sh with AddressSanitizer and
// UndefinedBehaviorSanitizer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <sstream>

#include "firmware/firmware_image.h"
#include "image_report.h"

using namespace qtc::firmware;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto image = std::make_unique<FirmwareImage>();
    ParseError error;
    const bool ok = ParseFirmwareImage(std::span(data, size), *image, &error);
    if (ok != (error.reason == ParseError::Reason::kNone)) std::abort();
    if (image->main_block_count > kMaxMainBlocks || image->group_count > kMaxExtendedGroups) {
        std::abort();
    }
    for (const ExtendedGroup& group : image->groups) {
        if (group.block_count > kMaxGroupBlocks) std::abort();
    }
    if (ok) {
        if (ComputeImageChecksum(*image) != image->StoredChecksum()) std::abort();
        if (image->Format() == 2 && image->group_count == 0) std::abort();
        // Touch everything the download stage reads.
        unsigned sink = image->CheckWord();
        for (const Block& block : image->MainBlocks())
            sink += block.ComputedSum() + block.DataLength();
        for (const ExtendedGroup& group : image->Groups()) {
            for (const Block& block : group.Blocks()) sink += block.ComputedSum();
        }
        (void)Describe(error);
        if (sink == 0xFFFFFFFFu) std::abort();
    }
    // The report parses again and allocates its own image: keep it to small inputs, which
    // reach all of its own reads, so that the run stays short.
    if (size <= 4096) {
        std::ostringstream report;
        if (qtc::fwimage::PrintInfo(report, std::span(data, size), "fuzz") != ok) std::abort();
    }
    return 0;
}
