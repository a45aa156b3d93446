// --emulate of the terminal front end: emulated controllers on an in-process SimHid, one
// per scenario of the text (scenarios separated by ';'), or one replaying a recording
// ("replay:FILE").
#include "ui/cli/emulation.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/recording.h"
#include "sim/scenario.h"
#include "sim/sim_hid.h"

namespace qtc::ui::cli {

namespace {

std::string TooMany(std::size_t n) {
    return std::to_string(n) + " controllers: at most " + std::to_string(kMaxEmulatedControllers) +
           " are emulated at once";
}

// A failure of one of the steps below: what is wrong (which may be empty).
using Failure = std::optional<std::string>;

// Every controller of the recording, each in the place it was recorded in.
Failure AddReplays(std::string_view file, std::vector<sim::Scenario>& scenarios) {
    auto loaded = sim::LoadRecordings(std::string(file));
    if (loaded.recordings.empty()) return loaded.error;
    if (loaded.recordings.size() > kMaxEmulatedControllers) {
        return TooMany(loaded.recordings.size());
    }
    if (!loaded.note.empty()) std::fprintf(stderr, "replay: %s\n", loaded.note.c_str());
    const bool several = loaded.recordings.size() > 1;
    for (const auto& recording : loaded.recordings) {
        scenarios.push_back(sim::ReplayScenario(recording));
        if (!recording->place.empty()) scenarios.back().place = recording->place;
        // Said at once: the update itself only sees a controller that has gone.
        const std::string prefix = several ? "[" + recording->place + "] " : "";
        scenarios.back().on_replay_end = [prefix](const std::string& why) {
            std::fprintf(stderr, "replay ended: %s%s\n", prefix.c_str(), why.c_str());
            std::fflush(stderr);
        };
    }
    return std::nullopt;
}

// Two controllers in one place would be one controller to the tool, unless both stand for
// devices that the HID system cannot tell apart.
bool PlaceTaken(const std::vector<sim::Scenario>& earlier, const sim::Scenario& scenario) {
    return std::ranges::any_of(earlier, [&](const sim::Scenario& other) {
        return other.place == scenario.place && !(other.shared_place && scenario.shared_place);
    });
}

// The scenarios of the text, separated by ';'.
Failure AddScenarios(std::string_view text, std::vector<sim::Scenario>& scenarios) {
    if (const auto n = static_cast<std::size_t>(std::ranges::count(text, ';')) + 1;
        n > kMaxEmulatedControllers) {
        return TooMany(n);
    }
    while (true) {
        const auto semicolon = text.find(';');
        auto parsed = sim::ParseScenario(text.substr(0, semicolon));
        const std::string which = "scenario " + std::to_string(scenarios.size() + 1) + ": ";
        if (!parsed.scenario) {
            if (semicolon == std::string_view::npos && scenarios.empty()) return parsed.error;
            return which + parsed.error;
        }
        auto& scenario = *parsed.scenario;
        // The place SimHid would give it, so that a default place is taken as well.
        if (scenario.place.empty()) scenario.place = "sim-" + std::to_string(scenarios.size() + 1);
        if (PlaceTaken(scenarios, scenario))
            return which + "place '" + scenario.place + "' is taken";
        scenarios.push_back(std::move(scenario));
        if (semicolon == std::string_view::npos) return std::nullopt;
        text.remove_prefix(semicolon + 1);
    }
}

struct Replayed {
    const sim::Controller* controller;
    std::size_t recorded;
    std::string prefix;  // the place, when there are several
};

// Why the replays ended before their recordings did, or nothing when every one ran to
// its end.
std::string ReplayEnd(const std::vector<Replayed>& replayed) {
    std::string said;
    for (const auto& r : replayed) {
        const auto state = r.controller->State();
        std::string why = state.replay_error;
        if (why.empty() && state.replayed != r.recorded) {
            why = "replayed " + std::to_string(state.replayed) + " of " +
                  std::to_string(r.recorded) + " recorded commands";
        }
        if (why.empty()) continue;
        if (!said.empty()) said += "; ";
        said += r.prefix + why;
    }
    return said;
}

}  // namespace

Emulation MakeEmulation(std::string_view text) {
    constexpr std::string_view kReplay = "replay:";
    std::vector<sim::Scenario> scenarios;
    const auto failure = text.starts_with(kReplay)
                             ? AddReplays(text.substr(kReplay.size()), scenarios)
                             : AddScenarios(text, scenarios);
    if (failure) return {nullptr, *failure};
    auto hid = std::make_unique<sim::SimHid>();
    std::vector<Replayed> replayed;
    for (const auto& scenario : scenarios) {
        auto& controller = hid->Add(scenario);
        if (scenario.replay) {
            replayed.push_back({&controller, scenario.replay->steps.size(),
                                scenarios.size() > 1 ? "[" + scenario.place + "] " : ""});
        }
    }
    std::function<std::string()> replay_end;
    if (!replayed.empty()) replay_end = [replayed]() { return ReplayEnd(replayed); };
    return {std::move(hid), {}, std::move(replay_end)};
}

}  // namespace qtc::ui::cli
