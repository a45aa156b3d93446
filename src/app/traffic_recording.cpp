/*
 * Logs HID traffic as JSON lines by putting a recording wrapper in place of the installed HID
 * system for as long as a TrafficRecording lives. Both Start overloads open the log and hand over
 * to Begin, which writes the header, installs the wrapper and then registers an observer for
 * exchange outcomes. Reports reach the log through the wrapper, outcomes through NoteExchange,
 * which finds the log in a file-wide pointer. The destructor adds an end line unless End already
 * did, then undoes the installation.
 */
#include "app/traffic_recording.h"

#include <atomic>
#include <ctime>

#include "app/update_page.h"
#include "firmware/builtin_image.h"
#include "platform/json_text.h"
#include "platform/system.h"
#include "platform/trace.h"
#include "qtc/settings.h"
#include "qtc/version.h"
#include "transport/discovery.h"
#include "transport/hid_touch.h"

namespace qtc::app {
namespace {

// The exchange observer is a plain function with no context argument, so it reaches the log of the
// running recording through this pointer.
std::atomic<platform::TrafficLog*> active_log{nullptr};

// Logs an exchange with the start of its command, and a reason only when there is one. The length
// is capped by the command's own size because span::first must not ask for more than there is: a
// 2-byte command gives 2 bytes, a 64-byte one gives 4.
void NoteExchange(platform::PlatformHandle handle, std::span<const std::uint8_t> command,
                  std::uint8_t reply_code, transport::ExchangeOutcome outcome,
                  std::string_view reason) {
    // Loaded once, so that the null test and the write below use the same value.
    auto* log = active_log.load();
    if (!log) return;
    const char* what = outcome == transport::ExchangeOutcome::kReply     ? "reply"
                       : outcome == transport::ExchangeOutcome::kTimeOut ? "timeout"
                                                                         : "write_failed";
    const std::uint8_t code[1] = {reply_code};
    log->Line("exchange",
              ",\"handle\":" + std::to_string(handle) + ",\"command\":\"" +
                  platform::HexBytes(command.first(std::min<std::size_t>(command.size(), 4))) +
                  "\",\"reply_code\":\"" + platform::HexBytes(code) + "\",\"outcome\":\"" + what +
                  "\"" +
                  (reason.empty() ? std::string() : ",\"reason\":" + platform::JsonString(reason)));
}

// The wall-clock time now, UTC, as 2027-01-03T02:03:04Z.
std::string UtcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
#if defined(_WIN32)
    // The two functions take their arguments in opposite order. Both fill the caller's struct, not
    // the shared static one that gmtime returns.
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    // The text takes 20 characters and its terminator, so 32 bytes are enough and strftime does
    // not fail for lack of room.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Values passed through JsonString bring their own quotes, while the Hex4 ones are quoted by hand.
std::string HeaderFields(std::string_view program, std::span<const std::string> command_line) {
    std::string supported;
    for (const auto& device : settings::kSupportedDevices) {
        if (!supported.empty()) supported += ',';
        supported += '"';
        supported += platform::Hex4(device.vendor_id);
        supported += ':';
        supported += platform::Hex4(device.product_id);
        supported += '"';
    }
    std::string arguments;
    for (const auto& argument : command_line) {
        // An empty argument still adds its two quotes, so the text is empty only before the first
        // item and the commas come out right.
        if (!arguments.empty()) arguments += ',';
        arguments += platform::JsonString(argument);
    }
    // Stays a bare JSON null when the built-in image does not parse; otherwise it becomes a quoted
    // hex word.
    std::string check = "null";
    auto image = std::make_unique<firmware::FirmwareImage>();
    if (firmware::ParseBuiltInFirmwareImage(*image)) {
        check = '"';
        check += platform::Hex4(image->CheckWord());
        check += '"';
    }
    return ",\"program\":" + platform::JsonString(program) +
           ",\"version\":" + platform::JsonString(settings::kProgramVersion) + ",\"supported\":[" +
           supported + "],\"excluded_product\":\"" + platform::Hex4(settings::kExcludedProductId) +
           "\",\"image_check_word\":" + check +
           ",\"os\":" + platform::JsonString(platform::SystemDescription()) +
           ",\"start\":" + platform::JsonString(UtcNow()) + ",\"command_line\":[" + arguments +
           "],\"format\":2";
}

}  // namespace

std::unique_ptr<TrafficRecording> TrafficRecording::Start(
    const std::string& path, std::string_view program, std::string* why,
    std::span<const std::string> command_line) {
    // The constructor is private, so std::make_unique cannot be used here. A failed open returns
    // before Begin, with no wrapper or observer installed.
    std::unique_ptr<TrafficRecording> recording(new TrafficRecording());
    if (!recording->log_.Open(path, why)) return nullptr;
    return Begin(std::move(recording), program, command_line);
}

std::unique_ptr<TrafficRecording> TrafficRecording::Start(std::FILE* stream,
                                                          std::string_view program) {
    std::unique_ptr<TrafficRecording> recording(new TrafficRecording());
    if (!recording->log_.Open(stream)) return nullptr;
    return Begin(std::move(recording), program, {});
}

std::unique_ptr<TrafficRecording> TrafficRecording::Begin(
    std::unique_ptr<TrafficRecording> recording, std::string_view program,
    std::span<const std::string> command_line) {
    // Written before the wrapper and the observer are in place, so that no traffic line can come
    // ahead of the header.
    recording->log_.Line("header", HeaderFields(program, command_line));
    // Only what a replay needs: the supported devices, none of the machine's others.
    recording->hid_ = std::make_unique<platform::RecordingHidSystem>(
        *platform::Current().hid, recording->log_, [](const platform::HidAttributes& ids) {
            for (const auto& device : settings::kSupportedDevices) {
                if (transport::MatchesEntry(device.vendor_id, device.product_id, ids.vendor_id,
                                            ids.product_id)) {
                    return true;
                }
            }
            return false;
        });
    // A copy of the current services with only the HID system replaced. It holds a plain pointer
    // to the wrapper, so hid_ must outlive services_; the order of the members sees to that.
    platform::Services services = platform::Current();
    services.hid = recording->hid_.get();
    recording->services_ = std::make_unique<platform::ScopedServices>(services);
    // Stored before the observer is registered, so that the first exchange observed already finds
    // its log.
    active_log.store(&recording->log_);
    transport::SetExchangeObserver(&NoteExchange);
    return recording;
}

std::unique_ptr<TrafficRecording> TrafficRecording::FromEnvironment(std::string_view program) {
    const auto path = platform::EnvironmentText(kRecordVariable);
    // A variable that is set but empty counts as unset.
    if (!path || path->empty()) return nullptr;
    std::string why;
    auto recording = Start(*path, program, &why);
    if (!recording) platform::Trace("no recording: " + *path + ": " + why);
    return recording;
}

// Only the first call writes its status; it also keeps the destructor from adding a second end
// line.
void TrafficRecording::End(int exit_status) {
    if (ended_) return;
    ended_ = true;
    log_.Line("end", ",\"status\":" + std::to_string(exit_status));
}

// The end line goes out while the log is still installed. The observer is removed before the
// pointer it reads is cleared.
TrafficRecording::~TrafficRecording() {
    if (!ended_) log_.Line("end", ",\"status\":null");
    if (!log_.Error().empty()) platform::Trace("the recording is incomplete: " + log_.Error());
    transport::SetExchangeObserver(nullptr);
    active_log.store(nullptr);
    // Ends the use of the wrapper before the members are destroyed, since the scoped services
    // still point to it.
    services_.reset();
}

}  // namespace qtc::app
