#pragma once

#include "platform/sleep_inhibitor.h"
#include "platform/time.h"

namespace qtc::platform {

// What the hold covers: the lid switch ignores plain sleep locks unless logind is told
// otherwise (LidSwitchIgnoreInhibited), so it is named as well as the keys.
inline constexpr std::string_view kLogindInhibitWhat =
    "sleep:shutdown:idle:handle-lid-switch:handle-suspend-key:handle-hibernate-key:"
    "handle-power-key";

// A logind inhibitor lock in "block" mode, taken over the system bus (the bus of
// DBUS_SYSTEM_BUS_ADDRESS when set). The lock is the descriptor logind hands back, so the
// hold keeps no bus connection and ends with the process however it ends.
class LogindSleepInhibitor : public SleepInhibitor {
  public:
    // `limit`: how long logind may take to answer.
    explicit LogindSleepInhibitor(Millis limit = 3000) : limit_(limit) {}
    std::unique_ptr<SleepHold> HoldOff(std::string_view who, std::string_view why,
                                       std::string& why_not) override;

  private:
    Millis limit_;
};

// The programs' inhibitor. Defined only in qtc_platform_logind, which the programs that hold
// sleep off link; the others get a default inhibitor that holds nothing and so no libsystemd.
SleepInhibitor* LogindSleep() __attribute__((weak));

}  // namespace qtc::platform
