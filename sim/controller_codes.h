// The command codes and limits the emulated controller's sources share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/controller.h"

namespace qtc::sim::codes {

inline constexpr std::uint8_t kCommandE = 0x45;
inline constexpr std::uint8_t kCommandF = 0x46;
inline constexpr std::uint8_t kCommandVersion = 0x44;
inline constexpr std::uint8_t kCommandLoader = 0x39;
inline constexpr std::uint8_t kCommandParameter = 0x34;
inline constexpr std::uint8_t kReplyParameter = 0x33;
inline constexpr std::uint8_t kCommandReset = 0x67;
inline constexpr std::uint8_t kCommandIap = 0x3A;
inline constexpr std::uint8_t kIapWriteBlock = 0x01;
inline constexpr std::uint8_t kIapErase = 0x04;
inline constexpr std::uint8_t kIapCheck = 0x05;
inline constexpr std::uint8_t kIapInvalidate = 0xFE;
inline constexpr std::uint8_t kIapRestart = 0xFF;
inline constexpr std::uint8_t kReportIdParameter = 7;

// Only the first 65535 written bytes can ever be checked: the byte count has 16 bits.
inline constexpr std::size_t kMaxStored = 0xFFFF;
inline constexpr std::size_t kMaxBlockData = kVendorReportLength - 7;

}  // namespace qtc::sim::codes
