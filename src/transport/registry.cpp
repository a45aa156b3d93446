#include "transport/registry.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/services.h"

namespace qtc::transport {

OpenDeviceRegistry::~OpenDeviceRegistry() {
    RemoveAllChannels();
}

void OpenDeviceRegistry::AddChannel(std::unique_ptr<CHidTouch> channel) {
    std::lock_guard lock(lock_);
    // A handle given again belongs to another file: its old reason is not this one's.
    std::erase_if(closed_reasons_,
                  [&](const auto& kept) { return kept.first == channel->DeviceHandle(); });
    channels_.push_back(std::move(channel));
}

std::string OpenDeviceRegistry::LastReason(platform::PlatformHandle device_handle) const {
    std::lock_guard lock(lock_);
    for (const auto& channel : channels_) {
        if (channel->DeviceHandle() == device_handle) return channel->LastReason();
    }
    for (const auto& [handle, reason] : closed_reasons_) {
        if (handle == device_handle) return reason;
    }
    return {};
}

CHidTouch* OpenDeviceRegistry::FindChannel(platform::PlatformHandle device_handle) {
    std::lock_guard lock(lock_);
    for (const auto& channel : channels_) {
        if (channel->DeviceHandle() == device_handle) return channel.get();
    }
    return nullptr;
}

// Channels are destroyed (port thread stopped, channel lock taken) only after the registry
// lock is released: the two locks are never held together.
int OpenDeviceRegistry::RemoveChannel(platform::PlatformHandle device_handle) {
    std::unique_ptr<CHidTouch> removed;
    {
        std::lock_guard lock(lock_);
        auto it = std::find_if(channels_.begin(), channels_.end(), [&](const auto& channel) {
            return channel->DeviceHandle() == device_handle;
        });
        if (it == channels_.end()) return 0;
        removed = std::move(*it);
        channels_.erase(it);
        std::string reason = removed->LastReason();
        if (!reason.empty()) {
            if (closed_reasons_.size() == kClosedReasons) closed_reasons_.pop_front();
            closed_reasons_.emplace_back(device_handle, std::move(reason));
        }
    }
    removed.reset();  // closes its device file
    return 1;
}

void OpenDeviceRegistry::RemoveAllChannels() {
    std::vector<std::unique_ptr<CHidTouch>> removed;
    {
        std::lock_guard lock(lock_);
        removed.swap(channels_);
    }
    for (auto& channel : removed) {
        channel->CloseChannel();
        channel.reset();
    }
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
