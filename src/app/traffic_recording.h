#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/recording_hid.h"
#include "platform/services.h"
#include "platform/traffic_log.h"

namespace qtc::app {

// Names the recording's file for a program that takes no arguments (the window).
inline constexpr const char* kRecordVariable = "QTC3300_RECORD";

// A recording of every report, open, close and notice between the program and the HID
// system, one JSON object a line, for handing a real controller's behaviour to the
// emulator's replay. While it lives, the installed HID system is wrapped by one that
// writes the log, and every exchange's outcome is noted.
class TrafficRecording {
  public:
    // Opens `path` and writes the header (`program`, its version, the supported-device
    // table and the built-in image's check word). nullptr with `why` set when the file
    // cannot be opened. Start it before any channel opens; one at a time.
    // `command_line`, when given, goes into the header for the person who gets the file.
    static std::unique_ptr<TrafficRecording> Start(const std::string& path,
                                                   std::string_view program, std::string* why,
                                                   std::span<const std::string> command_line = {});
    // The same into a stream the caller opened (a pipe, say), which the recording owns.
    static std::unique_ptr<TrafficRecording> Start(std::FILE* stream, std::string_view program);
    // The last line: how the program ends (its exit status). Without it, the recording ends
    // with an end line that has no status (the window's).
    void End(int exit_status);
    // The recording that QTC3300_RECORD names, if any; a file that cannot be opened is
    // reported on the trace and the program goes on without one.
    static std::unique_ptr<TrafficRecording> FromEnvironment(std::string_view program);
    ~TrafficRecording();
    TrafficRecording(const TrafficRecording&) = delete;
    TrafficRecording& operator=(const TrafficRecording&) = delete;

    // The first write error in words; empty while the recording is whole.
    std::string Error() const { return log_.Error(); }

    // Lines the file did not take in time, dropped rather than make an exchange wait.
    std::uint64_t Dropped() const { return log_.Dropped(); }

  private:
    TrafficRecording() = default;
    static std::unique_ptr<TrafficRecording> Begin(std::unique_ptr<TrafficRecording> recording,
                                                   std::string_view program,
                                                   std::span<const std::string> command_line);

    platform::TrafficLog log_;
    bool ended_ = false;
    std::unique_ptr<platform::RecordingHidSystem> hid_;
    std::unique_ptr<platform::ScopedServices> services_;
};

}  // namespace qtc::app
