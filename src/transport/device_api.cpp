#include "transport/device_api.h"

namespace qtc::transport {

DeviceHandle OpenHIDDevice(DeviceRecord record) {
    // Ends a path that fills the whole array.
    record.DevicePath[sizeof record.DevicePath - 1] = '\0';
    auto channel =
        CHidTouch::Open(record.DevicePath, record.InputReportLength, record.OutputReportLength);
    if (!channel) return 0;
    // Read before the move below empties `channel`.
    const DeviceHandle handle = channel->DeviceHandle();
    Registry().AddChannel(std::move(channel));
    return handle;
}

std::int32_t CloseHIDDevice(DeviceHandle device_handle) {
    return WithChannel(device_handle, [device_handle](CHidTouch& channel) {
        channel.CloseChannel();
        return Registry().RemoveChannel(device_handle) ? 1 : 0;
    });
}

std::string LastReason(DeviceHandle device_handle) {
    if (device_handle == 0) return {};
    return Registry().LastReason(device_handle);
}

}  // namespace qtc::transport
