#pragma once

#include <memory>

#include "platform/time.h"

namespace qtc::platform {

enum class WaitResult { kFirst, kSecond, kTimeout, kFailed };

// A manual-reset event: stays signalled from Set until Reset. Created unsignalled.
class Event {
  public:
    virtual ~Event() = default;
    // A waiter may return before Set has: whoever sets an event that another thread waits
    // on keeps it alive until Set returns.
    virtual void Set() = 0;
    virtual void Reset() = 0;
    virtual bool IsSet() const = 0;
    // A descriptor that polls readable while the event is signalled, so that a read can
    // wait on a device and an event at once; -1 when the event cannot be polled.
    virtual int PollFd() const = 0;
    // Whether a device read can wait on the event together with the device: on Linux
    // through PollFd, on Windows through the event's own handle.
    virtual bool CanWaitWithDevice() const { return PollFd() >= 0; }
    // Waits up to `limit` for the event: kFirst when it is signalled.
    virtual WaitResult Wait(Millis limit) const = 0;
};

// Waits up to `limit` for whichever of two events is signalled first (kFirst is
// reported when both are).
WaitResult WaitForEither(const Event& first, const Event& second, Millis limit);

class EventFactory {
  public:
    virtual ~EventFactory() = default;
    // nullptr when no event can be made.
    virtual std::unique_ptr<Event> Create() = 0;
};

// Shorthand on the installed factory.
std::unique_ptr<Event> CreateEvent();

}  // namespace qtc::platform
