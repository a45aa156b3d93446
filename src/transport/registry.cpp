#include "transport/registry.h"

#include <algorithm>

#include "platform/services.h"

namespace qtc::transport {

OpenDeviceRegistry::~OpenDeviceRegistry() {
    RemoveAllChannels();
}

void OpenDeviceRegistry::AddChannel(std::unique_ptr<CHidTouch> channel) {
    std::lock_guard lock(lock_);
    channels_.push_back(std::move(channel));
}

CHidTouch* OpenDeviceRegistry::FindChannel(platform::PlatformHandle device_handle) {
    std::lock_guard lock(lock_);
    for (const auto& channel : channels_) {
        if (channel->DeviceHandle() == device_handle) return channel.get();
    }
    return nullptr;
}

int OpenDeviceRegistry::RemoveChannel(platform::PlatformHandle device_handle) {
    std::lock_guard lock(lock_);
    auto it = std::find_if(channels_.begin(), channels_.end(), [&](const auto& channel) {
        return channel->DeviceHandle() == device_handle;
    });
    if (it == channels_.end()) return 0;
    channels_.erase(it);  // destroys the channel, closing its device file
    return 1;
}

void OpenDeviceRegistry::RemoveAllChannels() {
    std::lock_guard lock(lock_);
    for (auto& channel : channels_) {
        channel->CloseChannel();
        channel.reset();
    }
    channels_.clear();
}

std::size_t OpenDeviceRegistry::Size() const {
    std::lock_guard lock(lock_);
    return channels_.size();
}

OpenDeviceRegistry& Registry() {
    // The platform services come first so that they are torn down after the registry,
    // whose destruction still stops port threads.
    static const bool services_ready = (platform::Current(), true);
    static OpenDeviceRegistry registry;
    (void)services_ready;
    return registry;
}

}  // namespace qtc::transport
