#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qtc::platform {

// While it lives, the machine neither sleeps nor shuts down on its own, nor for the keys
// and the lid that would ask it to. Destroying it lets the machine go again.
class SleepHold {
  public:
    virtual ~SleepHold() = default;
    // How often the machine went to sleep all the same while held (a closed lid, the power
    // button, a sleep the user asked for, which no hold stops), where the platform tells.
    virtual unsigned Suspends() const { return 0; }
};

class SleepInhibitor {
  public:
    virtual ~SleepInhibitor() = default;
    // Holds sleep and shutdown off; `who` and `why` are what the system shows of the hold.
    // Null, with the reason in `why_not`, when the platform cannot hold them off.
    virtual std::unique_ptr<SleepHold> HoldOff(std::string_view who, std::string_view why,
                                               std::string& why_not) = 0;
};

}  // namespace qtc::platform
