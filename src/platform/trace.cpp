#include "platform/trace.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/services.h"
#include "platform/system.h"

namespace qtc::platform {
namespace {

std::array<std::atomic<TraceLevel>, kTraceAreas> selected{TraceLevel::kInfo, TraceLevel::kInfo,
                                                          TraceLevel::kInfo};

constexpr std::array<std::string_view, kTraceAreas> kAreaNames{"transport", "page", "platform"};
constexpr std::array<std::string_view, 4> kLevelNames{"off", "error", "info", "detail"};

template <std::size_t N>
std::optional<std::size_t> IndexOf(const std::array<std::string_view, N>& names,
                                   std::string_view name) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == name) return i;
    return std::nullopt;
}

// One "AREA[:LEVEL]" item into `selection`; false, with the reason, when it is not one.
bool TakeItem(std::string_view item, TraceSelection& selection, std::string& error) {
    const auto colon = item.find(':');
    const std::string_view area = item.substr(0, colon);
    TraceLevel level = TraceLevel::kInfo;
    if (colon != std::string_view::npos) {
        const auto found = IndexOf(kLevelNames, item.substr(colon + 1));
        if (!found) {
            error = "unknown level '" + std::string(item.substr(colon + 1)) +
                    "' (off, error, info, detail)";
            return false;
        }
        level = static_cast<TraceLevel>(*found);
    }
    if (area == "all") {
        selection.levels.fill(level);
        return true;
    }
    const auto found = IndexOf(kAreaNames, area);
    if (!found) {
        error = "unknown area '" + std::string(area) + "' (transport, page, platform, all)";
        return false;
    }
    selection.levels[*found] = level;
    return true;
}

}  // namespace

void StderrTrace::Write(std::string_view line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    // Text and newline go out in one write, so lines stay whole.
    std::string text(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
}

std::optional<TraceSelection> ParseTraceSelection(std::string_view text, std::string& error) {
    TraceSelection selection;
    selection.levels.fill(TraceLevel::kOff);
    if (text.empty()) {
        error = "no area named";
        return std::nullopt;
    }
    for (;;) {
        const auto comma = text.find(',');
        if (!TakeItem(text.substr(0, comma), selection, error)) return std::nullopt;
        if (comma == std::string_view::npos) return selection;
        text.remove_prefix(comma + 1);
    }
}

TraceChoice ChooseTrace(const std::optional<std::string>& option) {
    TraceChoice choice;
    std::string error;
    if (option) {
        choice.selection = option->empty() ? TraceSelection{} : ParseTraceSelection(*option, error);
        if (!choice.selection) choice.error = "--trace: " + error;
        return choice;
    }
    const auto variable = EnvironmentText(kTraceVariable);
    if (!variable || variable->empty()) return choice;
    choice.selection = ParseTraceSelection(*variable, error);
    if (!choice.selection) choice.error = std::string(kTraceVariable) + ": " + error;
    return choice;
}

void SetTraceSelection(const TraceSelection& selection) {
    for (std::size_t i = 0; i < kTraceAreas; ++i) selected[i].store(selection.levels[i]);
}

bool TraceWanted(TraceArea area, TraceLevel level) {
    return level != TraceLevel::kOff &&
           level <= selected[static_cast<std::size_t>(area)].load(std::memory_order_relaxed);
}

void Trace(TraceArea area, TraceLevel level, std::string_view line) {
    if (!TraceWanted(area, level)) return;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    Current().trace->Write(line);
}

void Trace(std::string_view line) {
    Trace(TraceArea::kPage, TraceLevel::kInfo, line);
}

}  // namespace qtc::platform
