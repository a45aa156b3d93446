#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time.h"
#include "sim/scenario.h"

namespace qtc::sim {

// What a recorded controller did after one report the host wrote to it, in the order it
// did it, each with its delay after that write in protocol milliseconds.
struct ReplayAction {
    enum class Kind { kInput, kLeave, kJoin };
    Kind kind = Kind::kInput;
    platform::Millis after_ms = 0;
    bool vendor = true;                  // kInput: the vendor collection, else the digitizer
    std::vector<std::uint8_t> report{};  // kInput: report ID first
    std::uint16_t product_id = 0;        // kJoin: the product ID it came back under
    // The host's listings between the command and this action: the action has happened by
    // the host's next one, however slow the clock.
    std::uint32_t listings = 0;
};

struct ReplayStep {
    std::vector<std::uint8_t> command;  // as written, report ID first
    std::vector<ReplayAction> actions;
    std::size_t line = 0;      // of the write in the recording, for reports
    bool write_fails = false;  // the write failed with the controller still there
};

// A controller's side of a traffic recording, as the replay presents it.
struct Recording {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;  // the one it was first opened under
    std::string name;              // its product string
    std::string serial;            // its serial number; empty when it has none
    std::string place;             // where it was attached, when the recording says
    // Its report descriptor as the system gave it; empty when the recording has none (one
    // made on Windows, or by an older version).
    std::vector<std::uint8_t> report_descriptor;
    std::string program;  // what made the recording, and its version
    std::string version;
    std::vector<ReplayStep> steps;
};

struct ParsedRecording {
    std::shared_ptr<const Recording> recording;
    std::string error;  // set when `recording` is not; names the line
    std::string note;   // what was read past (a torn last line), for the person replaying
};

// The largest recording file that is read; a real update's is a few MiB.
constexpr std::size_t kMaxRecordingBytes = std::size_t{64} << 20;

// Reads the first controller's side of a recording (one JSON object a line, as the tool's
// --record writes them), the header first with the one format this reads. Every line,
// number and report is checked and bounded; a last line cut short without its line end is
// taken as the recording's end (and said in `note`). The controller is the device whose
// vendor collection was opened first; only its traffic (that of its place, when the
// recording names places) is kept. A departure is the first sign that it has gone (a failed
// read, a removal notice, a listing without it), a return its first arrival notice or the
// listing that shows it again, whichever comes first. A write that failed because the
// controller had gone never reached it and is no command.
ParsedRecording ParseRecording(std::string_view text);
ParsedRecording LoadRecording(const std::string& path);

// Every controller of a recording (an --all run's several), each with its own traffic: the
// vendor collections opened in one place are one controller, in the order each place was
// first opened. A recording without places is one controller, as ParseRecording reads it.
struct ParsedRecordings {
    std::vector<std::shared_ptr<const Recording>> recordings;
    std::string error;  // set when `recordings` is empty
    std::string note;
};
ParsedRecordings ParseRecordings(std::string_view text);
ParsedRecordings LoadRecordings(const std::string& path);

// The first difference between two recordings by what crossed the HID system, times aside:
// each controller's commands, and what it did after each (its input reports, departures
// and returns), in order. Empty when there is none.
std::string DiffRecordings(const ParsedRecordings& a, const ParsedRecordings& b);

// A scenario that presents `recording`: its IDs and name, and its traffic in place of the
// emulated protocol.
Scenario ReplayScenario(std::shared_ptr<const Recording> recording);

// "03 3a 01 ..." for a report, for replay reports.
std::string SpacedHex(const std::vector<std::uint8_t>& bytes);

}  // namespace qtc::sim
