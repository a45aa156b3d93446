#pragma once

#include "platform/event.h"
#include "platform/hid.h"

namespace qtc::platform {

// eventfd-backed events.
EventFactory& LinuxEvents();
// hidraw through sysfs at its usual places.
HidSystem& LinuxHid();

}  // namespace qtc::platform
