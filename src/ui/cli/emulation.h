#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/hid.h"

namespace qtc::ui::cli {

// One emulated controller for --emulate, configured by the emulator's scenario text. The
// program is linked with its implementation from the emulator's side (sim/cli/), so that
// nothing of the tool's own code knows the emulator.
struct Emulation {
    std::unique_ptr<platform::HidSystem> hid;  // null when the scenario is bad
    std::string error;                         // names the bad item
};

Emulation MakeEmulation(std::string_view scenario);

}  // namespace qtc::ui::cli
