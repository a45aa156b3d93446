#pragma once

#include <string>

#include "platform/power.h"

namespace qtc::platform {

// The power status from the kernel's power_supply class (sysfs).
//
// ACLineStatus:
// - an external supply (Mains, USB and its variants, BrickID, Wireless) is listed: online
//   when any of them is online, offline when all of them are offline, unknown when none is
//   online and one cannot be read;
// - none is listed but batteries are: offline while a battery discharges, online while one
//   charges, is full or is held at "Not charging" (power comes in from somewhere), unknown
//   otherwise;
// - nothing is listed at all: a desktop, online.
// BatteryFlag, over the system batteries (type Battery, present, not of scope Device such
// as a mouse's): kNoBattery when there is none; otherwise the mean capacity gives kHigh
// above 66 %, kLow below 33 % and kLow | kCritical below 5 % (nothing between 33 % and
// 66 %), as Windows reports it, plus kCharging while one charges. A battery that gives no
// capacity but a capacity_level counts by that level; one that gives neither makes the
// flag kUnknown. Supplies of type UPS or Unknown, and entries whose type cannot be read,
// are left out. A root that cannot be listed (other than missing) gives both fields
// kUnknown.
class LinuxPowerSource : public PowerSource {
  public:
    explicit LinuxPowerSource(std::string root = "/sys/class/power_supply")
        : root_(std::move(root)) {}
    PowerStatus Read() const override;

  private:
    std::string root_;
};

}  // namespace qtc::platform
