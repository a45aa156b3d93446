#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "platform/json_text.h"

namespace qtc::platform {

// One JSON object a line, each with the time since the log was opened in protocol
// milliseconds ("t"), so that a replay keeps the recorded pace whatever clock ran it. Any
// thread may write. Lines go to the file from a thread of the log's own every
// kFlushPeriodMs, written outside the lock that `Line` takes, so that no exchange waits for
// the disk; at most that much is lost when the program is killed. While the file takes
// nothing (a stalled disk, a full pipe), lines queue up to kMaxPendingBytes, the batch the
// writer holds included; past that they are dropped and counted, and a "dropped" line with
// their number follows once the file takes lines again.
class TrafficLog {
  public:
    // Opens (creates or truncates) `path`; false with `why` set when it cannot.
    bool Open(const std::string& path, std::string* why = nullptr);
    // Writes to a stream opened by the caller (a pipe, say), which the log then owns.
    bool Open(std::FILE* stream);
    // Writes what is pending and closes the file.
    ~TrafficLog();
    TrafficLog() = default;
    TrafficLog(const TrafficLog&) = delete;
    TrafficLog& operator=(const TrafficLog&) = delete;

    static constexpr unsigned kFlushPeriodMs = 100;
    static constexpr std::size_t kMaxPendingBytes = std::size_t{4} << 20;

    // Writes {"t":...,"ev":event<fields>}; `fields` is empty or starts with a comma.
    void Line(std::string_view event, std::string_view fields);

    bool IsOpen() const;
    // The first write error, in words; empty while none happened.
    std::string Error() const;

    // Lines dropped so far because the file did not take them in time.
    std::uint64_t Dropped() const;

  private:
    void Writer();
    // Takes what is pending (and the note of what was dropped); called with the lock held.
    std::string TakeLocked();
    // Writes `batch`; true when it was written whole. Called without the lock: only the
    // writer thread, or the destructor once it has ended, writes.
    bool WriteOut(const std::string& batch);
    std::string LineText(std::string_view event, std::string_view fields) const;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::string pending_;
    std::size_t writing_ = 0;    // bytes of the batch the writer has taken and not yet written
    std::uint64_t dropped_ = 0;  // since the last note
    std::uint64_t dropped_total_ = 0;  // since the start
    bool closing_ = false;
    std::thread writer_;
    std::FILE* file_ = nullptr;
    std::chrono::steady_clock::time_point start_{};
    double protocol_per_real_ = 1.0;
    std::string error_;
};

// Lower-case hex, two digits a byte, no separators.
std::string HexBytes(std::span<const std::uint8_t> bytes);
std::string Hex4(std::uint16_t value);

}  // namespace qtc::platform
