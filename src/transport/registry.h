#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "transport/hid_touch.h"

namespace qtc::transport {

// Owns every open channel; callers hold only device handles. The registry lock guards
// the list alone and is never held together with a channel lock by the device API.
class OpenDeviceRegistry {
  public:
    OpenDeviceRegistry() = default;
    // Closes (stops the port thread of) and destroys every channel still open.
    ~OpenDeviceRegistry();
    OpenDeviceRegistry(const OpenDeviceRegistry&) = delete;
    OpenDeviceRegistry& operator=(const OpenDeviceRegistry&) = delete;

    void AddChannel(std::unique_ptr<CHidTouch> channel);
    // The first channel in open order with this device handle; used after the lock is
    // released. Sound with several issuing threads because each uses and closes only the
    // handles it opened (so no other thread removes the channel under it), and
    // RemoveAllChannels runs only once every issuing thread has ended.
    CHidTouch* FindChannel(platform::PlatformHandle device_handle);
    // 1 after removing and destroying the first such channel, 0 when there is none.
    int RemoveChannel(platform::PlatformHandle device_handle);
    void RemoveAllChannels();
    std::size_t Size() const;
    // The channel's last reason (CHidTouch::LastReason), kept past its close until a new
    // channel gets the same handle, so that a failure is still told after a removal
    // released the controller. Empty when none is known.
    std::string LastReason(platform::PlatformHandle device_handle) const;

  private:
    static constexpr std::size_t kClosedReasons = 16;

    mutable std::mutex lock_;
    std::vector<std::unique_ptr<CHidTouch>> channels_;
    std::deque<std::pair<platform::PlatformHandle, std::string>> closed_reasons_;
};

// The process-wide registry; it outlives every user of the device API.
OpenDeviceRegistry& Registry();

}  // namespace qtc::transport
