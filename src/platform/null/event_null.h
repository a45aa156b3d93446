#pragma once

#include <memory>

#include "platform/event.h"

namespace qtc::platform {

// An event that is never signalled and cannot be waited on with a device: a wait ends at
// once. Enough to compile and link everything above the platform against.
class NullEvent : public Event {
  public:
    static std::unique_ptr<NullEvent> Make() { return std::make_unique<NullEvent>(); }
    void Set() override {}
    void Reset() override {}
    bool IsSet() const override { return false; }
    int PollFd() const override { return -1; }
    WaitResult Wait(Millis) const override { return WaitResult::kTimeout; }
};

}  // namespace qtc::platform
