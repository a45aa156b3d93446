// The history line of an update in course, made in advance for the second close: that one
// ends the program at once from a signal handler (POSIX) or the console's control handler
// (Windows), where no entry can be made and no file opened.
#pragma once

#include <memory>

#include "app/history.h"
#include "platform/file.h"

namespace qtc::app {

// One page's place among the lines a stop writes; several pages of one process each hold
// one. Page's thread only, but for WriteStopRecords.
class StopRecordSlot {
  public:
    StopRecordSlot() = default;
    ~StopRecordSlot();
    StopRecordSlot(const StopRecordSlot&) = delete;
    StopRecordSlot& operator=(const StopRecordSlot&) = delete;

    // An update begins: its line goes into `file` (the history, held open). False when
    // every place is taken; the update then has no line for a stop.
    bool Begin(std::unique_ptr<platform::HeldAppendFile> file);
    bool Held() const { return index_ >= 0; }
    // Whether a stop has taken the published line: the update's entry is written (or being
    // written as the program ends), and nothing more of it may go into the history.
    bool Taken() const;
    // The line as a stop now would write it; replaces the one before.
    void Publish(const HistoryLineParts& parts);
    // The update ends: true when its entry is the page's to write, false when a stop has
    // taken the line (written, or being written as the program ends).
    bool End();

    struct Line;  // a published line; only WriteStopRecords reads one

  private:
    int index_ = -1;
    Line* current_ = nullptr;  // what this slot last published, while it is there
    std::unique_ptr<platform::HeldAppendFile> file_;
};

// Appends every line published, each at most once, with `end` (kUtcTimestampSize
// characters) as its end time and `exit_status`; returns how many were written. Any thread;
// safe in a signal handler: no allocation, no lock.
int WriteStopRecords(const char* end, int exit_status) noexcept;

}  // namespace qtc::app
