// libFuzzer target for the HID report descriptor parser: besides crashes and overflows
// (std::array indexing is checked in this build), the result must agree with an item walk
// of its own on what is refused, and what it yields must hang together.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/linux/hid_descriptor.h"

using namespace qtc::platform::hid;

namespace {

// What a plain walk over the items says of the descriptor, independent of the parser.
struct Walk {
    bool truncated = false;
    bool stack_fault = false;   // a Pop on an empty stack, or more than 16 nested Push
    bool unbalanced = false;    // an End Collection without a Collection, or one left open
    bool main_outside = false;  // an Input, Output or Feature item outside every collection
    std::size_t top_level = 0;  // collections opened at depth 0
};

Walk WalkItems(std::span<const std::uint8_t> d) {
    Walk w;
    std::size_t pos = 0, depth = 0, pushed = 0;
    while (pos < d.size()) {
        const std::uint8_t prefix = d[pos];
        if (prefix == 0xFE) {
            if (d.size() - pos < 3) {
                w.truncated = true;
                return w;
            }
            const std::size_t end = pos + 3 + d[pos + 1];
            if (end > d.size()) {
                w.truncated = true;
                return w;
            }
            pos = end;
            continue;
        }
        const std::size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (pos + 1 + size > d.size()) {
            w.truncated = true;
            return w;
        }
        pos += 1 + size;
        switch (prefix & 0xFC) {
            case 0xA4:
                if (++pushed > 16) w.stack_fault = true;
                break;
            case 0xB4:
                if (pushed == 0) {
                    w.stack_fault = true;
                } else {
                    --pushed;
                }
                break;
            case 0xA0:
                if (depth++ == 0) ++w.top_level;
                break;
            case 0xC0:
                if (depth == 0) {
                    w.unbalanced = true;
                } else {
                    --depth;
                }
                break;
            case 0x80:
            case 0x90:
            case 0xB0:
                if (depth == 0) w.main_outside = true;
                break;
            default:
                break;
        }
        // Anything after the first fault cannot turn the verdict around.
        if (w.stack_fault || w.unbalanced || w.main_outside) return w;
    }
    if (depth != 0) w.unbalanced = true;
    return w;
}

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> descriptor(data, size);
    const auto info = ParseReportDescriptor(descriptor);
    const Walk walk = WalkItems(descriptor);
    if (walk.truncated || walk.stack_fault || walk.unbalanced || walk.main_outside) {
        Check(!info.has_value());
        return 0;
    }
    if (!info) return 0;  // refused for a reason the walk does not model

    Check(info->collections.size() == walk.top_level);
    std::vector<int> owners(256, 0);
    std::uint16_t largest = 0;
    for (std::size_t i = 0; i < info->collections.size(); ++i) {
        const CollectionInfo& c = info->collections[i];
        Check(std::is_sorted(c.report_ids.begin(), c.report_ids.end()));
        Check(std::adjacent_find(c.report_ids.begin(), c.report_ids.end()) == c.report_ids.end());
        Check(c.report_ids.empty() || info->uses_report_ids);
        for (const std::uint8_t id : c.report_ids) {
            Check(id != 0);
            ++owners[id];
            Check(CollectionOfReportId(*info, id) == i);
        }
        largest = std::max(largest, c.input_report_length);
    }
    for (unsigned id = 1; id < 256; ++id) {
        Check(owners[id] <= 1);
        if (info->uses_report_ids && owners[id] == 0) {
            Check(!CollectionOfReportId(*info, static_cast<std::uint8_t>(id)).has_value());
        }
    }
    Check(LargestInputReportLength(*info) == largest);

    // A long item carries nothing the parser reads: appended, it changes nothing.
    std::vector<std::uint8_t> longer(descriptor.begin(), descriptor.end());
    longer.insert(longer.end(), {0xFE, 0x01, 0x10, 0x80});
    Check(ParseReportDescriptor(longer) == info);
    return 0;
}
