#pragma once

#include <memory>

#include "platform/event.h"

namespace qtc::platform {

// A manual-reset event on an eventfd: readable while signalled.
class EventFd : public Event {
  public:
    // nullptr when no eventfd can be made.
    static std::unique_ptr<EventFd> Make();
    ~EventFd() override;
    EventFd(const EventFd&) = delete;
    EventFd& operator=(const EventFd&) = delete;

    void Set() override;
    void Reset() override;
    bool IsSet() const override;
    int PollFd() const override { return fd_; }
    WaitResult Wait(Millis limit) const override;

  protected:
    explicit EventFd(int fd) : fd_(fd) {}

  private:
    int fd_;
};

class EventFdFactory : public EventFactory {
  public:
    std::unique_ptr<Event> Create() override { return EventFd::Make(); }
};

}  // namespace qtc::platform
