// --emulate of the terminal front end: one controller on an in-process SimHid, configured
// by a scenario text or replaying a recording ("replay:FILE").
#include "ui/cli/emulation.h"

#include <cstdio>

#include "sim/recording.h"
#include "sim/scenario.h"
#include "sim/sim_hid.h"

namespace qtc::ui::cli {

Emulation MakeEmulation(std::string_view scenario) {
    constexpr std::string_view kReplay = "replay:";
    std::optional<sim::Scenario> chosen;
    if (scenario.starts_with(kReplay)) {
        auto loaded = sim::LoadRecording(std::string(scenario.substr(kReplay.size())));
        if (!loaded.recording) return {nullptr, loaded.error};
        chosen = sim::ReplayScenario(loaded.recording);
        // Said at once: the update itself only sees a controller that has gone.
        chosen->on_replay_end = [](const std::string& why) {
            std::fprintf(stderr, "replay ended: %s\n", why.c_str());
            std::fflush(stderr);
        };
    } else {
        auto parsed = sim::ParseScenario(scenario);
        if (!parsed.scenario) return {nullptr, parsed.error};
        chosen = std::move(parsed.scenario);
    }
    auto hid = std::make_unique<sim::SimHid>();
    hid->Add(*chosen);
    return {std::move(hid), {}};
}

}  // namespace qtc::ui::cli
