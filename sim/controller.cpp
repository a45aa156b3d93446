#include "sim/controller.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <thread>

#include "sim/controller_timer.h"
#include "sim/recording.h"

namespace qtc::sim {

namespace {

// The layout has to agree with the reports sent below. Report 1 is 1 tip bit, 7 padding bits and
// two 16-bit coordinates, so 5 bytes after the ID, as Touch builds them. The vendor maximum of 255
// takes the two-byte form because a one-byte 0xFF would read as -1.
constexpr std::uint8_t kDescriptor[] = {
    // Digitizer: a touch screen with one finger, tip switch and 12-bit X and Y.
    0x05, 0x0D,        // Usage Page (Digitizer)
    0x09, 0x04,        // Usage (Touch Screen)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x01,        //   Report ID (1)
    0x09, 0x22,        //   Usage (Finger)
    0xA1, 0x02,        //   Collection (Logical)
    0x09, 0x42,        //     Usage (Tip Switch)
    0x15, 0x00,        //     Logical Minimum (0)
    0x25, 0x01,        //     Logical Maximum (1)
    0x75, 0x01,        //     Report Size (1)
    0x95, 0x01,        //     Report Count (1)
    0x81, 0x02,        //     Input (Data, Variable, Absolute)
    0x75, 0x07,        //     Report Size (7)
    0x81, 0x03,        //     Input (Constant)
    0x05, 0x01,        //     Usage Page (Generic Desktop)
    0x09, 0x30,        //     Usage (X)
    0x09, 0x31,        //     Usage (Y)
    0x26, 0xFF, 0x0F,  //     Logical Maximum (4095)
    0x75, 0x10,        //     Report Size (16)
    0x95, 0x02,        //     Report Count (2)
    0x81, 0x02,        //     Input (Data, Variable, Absolute)
    0xC0,              //   End Collection
    0xC0,              // End Collection
    // Vendor: the command channel, 63 data bytes each way.
    0x06, 0x00, 0xFF,  // Usage Page (0xFF00)
    0x09, 0x01,        // Usage (1)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x03,        //   Report ID (3)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x3F,        //   Report Count (63)
    0x09, 0x01,        //   Usage (1)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0x09, 0x01,        //   Usage (1)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0xC0,              // End Collection
};

}  // namespace

// A controller that starts in the loader has no valid application, so a restart brings it back to
// the loader until an image has been accepted.
Controller::Controller(Scenario scenario)
    : scenario_(std::move(scenario)),
      timer_(std::make_unique<Timer>()),
      mode_(scenario_.start_in_loader ? Mode::kLoader : Mode::kApplication),
      app_valid_(!scenario_.start_in_loader),
      product_id_(scenario_.start_in_loader ? scenario_.loader_product_id
                                            : scenario_.app_product_id),
      version_(scenario_.version),
      setting_(scenario_.setting) {}

Controller::~Controller() {
    Stop();
}

// Only the first call counts, and none after Stop. A controller unplugged before this keeps the
// sink and joins at its replug.
void Controller::Start(ControllerSink& sink) {
    std::lock_guard lock(mutex_);
    if (stopped_ || sink_) return;
    sink_ = &sink;
    if (!unplugged_) Join();
    if (scenario_.touch_period_ms > 0) {
        StartTouchesLocked(scenario_.touch_period_ms, scenario_.touch_count);
    }
    // This chain of touches is separate from the numbered streams, so StopTouches does not end it.
    if (scenario_.digitizer_touch_period_ms > 0) {
        const std::uint32_t count = scenario_.digitizer_touch_count;
        timer_->After(scenario_.digitizer_touch_period_ms,
                      [this, count] { DigitizerTouch(count); });
    }
}

void Controller::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    // mutex_ must be free here: a running action may be waiting for it, and the timer's Stop waits
    // for that action. Setting stopped_ first makes such an action return without effect. Since
    // this joins the timer's thread, it must not be called from a sink callback that runs on it.
    timer_->Stop();
}

std::span<const std::uint8_t> Controller::ReportDescriptor() {
    return kDescriptor;
}

std::span<const std::uint8_t> Controller::Descriptor() const {
    if (scenario_.replay && !scenario_.replay->report_descriptor.empty()) {
        return scenario_.replay->report_descriptor;
    }
    return kDescriptor;
}

std::uint16_t Controller::ProductId() const {
    std::lock_guard lock(mutex_);
    return product_id_;
}

