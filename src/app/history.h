// The history of updates: one JSON object a line, newest last.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qtc::app {

// One update, from its first step to its end.
struct HistoryEntry {
    struct Attempt {
        std::string status;            // the status line when it ended
        std::vector<std::string> log;  // its error-log lines, without their line ends
    };
    std::string start;  // UTC, 2026-12-18T19:49:24Z
    std::string end;
    std::string path;   // the controller's device path
    std::string place;  // where it is attached (empty where the platform cannot tell)
    std::optional<std::uint16_t> vendor_id;
    std::optional<std::uint16_t> product_id;
    std::string string_e;
    std::string string_f;
    std::string version_before;
    std::string version_after;
    std::vector<Attempt> attempts;
    // "finished", "failed", "closed" (the update's end, after the step in course), or
    // "stopped" (the program ended at once, by a second close).
    std::string outcome;
    std::optional<int> exit_status;
    // What a stop left the controller in, in the operator's words.
    std::optional<std::string> left;
    std::optional<std::string> result_file;        // written at the final failure
    std::optional<std::string> result_file_error;  // why it could not be
    // Whether sleep and shutdown were held off for the whole update; unknown in entries
    // written before it was kept.
    std::optional<bool> sleep_held;
};

// The entry as one JSON line, without its line end. Texts are taken as Latin-1, since
// what a controller reports is not known to be UTF-8.
std::string HistoryLine(const HistoryEntry& entry);
// The line but for the end time and the exit status, for an end that can only put the
// line together (a signal handler): head, the end time as a JSON string, middle, the exit
// status as a number, tail.
struct HistoryLineParts {
    std::string head;
    std::string middle;
    std::string tail;
};
HistoryLineParts HistoryLineAround(const HistoryEntry& entry);
// nullopt when the line is not an entry (a torn last line, say).
std::optional<HistoryEntry> ParseHistoryLine(std::string_view line);
// The entry for people to read, a few lines with their line ends.
std::string HistoryText(const HistoryEntry& entry);

}  // namespace qtc::app
