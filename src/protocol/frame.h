#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include "transport/report.h"

namespace qtc::protocol {

using transport::kReportSize;
using transport::Report;

inline constexpr std::uint8_t kCommandReportId = 0x03;
// Bytes of a command report before its parameters: report ID, length, command byte.
inline constexpr std::size_t kCommandHeaderSize = 3;
inline constexpr std::size_t kMaxParameters = kReportSize - kCommandHeaderSize;

// Reply limits, as a rule and for the long-running commands.
inline constexpr std::uint32_t kReplyLimitMs = 3000;
inline constexpr std::uint32_t kLongReplyLimitMs = 10000;

// A zero-filled command report: 03, 1 + parameter count, command, parameters. Parameters
// beyond what fits the report are not taken.
Report BuildCommand(std::uint8_t command, std::span<const std::uint8_t> parameters = {});
inline Report BuildCommand(std::uint8_t command, std::initializer_list<std::uint8_t> parameters) {
    return BuildCommand(command,
                        std::span<const std::uint8_t>(parameters.begin(), parameters.size()));
}

}  // namespace qtc::protocol