ControllerState Controller::State() const {
    std::lock_guard lock(mutex_);
    // Filled by position, so the order must match the fields of ControllerState. One lock over the
    // whole copy keeps the values consistent with each other.
    ControllerState state{mode_,     on_bus_,   app_valid_,      product_id_,    version_,
                          restarts_, commands_, blocks_written_, stored_.size(), touch_reports_};
    state.plugged = !unplugged_;
    state.unplugs = unplugs_;
    state.setting = setting_;
    state.digitizer_touch_reports = digitizer_touch_reports_;
    state.lingering_commands = lingering_commands_;
    state.replayed = replay_next_;
    state.replay_error = replay_error_;
    state.erases = erases_;
    state.block_writes = block_writes_;
    state.checks = checks_;
    return state;
}

bool Controller::HostOutput(std::span<const std::uint8_t> report) {
    std::lock_guard lock(mutex_);
    return Take(report);
}

bool Controller::HostOutput(std::span<const std::uint8_t> report, std::uint64_t stay) {
    std::lock_guard lock(mutex_);
    // generation_ goes up whenever the controller leaves the bus. A write that belongs to an
    // earlier stay is swallowed and reported as successful, without reaching the controller as it
    // is now.
    return stay != generation_ || Take(report);
}

void Controller::Unplug() {
    std::lock_guard lock(mutex_);
    if (!stopped_) UnplugLocked();
}

void Controller::Replug() {
    std::lock_guard lock(mutex_);
    if (!stopped_) ReplugLocked();
}

void Controller::Emit(Collection collection, std::span<const std::uint8_t> report) {
    // Reports made while off the bus are dropped, not queued.
    if (on_bus_ && sink_) sink_->OnInput(collection, report);
}

void Controller::StartTouches(platform::Millis period_ms, std::uint32_t count) {
    std::lock_guard lock(mutex_);
    if (period_ms == 0 || stopped_) return;
    StartTouchesLocked(period_ms, count);
}

void Controller::StopTouches() {
    std::lock_guard lock(mutex_);
    // Streams are numbered from a counter raised before use, so 0 stands for none and the pending
    // Touch finds no match.
    touch_stream_ = 0;
}

void Controller::StartTouchesLocked(platform::Millis period_ms, std::uint32_t count) {
    // A new number ends the stream before it: its pending Touch sees the difference and does not
    // schedule itself again. A count of 0 means no limit.
    touch_stream_ = ++touch_streams_;
    touch_period_ms_ = period_ms;
    touch_left_ = count;
    const auto stream = touch_stream_;
    timer_->After(period_ms, [this, stream] { Touch(stream); });
}

void Controller::Touch(std::uint64_t stream) {
    std::lock_guard lock(mutex_);
    if (stopped_ || stream != touch_stream_) return;
    if (on_bus_) {
        // The steps spread the points and the remainder keeps them within the descriptor's 0 to
        // 4095: report 43 has x = 4171 % 4096 = 75. Every eighth report, starting with number 7,
        // has the tip up.
        const auto i = touch_reports_++;
        const auto x = static_cast<std::uint16_t>(i * 97 % 4096);
        const auto y = static_cast<std::uint16_t>(i * 61 % 4096);
        const std::uint8_t tip = i % 8 == 7 ? 0 : 1;
        const std::uint8_t digitizer[kDigitizerInputLength] = {
            kDigitizerReportId,           tip,
            static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(x >> 8),
            static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(y >> 8)};
        // Bytes 2 and 3 repeat the last command's, so that a host that took touch reports
        // for replies would be caught out.
        Report vendor{kVendorReportId,
                      0x85,
                      last_command_,
                      last_sub_,
                      tip,
                      static_cast<std::uint8_t>(x >> 4),
                      static_cast<std::uint8_t>(y >> 4)};
        Emit(Collection::kDigitizer, digitizer);
        Emit(Collection::kVendor, vendor);
        // Only touches sent on the bus use up the count. Off the bus the timer keeps ticking, and
        // the stream resumes after the next join.
        if (touch_left_ > 0 && --touch_left_ == 0) {
            touch_stream_ = 0;
            return;
        }
    }
    timer_->After(touch_period_ms_, [this, stream] { Touch(stream); });
}

void Controller::DigitizerTouch(std::uint32_t left) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    if (on_bus_) {
        ++digitizer_touch_reports_;
        // Byte 1 could be a reply's length, bytes 2 and 3 are the last command's code and
        // sub-code: only the report ID tells it from a reply.
        const std::uint8_t report[kDigitizerInputLength] = {kDigitizerReportId, 0x03, last_command_,
                                                            last_sub_,          0x01, 0x00};
        Emit(Collection::kDigitizer, report);
        // The remaining count travels with the timer: 1 marks the last report, while 0 never gets
        // here and so runs until Stop.
        if (left == 1) return;
        if (left > 1) --left;
    }
    timer_->After(scenario_.digitizer_touch_period_ms, [this, left] { DigitizerTouch(left); });
}

}  // namespace qtc::sim
