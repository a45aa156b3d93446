/*
 * Lays out command reports: header, parameters, then zero fill.
 */
#include "protocol/frame.h"

#include <algorithm>

namespace qtc::protocol {

Report BuildCommand(std::uint8_t command, std::span<const std::uint8_t> parameters) {
    Report report{};
    const auto count = std::min(parameters.size(), kMaxParameters);
    report[0] = kCommandReportId;
    // The length counts the command byte as well: two parameters give 3.
    report[1] = static_cast<std::uint8_t>(1 + count);
    report[2] = command;
    std::copy_n(parameters.begin(), count, report.begin() + kCommandHeaderSize);
    return report;
}

}  // namespace qtc::protocol
