#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// A HID report descriptor parser that yields, per top-level collection, what the
// Windows HID parser reports as capabilities, so that the hidraw backend can present
// each top-level collection of a node as an interface of its own.
namespace qtc::platform::hid {

struct CollectionInfo {
    std::uint16_t usage_page = 0;
    std::uint16_t usage = 0;
    std::vector<std::uint8_t> report_ids;   // sorted, unique; empty when the device uses none
    std::uint16_t input_report_length = 0;  // bytes, report ID byte included; 0: no input reports
    std::uint16_t output_report_length = 0;
    std::uint16_t feature_report_length = 0;

    bool operator==(const CollectionInfo&) const = default;
};

struct DescriptorInfo {
    bool uses_report_ids = false;
    std::vector<CollectionInfo> collections;  // top-level (application) collections, in order

    bool operator==(const DescriptorInfo&) const = default;
};

// nullopt for a truncated or nonsensical descriptor: never a crash, an overflow or a huge
// allocation. Refused besides truncation: unbalanced collections, Pop on an empty stack,
// more than 16 nested Push items, Report ID 0 or above 255, a report longer than a 16-bit
// length can give, an Input/Output/Feature item outside every collection, a report ID
// (or, without report IDs, any report) in two top-level collections, and a report without
// an ID in a descriptor that uses report IDs.
// A descriptor without any collection is accepted and yields no collections: it describes
// no reports, so the node simply offers no interface.
std::optional<DescriptorInfo> ParseReportDescriptor(std::span<const std::uint8_t> descriptor);

// The collection that declares report ID `id` (reports of any kind). For a device without
// report IDs, `id` is ignored and the answer is the one collection that has reports.
std::optional<std::size_t> CollectionOfReportId(const DescriptorInfo& info, std::uint8_t id);

// The longest input report of any collection, in bytes, report ID byte included: enough
// for any raw input report the node delivers.
std::uint16_t LargestInputReportLength(const DescriptorInfo& info);

}  // namespace qtc::platform::hid
