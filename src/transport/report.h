#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qtc::transport {

// Command, reply and touch reports all fit 64 bytes.
inline constexpr std::size_t kReportSize = 64;
using Report = std::array<std::uint8_t, kReportSize>;

// Reply sub-code that a waiter uses to accept any sub-code.
inline constexpr std::uint8_t kAnySubCode = 0xFF;

// Input report lengths outside this range never reach the reply routing.
inline constexpr std::int32_t kMinInputReportLength = 4;
inline constexpr std::int32_t kMaxInputReportLength = 64;

// A touch report has bit 7 of its length byte set; it is never a reply.
inline bool IsTouchReport(std::span<const std::uint8_t> report) {
    return report.size() > 1 && (report[1] & 0x80) != 0;
}

// Whether a waiter for (code, sub_code) accepts `report`, a reply whose code is byte 2.
inline bool AcceptsReply(std::uint8_t code, std::uint8_t sub_code, std::uint8_t reply_code,
                         std::span<const std::uint8_t> report) {
    if (reply_code != code) return false;
    if (sub_code == kAnySubCode) return true;
    return report.size() > 3 && report[3] == sub_code;
}

}  // namespace qtc::transport
