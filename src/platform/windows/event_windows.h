#pragma once

#include <memory>

#include "platform/event.h"

namespace qtc::platform {

// A manual-reset event of the system, created unsignalled; its handle lets a device
// transfer and WaitForMultipleObjects wait on it. (The header stays free of the system's
// headers: a HANDLE is a void*.)
class WindowsEvent : public Event {
  public:
    // nullptr when the system has no event to give.
    static std::unique_ptr<WindowsEvent> Make();
    // Native() is null when the system had no event to give.
    WindowsEvent();
    ~WindowsEvent() override;
    WindowsEvent(const WindowsEvent&) = delete;
    WindowsEvent& operator=(const WindowsEvent&) = delete;

    void Set() override;
    void Reset() override;
    bool IsSet() const override;
    int PollFd() const override { return -1; }
    bool CanWaitWithDevice() const override { return true; }
    WaitResult Wait(Millis limit) const override;

    void* Native() const { return handle_; }

  private:
    void* handle_;
};

class WindowsEventFactory : public EventFactory {
  public:
    std::unique_ptr<Event> Create() override { return WindowsEvent::Make(); }
};

// The system's wait limit (milliseconds, never INFINITE) for `limit` protocol
// milliseconds on the installed clock.
unsigned long WaitLimit(Millis limit);

// The handle of an event of this platform; nullptr for an event of another kind.
void* NativeHandleOf(const Event& event);

}  // namespace qtc::platform
