// --emulate of the terminal front end: emulated controllers on an in-process SimHid, one
// per scenario of the text (scenarios separated by ';').
#include "ui/cli/emulation.h"

#include <vector>

#include "sim/scenario.h"
#include "sim/sim_hid.h"

namespace qtc::ui::cli {

Emulation MakeEmulation(std::string_view text) {
    std::vector<sim::Scenario> scenarios;
    for (;;) {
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
    for (const auto& scenario : scenarios) hid->Add(scenario);
    return {std::move(hid), {}};
}

}  // namespace qtc::ui::cli
