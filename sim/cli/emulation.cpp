// --emulate of the terminal front end: emulated controllers on an in-process SimHid, one
// per scenario of the text (scenarios separated by ';'), or one replaying a recording
// ("replay:FILE").
#include "ui/cli/emulation.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "sim/recording.h"
#include "sim/scenario.h"
#include "sim/sim_hid.h"

namespace qtc::ui::cli {

Emulation MakeEmulation(std::string_view text) {
    constexpr std::string_view kReplay = "replay:";
    std::vector<sim::Scenario> scenarios;
    const bool replay = text.starts_with(kReplay);
    if (replay) {
        auto loaded = sim::LoadRecording(std::string(text.substr(kReplay.size())));
        if (!loaded.recording) return {nullptr, loaded.error};
        if (!loaded.note.empty()) std::fprintf(stderr, "replay: %s\n", loaded.note.c_str());
        scenarios.push_back(sim::ReplayScenario(loaded.recording));
        // Said at once: the update itself only sees a controller that has gone.
        scenarios.back().on_replay_end = [](const std::string& why) {
            std::fprintf(stderr, "replay ended: %s\n", why.c_str());
            std::fflush(stderr);
        };
    }
    while (!replay) {
        const auto semicolon = text.find(';');
        auto parsed = sim::ParseScenario(text.substr(0, semicolon));
        if (!parsed.scenario) {
            if (semicolon == std::string_view::npos && scenarios.empty()) {
                return {nullptr, parsed.error};
            }
            return {nullptr,
                    "scenario " + std::to_string(scenarios.size() + 1) + ": " + parsed.error};
        }
        const auto& place = parsed.scenario->place;
        for (const auto& earlier : scenarios) {
            // Two controllers in one place would be one controller to the tool.
            if (!place.empty() && earlier.place == place) {
                return {nullptr, "scenario " + std::to_string(scenarios.size() + 1) + ": place '" +
                                     place + "' is taken"};
            }
        }
        scenarios.push_back(std::move(*parsed.scenario));
        if (semicolon == std::string_view::npos) break;
        text.remove_prefix(semicolon + 1);
    }
    auto hid = std::make_unique<sim::SimHid>();
    std::function<std::string()> replay_end;
    for (const auto& scenario : scenarios) {
        auto& controller = hid->Add(scenario);
        if (!scenario.replay) continue;
        replay_end = [&controller, recorded = scenario.replay->steps.size()]() -> std::string {
            const auto state = controller.State();
            if (!state.replay_error.empty()) return state.replay_error;
            if (state.replayed == recorded) return {};
            return "replayed " + std::to_string(state.replayed) + " of " +
                   std::to_string(recorded) + " recorded commands";
        };
    }
    return {std::move(hid), {}, std::move(replay_end)};
}

}  // namespace qtc::ui::cli
