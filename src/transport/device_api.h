#pragma once

#include <cstdint>
#include <string>

#include "platform/hid.h"
#include "transport/discovery.h"
#include "transport/hid_touch.h"
#include "transport/registry.h"

namespace qtc::transport {

// A non-zero value naming one open channel: the platform handle of its device file.
using DeviceHandle = platform::PlatformHandle;

// What discovery found: passed whole, by value, to OpenHIDDevice. An empty path means
// no controller was found.
struct DeviceRecord {
    char DevicePath[CHidTouch::kDevicePathSize] = {};
    std::int32_t InputReportLength = 0;
    std::int32_t OutputReportLength = 0;
};

// Opens a channel on the record's collection and registers it before the handle reaches
// the caller. Returns the device handle, or 0.
DeviceHandle OpenHIDDevice(DeviceRecord record);

// Stops the channel's port thread and destroys it; 1, or 0 for 0 or an unknown handle.
std::int32_t CloseHIDDevice(DeviceHandle device_handle);

// Why the channel's last write, read or exchange failed ("write report 3A01: Input/output
// error (/dev/hidraw3#...)"), also after it was closed; empty when nothing failed.
std::string LastReason(DeviceHandle device_handle);

// The frame of every device API function: a handle of 0 or one not in the registry gives
// 0 and sends nothing; otherwise `operation(channel)` runs and its result is returned.
template <typename Operation>
std::int32_t WithChannel(DeviceHandle device_handle, Operation&& operation) {
    if (device_handle == 0) return 0;
    CHidTouch* channel = Registry().FindChannel(device_handle);
    if (channel == nullptr) return 0;
    return operation(*channel);
}

}  // namespace qtc::transport
