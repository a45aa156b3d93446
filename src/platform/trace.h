#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qtc::platform {

// The debugger output: one line per trace.
class TraceSink {
  public:
    virtual ~TraceSink() = default;
    virtual void Write(std::string_view line) = 0;
};

class StderrTrace : public TraceSink {
  public:
    void Write(std::string_view line) override;
};

// Where a trace line comes from: the channel and its exchanges, the update page and the
// application around it, or the platform's own services.
enum class TraceArea { kTransport, kPage, kPlatform };
inline constexpr std::size_t kTraceAreas = 3;
// How much of an area is traced: each level takes the ones before it.
enum class TraceLevel { kOff, kError, kInfo, kDetail };

// The level of each area, indexed by TraceArea.
struct TraceSelection {
    using Levels = std::array<TraceLevel, kTraceAreas>;
    Levels levels{TraceLevel::kInfo, TraceLevel::kInfo, TraceLevel::kInfo};
    bool operator==(const TraceSelection&) const = default;
};

// "AREA[:LEVEL],..." with AREA transport, page, platform or all and LEVEL off, error, info
// or detail (info when left out); an area not named is off. nullopt, with the reason in
// `error`, for anything else.
std::optional<TraceSelection> ParseTraceSelection(std::string_view text, std::string& error);

// What a program traces: `option` is --trace's text ("" for a bare --trace: every area at
// info) and wins; without it QTC3300_TRACE's, when set and not empty. No selection: the
// program's own default. `error` names what was wrong with the text that was taken.
struct TraceChoice {
    std::optional<TraceSelection> selection;
    std::string error;
};
inline constexpr const char* kTraceVariable = "QTC3300_TRACE";
TraceChoice ChooseTrace(const std::optional<std::string>& option);

// What is traced from now on, for the whole process; every area at info until it is set.
void SetTraceSelection(const TraceSelection& selection);
bool TraceWanted(TraceArea area, TraceLevel level);

// Writes one trace line through the installed sink when its area is traced at its level;
// a trailing newline is dropped.
void Trace(TraceArea area, TraceLevel level, std::string_view line);
// A line of the update page at info.
void Trace(std::string_view line);

}  // namespace qtc::platform
