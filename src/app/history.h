// The history of updates: one JSON object a line, newest last.
#pragma once

#include <cstddef>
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
        // Why the channel's last write, read or exchange failed, with the step and the
        // path; empty when the attempt did not fail there or no reason is known.
        std::string reason;
    };
    std::string start;  // UTC, 2026-12-18T19:49:24Z
    std::string end;
    std::string path;   // the controller's device path
    std::string place;  // where it is attached (empty where the platform cannot tell)
    // Which controller it was wherever it is attached; nullopt when it has none.
    std::optional<std::string> serial;
    std::string program_version;  // the program that wrote the entry; empty in older files
    // The machine it ran on; nullopt when it could not be read, and in older files.
    std::optional<std::string> host;
    std::string image_sha256;  // of the built-in image, lower-case hex; empty in older files
    std::optional<std::uint16_t> vendor_id;
    std::optional<std::uint16_t> product_id;
    std::string string_e;
    std::string string_f;
    std::string version_before;
    std::string version_after;
    std::vector<Attempt> attempts;
    // The reason of the last attempt that failed with one; empty when none did.
    std::string reason;
    // "finished", "failed", "closed" (the update's end, after the step in course), or
    // "stopped" (the program ended at once, by a second close); "in_progress" while the
    // update runs, a line that the run's end supersedes and that, left alone by a kill or
    // a crash, tells the update was interrupted.
    std::string outcome;
    std::optional<int> exit_status;
    // What a stop left the controller in, in the operator's words.
    std::optional<std::string> left;
    std::optional<std::string> result_file;        // written at the final failure
    std::optional<std::string> result_file_error;  // why it could not be
    // Whether sleep and shutdown were held off for the whole update; unknown in entries
    // written before it was kept.
    std::optional<bool> sleep_held;
    // How often the machine went to sleep during the update all the same, where the
    // platform tells (Windows); 0 otherwise.
    unsigned suspends = 0;
    // Pairs an update's lines: its "in_progress" ones and its end. Empty in older files.
    std::string run;
    bool emulated = false;            // run on an emulated controller, not the machine's
    std::optional<std::string> step;  // in an "in_progress" line: what the update was doing
};

inline constexpr std::string_view kInProgress = "in_progress";

// The room an update's records may take, set aside before it begins so that a full disk is
// found then: its history lines (the "in_progress" ones of each step and retry, and its
// end) and its result file (the error log of every attempt).
inline constexpr std::size_t kHistoryRoom = std::size_t{64} * 1024;
inline constexpr std::size_t kResultFileRoom = std::size_t{16} * 1024;

// A new run id, unlike any other run's.
std::string NewRunId();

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

// One line of a history file as read back, after a torn line too: each line is read alone.
struct HistoryRecord {
    std::size_t line_number = 0;        // from 1
    std::string_view line;              // without its line end
    std::optional<HistoryEntry> entry;  // nullopt: unreadable
    // An "in_progress" line that no end of its run follows: the update was interrupted.
    bool interrupted = false;
};
// The history's lines worth showing, in order: every end, every unreadable line, and of
// each run without an end its last "in_progress" line, marked interrupted. Blank lines and
// the superseded "in_progress" lines are left out.
std::vector<HistoryRecord> ReadHistory(std::string_view text);

}  // namespace qtc::app
