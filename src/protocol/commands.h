#pragma once

#include <cstdint>
#include <span>

#include "transport/device_api.h"

namespace qtc::protocol {

using transport::DeviceHandle;

// Identification strings land at the start of a caller's zero-filled 64-byte buffer.
using StringBuffer = std::span<std::uint8_t, 64>;

// Every command returns 1 on success and 0 on failure (also for a handle that is 0 or not
// open, in which case nothing is sent and out-parameters stay untouched).
std::int32_t DevGetStringE(DeviceHandle device, StringBuffer destination);
std::int32_t DevGetStringF(DeviceHandle device, StringBuffer destination);
std::int32_t DevGetFirmwareVersion(DeviceHandle device, StringBuffer destination);
std::int32_t DevQueryLoaderStatus(DeviceHandle device);
std::int32_t DevQueryLoaderReady(DeviceHandle device);
std::int32_t DevQueryLoaderVersion(DeviceHandle device, std::uint8_t& first, std::uint8_t& second);

std::int32_t DevIAPInvalidAppInfo(DeviceHandle device);
std::int32_t DevIAPEraseFirmware(DeviceHandle device);
// Sends `length` bytes of `data` as block (page, block) with `block_sum`; the controller
// must echo the sum. More than 57 bytes, or fewer in `data` than `length`, sends nothing.
std::int32_t DevIAPWriteBlock(DeviceHandle device, std::uint8_t page, std::uint8_t block,
                              std::uint8_t length, std::uint8_t block_sum,
                              std::span<const std::uint8_t> data);
std::int32_t DevIAPCheckImage(DeviceHandle device, std::uint16_t byte_count,
                              std::uint16_t check_word);
// Restarts the controller's processor; no reply is awaited. 1 for any open handle.
std::int32_t DevMCUReset(DeviceHandle device);

std::int32_t DevResetController(DeviceHandle device);
// Keeps bit 7 of the report-ID setting and the second byte, sets the report mode.
std::int32_t DevSetReportID(DeviceHandle device, std::uint8_t mode);

// Most data bytes a write-block report carries.
inline constexpr std::uint8_t kMaxBlockData = 57;

}  // namespace qtc::protocol
