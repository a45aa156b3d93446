#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace qtc::platform {

// One JSON object a line, each with the time since the log was opened in protocol
// milliseconds ("t"), so that a replay keeps the recorded pace whatever clock ran it.
// Lines are flushed as they are written: a recording is most wanted after a crash or a
// pulled cable. Any thread may write.
class TrafficLog {
  public:
    // Opens (creates or truncates) `path`; false with `why` set when it cannot.
    bool Open(const std::string& path, std::string* why = nullptr);
    ~TrafficLog();

    // Writes {"t":...,"ev":event<fields>}; `fields` is empty or starts with a comma.
    void Line(std::string_view event, std::string_view fields);

    bool IsOpen() const;
    // The first write error, in words; empty while none happened.
    std::string Error() const;

  private:
    mutable std::mutex mutex_;
    std::FILE* file_ = nullptr;
    std::chrono::steady_clock::time_point start_{};
    double protocol_per_real_ = 1.0;
    std::string error_;
};

// Lower-case hex, two digits a byte, no separators.
std::string HexBytes(std::span<const std::uint8_t> bytes);
std::string Hex4(std::uint16_t value);
// A JSON string literal, quotes included, with control characters and non-ASCII bytes
// escaped so that the line stays valid whatever a device calls itself.
std::string JsonString(std::string_view text);

}  // namespace qtc::platform
