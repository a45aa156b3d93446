#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/hid.h"

namespace qtc::ui::cli {

// Emulated controllers for --emulate, one per scenario of the emulator's text (separated
// by ';'), each in a place of its own. The program is linked with its implementation from
// the emulator's side (sim/cli/), so that nothing of the tool's own code knows the emulator.
struct Emulation {
    std::unique_ptr<platform::HidSystem> hid;  // null when the scenario is bad
    std::string error;                         // names the bad item
    // For a replay, asked once the run has ended: empty when the update sent exactly the
    // recorded commands, else what went otherwise ("replayed 12 of 2316 recorded commands",
    // or the first command that differed or came past the recording's end).
    std::function<std::string()> replay_end{};
};

// The most controllers one --emulate runs: each is a thread of pages under --all, and a
// text of thousands is a mistake, not a test bench.
inline constexpr std::size_t kMaxEmulatedControllers = 64;

Emulation MakeEmulation(std::string_view text);

}  // namespace qtc::ui::cli
