// libFuzzer target for the traffic recording's reader: a recording arrives from the field.
// Besides crashes: a text gives either a recording or an error that names its line, what is
// kept stays within what a report can be, and a torn last line is said, never an error.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sim/recording.h"

using namespace qtc::sim;

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ParsedRecording parsed = ParseRecording(text);
    Check((parsed.recording != nullptr) == parsed.error.empty());
    if (!parsed.recording) {
        Check(parsed.error.starts_with("line "));
        Check(parsed.note.empty());
        return 0;
    }
    std::size_t lines = 1;
    for (const char c : text) lines += c == '\n';
    const Recording& r = *parsed.recording;
    Check(r.vendor_id != 0);
    Check(r.report_descriptor.size() <= 4096);
    std::size_t previous_line = 0;
    for (const auto& step : r.steps) {
        Check(!step.command.empty() && step.command.size() <= 4096);
        Check(step.line > previous_line && step.line <= lines);
        previous_line = step.line;
        for (const auto& action : step.actions) {
            Check(action.report.size() <= 4096);
            if (action.kind == ReplayAction::Kind::kInput) Check(!action.report.empty());
        }
    }
    if (parsed.note.find(" is torn") != std::string::npos) {
        // Only the very last line, without its line end, is ever read past.
        Check(parsed.note.starts_with("line " + std::to_string(lines) + " is torn"));
        Check(!text.ends_with('\n'));
    }
    return 0;
}
