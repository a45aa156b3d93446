// --emulate of the terminal front end: one controller on an in-process SimHid.
#include "ui/cli/emulation.h"

#include "sim/scenario.h"
#include "sim/sim_hid.h"

namespace qtc::ui::cli {

Emulation MakeEmulation(std::string_view scenario) {
    auto parsed = sim::ParseScenario(scenario);
    if (!parsed.scenario) return {nullptr, parsed.error};
    auto hid = std::make_unique<sim::SimHid>();
    hid->Add(*parsed.scenario);
    return {std::move(hid), {}};
}

}  // namespace qtc::ui::cli
