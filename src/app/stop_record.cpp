#include "app/stop_record.h"

#include <atomic>
#include <cstring>

#include "platform/records.h"
#include "platform/trace.h"

namespace qtc::app {

struct StopRecordSlot::Line {
    const platform::HeldAppendFile* file;
    HistoryLineParts parts;  // the tail with its line end
    Line* next_taken = nullptr;
};

namespace {

// A line passes from a page to a stop through its place here, never by a lock (a signal
// handler cannot take one): the page publishes a whole line with one compare-exchange and
// the stop takes it with one exchange that leaves the place empty. Whoever moved a line out
// owns it: the page frees only a line that its own compare-exchange took back (so no stop
// can hold it), and a line a stop took is never freed, nor its file closed, since the
// program ends with the stop. The places are static, so they outlive every page.
constexpr int kPlaces = 16;
std::atomic<StopRecordSlot::Line*> g_lines[kPlaces];
std::atomic<bool> g_taken_places[kPlaces];
// The lines stops took, kept to the end as the program ends (and seen as kept, not lost, by
// a leak checker).
std::atomic<StopRecordSlot::Line*> g_taken_lines{nullptr};
static_assert(std::atomic<StopRecordSlot::Line*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace

StopRecordSlot::~StopRecordSlot() {
    End();
}

bool StopRecordSlot::Begin(std::unique_ptr<platform::HeldAppendFile> file) {
    End();
    for (int i = 0; i < kPlaces; ++i) {
        bool taken = false;
        if (g_taken_places[i].compare_exchange_strong(taken, true)) {
            index_ = i;
            file_ = std::move(file);
            return true;
        }
    }
    platform::Trace("no place for a stop's history line: every one is taken");
    return false;
}

void StopRecordSlot::Publish(const HistoryLineParts& parts) {
    if (index_ < 0) return;
    auto* fresh = new Line{file_.get(), parts};
    fresh->parts.tail += '\n';
    Line* expected = current_;
    if (g_lines[index_].compare_exchange_strong(expected, fresh)) {
        delete current_;
        current_ = fresh;
    } else {
        // A stop took the line before: it is the update's entry; nothing more goes out.
        delete fresh;
    }
}

bool StopRecordSlot::Taken() const {
    return index_ >= 0 && current_ && g_lines[index_].load() != current_;
}

bool StopRecordSlot::End() {
    if (index_ < 0) return true;
    if (current_) {
        Line* expected = current_;
        if (!g_lines[index_].compare_exchange_strong(expected, nullptr)) {
            // The stop owns the line and uses the file: both stay, and so does the place.
            current_ = nullptr;
            index_ = -1;
            static_cast<void>(file_.release());
            return false;
        }
        delete current_;
        current_ = nullptr;
    }
    file_.reset();
    g_taken_places[index_] = false;
    index_ = -1;
    return true;
}

int WriteStopRecords(const char* end, int exit_status) noexcept {
    char end_text[platform::kUtcTimestampSize + 2];
    end_text[0] = '"';
    std::memcpy(end_text + 1, end, platform::kUtcTimestampSize);
    end_text[sizeof end_text - 1] = '"';
    char status_text[12];
    std::size_t status_size = 0;
    unsigned status = exit_status < 0 ? 0u : static_cast<unsigned>(exit_status);
    do {
        status_text[sizeof status_text - 1 - status_size++] = static_cast<char>('0' + status % 10);
        status /= 10;
    } while (status != 0 && status_size < sizeof status_text);
    const std::string_view status_view(status_text + sizeof status_text - status_size, status_size);
    int written = 0;
    for (auto& place : g_lines) {
        StopRecordSlot::Line* line = place.exchange(nullptr);
        if (!line) continue;
        line->next_taken = g_taken_lines.exchange(line);
        if (!line->file) continue;
        const std::string_view pieces[] = {line->parts.head,
                                           {end_text, sizeof end_text},
                                           line->parts.middle,
                                           status_view,
                                           line->parts.tail};
        if (line->file->AppendNow(pieces, std::size(pieces))) ++written;
    }
    return written;
}

}  // namespace qtc::app
