#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/event.h"

namespace qtc::platform {

// A manual-reset event. Waiting on it alone uses a condition variable, so that making
// and releasing one per transfer costs no system call; the eventfd that lets poll wait
// on it together with a device is made the first time PollFd is asked for.
class LinuxEvent : public Event {
  public:
    // nullptr when no event can be made.
    static std::unique_ptr<LinuxEvent> Make();
    LinuxEvent() = default;
    ~LinuxEvent() override;
    LinuxEvent(const LinuxEvent&) = delete;
    LinuxEvent& operator=(const LinuxEvent&) = delete;

    void Set() override;
    void Reset() override;
    bool IsSet() const override;
    // The eventfd, readable while the event is signalled; -1 when none can be made.
    int PollFd() const override;
    WaitResult Wait(Millis limit) const override;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable signalled_;
    bool set_ = false;
    mutable int fd_ = -1;
};

class LinuxEventFactory : public EventFactory {
  public:
    std::unique_ptr<Event> Create() override { return LinuxEvent::Make(); }
};

}  // namespace qtc::platform
