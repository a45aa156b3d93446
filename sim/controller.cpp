#include "sim/controller.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <thread>

#include "sim/recording.h"

namespace qtc::sim {

namespace {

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

constexpr std::uint8_t kCommandE = 0x45;
constexpr std::uint8_t kCommandF = 0x46;
constexpr std::uint8_t kCommandVersion = 0x44;
constexpr std::uint8_t kCommandLoader = 0x39;
constexpr std::uint8_t kCommandParameter = 0x34;
constexpr std::uint8_t kReplyParameter = 0x33;
constexpr std::uint8_t kCommandReset = 0x67;
constexpr std::uint8_t kCommandIap = 0x3A;
constexpr std::uint8_t kIapWriteBlock = 0x01;
constexpr std::uint8_t kIapErase = 0x04;
constexpr std::uint8_t kIapCheck = 0x05;
constexpr std::uint8_t kIapInvalidate = 0xFE;
constexpr std::uint8_t kIapRestart = 0xFF;
constexpr std::uint8_t kReportIdParameter = 7;

// Only the first 65535 written bytes can ever be checked: the byte count has 16 bits.
constexpr std::size_t kMaxStored = 0xFFFF;
constexpr std::size_t kMaxBlockData = kVendorReportLength - 7;

// The time limit the host gives the reply; a late reply comes after it.
platform::Millis ReplyLimit(std::uint8_t command, std::uint8_t sub) {
    const bool long_running =
        command == kCommandReset || (command == kCommandIap && sub == kIapCheck);
    return long_running ? 10000 : 3000;
}

// A sub-code of another reply of the same command family, so that a waiter for the right
// one never takes it.
std::uint8_t WrongSub(std::uint8_t code, std::uint8_t sub) {
    if (code == kCommandLoader) return sub == 1 ? 2 : sub == 2 ? 4 : 1;
    return sub == kIapWriteBlock ? kIapErase : kIapWriteBlock;
}

}  // namespace

// Runs actions on a thread of its own after delays in protocol time.
class Controller::Timer {
  public:
    Timer() : thread_([this] { Run(); }) {}
    ~Timer() { Stop(); }

    void After(platform::Millis ms, std::function<void()> action) {
        const auto due =
            std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(platform::RealTime(ms));
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        due_.emplace(due, std::move(action));
        wake_.notify_one();
    }

    // Drops what is pending and waits for a running action. Not from the timer's thread.
    void Stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            due_.clear();
            wake_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
    }

  private:
    void Run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (due_.empty()) {
                wake_.wait(lock);
                continue;
            }
            const auto first = due_.begin();
            // A copy: the entry may be gone by the time the wait returns.
            const auto when = first->first;
            if (when > std::chrono::steady_clock::now()) {
                wake_.wait_until(lock, when);
                continue;
            }
            auto action = std::move(first->second);
            due_.erase(first);
            lock.unlock();
            action();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due_;
    bool stopping_ = false;
    std::thread thread_;  // last: runs once the members above exist
};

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

void Controller::Start(ControllerSink& sink) {
    std::lock_guard lock(mutex_);
    if (stopped_ || sink_) return;
    sink_ = &sink;
    if (!unplugged_) Join();
    if (scenario_.touch_period_ms > 0) {
        StartTouchesLocked(scenario_.touch_period_ms, scenario_.touch_count);
    }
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

bool Controller::Take(std::span<const std::uint8_t> report) {
    // A controller that took a restart command takes nothing more.
    if (stopped_ || !on_bus_ || resetting_ || report.size() < 3 || report[0] != kVendorReportId) {
        return true;
    }
    if (scenario_.replay) {
        ++commands_;
        return TakeReplayed(report);
    }
    Report command{};
    std::copy_n(report.begin(), std::min(report.size(), command.size()), command.begin());
    // A failed write counts as an occurrence, so that `writefail=45@1` fails only the
    // first attempt and its resend gets through.
    ++by_command_[command[2]];
    ++by_command_sub_[command[2] << 8 | command[3]];
    if (AnyHits(scenario_.write_fail, command)) return false;
    ++commands_;
    last_command_ = command[2];
    last_sub_ = command[3];
    if (lingering_) lingering_commands_.push_back(command[2]);

    if (AnyHits(scenario_.unplug, command)) {
        UnplugLocked();
        const auto unplug = unplugs_;
        timer_->After(scenario_.replug_ms, [this, unplug] {
            std::lock_guard later(mutex_);
            // A test's own Replug (and Unplug) in the meantime takes over.
            if (!stopped_ && unplug == unplugs_) ReplugLocked();
        });
        return true;
    }
    if (AnyHits(scenario_.leave, command)) {
        LeaveAndRestart();
        return true;
    }
    if (command[2] == kCommandIap && command[3] == kIapRestart) {
        // The restart has no reply to lose: a dropped one is a restart the controller
        // never got.
        if (AnyHits(scenario_.drop, command) || lingering_) return true;
        if (mode_ == Mode::kLoader && scenario_.linger_ms > 0) {
            Linger();
        } else {
            Reset();
        }
        return true;
    }
    // The command takes effect even when its reply is lost or late.
    Report reply{};
    if (!Answer(command, reply)) return true;
    if (AnyHits(scenario_.drop, command)) return true;
    if (AnyHits(scenario_.wrong_sub, command)) reply[3] = WrongSub(reply[2], reply[3]);
    platform::Millis delay = 0;
    if (AnyHits(scenario_.late, command)) {
        delay = ReplyLimit(command[2], command[3]) + scenario_.late_by_ms;
    } else if (AnyHits(scenario_.slow_reply, command)) {
        delay = scenario_.slow_by_ms;
    }
    if (delay > 0) {
        const auto generation = generation_;
        timer_->After(delay, [this, generation, reply] {
            std::lock_guard later(mutex_);
            if (!stopped_ && generation == generation_) Emit(Collection::kVendor, reply);
        });
        return true;
    }
    Emit(Collection::kVendor, reply);
    return true;
}

bool Controller::Answer(const Report& command, Report& reply) {
    const std::uint8_t code = command[2];
    const std::uint8_t sub = command[3];
    reply[0] = kVendorReportId;
    reply[2] = code;
    switch (code) {
        case kCommandE:
        case kCommandF:
        case kCommandVersion: {
            const std::string& text = code == kCommandE   ? scenario_.string_e
                                      : code == kCommandF ? scenario_.string_f
                                                          : version_;
            const auto length = std::min(text.size(), kMaxTextLength);
            reply[1] = static_cast<std::uint8_t>(1 + length);
            std::copy_n(text.begin(), length, reply.begin() + 3);
            return true;
        }
        case kCommandLoader:
            if (sub == 0) {
                reply = {kVendorReportId, 3, code, 0x01,
                         mode_ == Mode::kLoader ? std::uint8_t{1} : std::uint8_t{0}};
            } else if (sub == 1) {
                reply = {kVendorReportId, 3, code, 0x02, 1};
            } else if (sub == 2) {
                reply = {kVendorReportId,       5, code, 0x04, scenario_.loader_major,
                         scenario_.loader_minor};
            } else {
                return false;
            }
            return true;
        case kCommandParameter:
            if (sub != kReportIdParameter) return false;
            if (command[4] != 0xFF) setting_ = {command[4], command[5]};
            reply = {kVendorReportId, 4, kReplyParameter, sub, setting_[0], setting_[1]};
            return true;
        case kCommandReset:
            setting_ = scenario_.setting;
            reply = {kVendorReportId, 2, code, 0};
            return true;
        case kCommandIap:
            break;
        default:
            return false;
    }

    reply[3] = sub;
    switch (sub) {
        case kIapInvalidate:
            if (!std::equal(scenario_.guard.begin(), scenario_.guard.end(), command.begin() + 4)) {
                return false;
            }
            app_valid_ = false;
            image_accepted_ = false;
            reply[1] = 2;
            return true;
        case kIapErase: {
            ++erases_;
            const bool fail = scenario_.erase_fail && scenario_.erase_fail->Hits(erases_);
            // The application cannot erase itself.
            const bool erase = mode_ == Mode::kLoader && !fail;
            if (erase) {
                erased_ = true;
                app_valid_ = false;
                image_accepted_ = false;
                stored_.clear();
                blocks_written_ = 0;
                has_last_block_ = false;
            }
            reply[1] = 3;
            reply[4] = erase ? 1 : 0;
            return true;
        }
        case kIapWriteBlock: {
            ++block_writes_;
            std::uint8_t sum = 0;
            const bool stored = StoreBlock(command, sum);
            if (scenario_.bad_echo && scenario_.bad_echo->Hits(block_writes_)) sum ^= 0x01;
            reply[1] = 6;
            reply[4] = command[4];
            reply[5] = command[5];
            reply[6] = sum;
            reply[7] = stored ? 1 : 0;
            return true;
        }
        case kIapCheck: {
            ++checks_;
            const auto byte_count = static_cast<std::uint16_t>(command[4] | command[5] << 8);
            const auto check_word = static_cast<std::uint16_t>(command[6] | command[7] << 8);
            bool accept = CheckImage(byte_count, check_word);
            if (scenario_.check_fail && scenario_.check_fail->Hits(checks_)) accept = false;
            if (accept) image_accepted_ = true;
            reply[1] = 3;
            reply[4] = accept ? 1 : 0;
            return true;
        }
        default:
            return false;
    }
}

bool Controller::StoreBlock(const Report& command, std::uint8_t& sum) {
    // The length byte counts sub-command, page, block and sum before the data; whatever
    // it claims, only the bytes inside the report are taken.
    const std::size_t n = command[1] < 5 ? 0 : std::min<std::size_t>(command[1] - 5, kMaxBlockData);
    const auto data = std::span<const std::uint8_t>(command).subspan(7, n);
    unsigned total = 0x55;
    for (auto b : data) total += b;
    sum = static_cast<std::uint8_t>(total);
    if (!erased_) return false;

    const std::uint8_t page = command[4];
    const std::uint8_t block = command[5];
    if (has_last_block_ && page == last_page_ && block == last_block_) {
        // The host sends a block again when its echo was lost or wrong.
        stored_.resize(stored_.size() - last_block_length_);
    } else {
        ++blocks_written_;
    }
    const auto room = kMaxStored - stored_.size();
    const auto kept = std::min(room, data.size());
    stored_.insert(stored_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(kept));
    has_last_block_ = true;
    last_page_ = page;
    last_block_ = block;
    last_block_length_ = kept;
    return true;
}

bool Controller::CheckImage(std::uint16_t byte_count, std::uint16_t check_word) const {
    if (!erased_ || stored_.size() < byte_count) return false;
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < byte_count; ++i) sum = static_cast<std::uint16_t>(sum + stored_[i]);
    return sum == check_word;
}

void Controller::Reset() {
    if (scenario_.reset_leave_ms == 0) {
        LeaveAndRestart();
        return;
    }
    resetting_ = true;
    const auto generation = generation_;
    timer_->After(scenario_.reset_leave_ms, [this, generation] {
        std::lock_guard lock(mutex_);
        if (!stopped_ && generation == generation_ && resetting_) LeaveAndRestart();
    });
}

void Controller::Linger() {
    lingering_ = true;
    const auto generation = generation_;
    timer_->After(scenario_.linger_ms, [this, generation] {
        std::lock_guard lock(mutex_);
        if (stopped_ || generation != generation_ || !lingering_) return;
        lingering_ = false;
        Reset();
    });
}

void Controller::LeaveAndRestart() {
    ++generation_;
    ++restarts_;
    resetting_ = false;
    lingering_ = false;
    if (on_bus_) {
        on_bus_ = false;
        sink_->OnLeave();
    }
    erased_ = false;
    has_last_block_ = false;
    if (image_accepted_) {
        app_valid_ = true;
        version_ = scenario_.new_version;
        image_accepted_ = false;
    }
    if (scenario_.no_return && scenario_.no_return->Hits(restarts_)) {
        hung_ = true;
        return;
    }
    platform::Millis delay = scenario_.restart_ms;
    for (const auto& slow : scenario_.slow) {
        if (slow.when.Hits(restarts_)) delay = slow.delay_ms;
    }
    restarting_ = true;
    const auto restart = restarts_;
    timer_->After(delay, [this, restart] {
        std::lock_guard lock(mutex_);
        if (stopped_ || restart != restarts_) return;
        restarting_ = false;
        Mode mode = app_valid_ ? Mode::kApplication : Mode::kLoader;
        if (scenario_.wrong_mode && scenario_.wrong_mode->Hits(restarts_)) {
            mode = mode == Mode::kApplication ? Mode::kLoader : Mode::kApplication;
        }
        mode_ = mode;
        if (!unplugged_) Join();
    });
}

void Controller::UnplugLocked() {
    if (unplugged_) return;
    unplugged_ = true;
    ++unplugs_;
    if (resetting_ || lingering_) {
        // Pulled between the restart command and its leaving: the restart goes on.
        LeaveAndRestart();
    } else if (on_bus_) {
        on_bus_ = false;
        ++generation_;
        sink_->OnLeave();
    }
}

void Controller::ReplugLocked() {
    if (!unplugged_) return;
    unplugged_ = false;
    if (sink_ && !on_bus_ && !restarting_ && !hung_) Join();
}

void Controller::Join() {
    product_id_ =
        mode_ == Mode::kApplication ? scenario_.app_product_id : scenario_.loader_product_id;
    on_bus_ = true;
    sink_->OnJoin(product_id_);
}

void Controller::Emit(Collection collection, std::span<const std::uint8_t> report) {
    if (on_bus_ && sink_) sink_->OnInput(collection, report);
}

void Controller::StartTouches(platform::Millis period_ms, std::uint32_t count) {
    std::lock_guard lock(mutex_);
    if (period_ms == 0 || stopped_) return;
    StartTouchesLocked(period_ms, count);
}

void Controller::StopTouches() {
    std::lock_guard lock(mutex_);
    touch_stream_ = 0;
}

void Controller::StartTouchesLocked(platform::Millis period_ms, std::uint32_t count) {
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
        if (left == 1) return;
        if (left > 1) --left;
    }
    timer_->After(scenario_.digitizer_touch_period_ms, [this, left] { DigitizerTouch(left); });
}

namespace {

// Equal as reports: the same bytes, a longer one only zeros past the other's end.
bool SameReport(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() < b.size()) std::swap(a, b);
    if (!std::equal(b.begin(), b.end(), a.begin())) return false;
    return std::all_of(a.begin() + static_cast<std::ptrdiff_t>(b.size()), a.end(),
                       [](std::uint8_t x) { return x == 0; });
}

constexpr platform::Millis kReplayAtOnceMs = 1;

}  // namespace

bool Controller::TakeReplayed(std::span<const std::uint8_t> report) {
    if (!replay_error_.empty()) return true;
    // Whatever the recording shows before this command has happened by now, however late
    // its timer is; a command that finds the controller gone that way never reached it.
    // A return is seen through a listing, and waits for the one that showed it.
    std::size_t due = replay_done_;
    while (due < replay_pending_.size() &&
           (replay_pending_[due]->kind != ReplayAction::Kind::kJoin ||
            replay_pending_[due]->listings < replay_listings_)) {
        ++due;
    }
    CatchUpReplay(due);
    if (!on_bus_) return false;
    const auto& steps = scenario_.replay->steps;
    const std::vector<std::uint8_t> received(report.begin(), report.end());
    if (replay_next_ >= steps.size()) {
        EndReplay("command " + std::to_string(replay_next_ + 1) +
                  " is past the end of the recording (" + std::to_string(steps.size()) +
                  " commands); received " + SpacedHex(received));
        return true;
    }
    const auto& step = steps[replay_next_];
    if (!SameReport(step.command, report)) {
        std::size_t at = 0;
        while (at < step.command.size() && at < received.size() &&
               step.command[at] == received[at]) {
            ++at;
        }
        EndReplay("command " + std::to_string(replay_next_ + 1) + " (recording line " +
                  std::to_string(step.line) + ") differs at byte " + std::to_string(at) +
                  ": expected " + SpacedHex(step.command) + ", received " + SpacedHex(received));
        return true;
    }
    ++replay_next_;
    replay_listings_ = 0;
    replay_pending_.clear();
    replay_done_ = 0;
    if (step.write_fails) return false;
    for (const auto& action : step.actions) replay_pending_.push_back(&action);
    // Replies this close after their command go out at once, as the emulator's own do.
    while (replay_done_ < replay_pending_.size()) {
        const auto& action = *replay_pending_[replay_done_];
        if (action.kind != ReplayAction::Kind::kInput || action.after_ms > kReplayAtOnceMs) break;
        ApplyReplayed(action);
        ++replay_done_;
    }
    const auto matched = replay_next_;
    for (std::size_t i = replay_done_; i < replay_pending_.size(); ++i) {
        timer_->After(replay_pending_[i]->after_ms, [this, matched, i] {
            std::lock_guard later(mutex_);
            if (!stopped_ && replay_error_.empty() && matched == replay_next_) CatchUpReplay(i + 1);
        });
    }
    return true;
}

void Controller::CatchUpReplay(std::size_t count) {
    while (replay_done_ < std::min(count, replay_pending_.size())) {
        ApplyReplayed(*replay_pending_[replay_done_++]);
    }
}

void Controller::HostListing() {
    std::lock_guard lock(mutex_);
    if (stopped_ || !scenario_.replay || !replay_error_.empty()) return;
    ++replay_listings_;
    // What the recording shows before the host's listing number N since the last command
    // is there when it lists.
    std::size_t count = replay_done_;
    while (count < replay_pending_.size() && replay_pending_[count]->listings < replay_listings_) {
        ++count;
    }
    CatchUpReplay(count);
}

void Controller::ApplyReplayed(const ReplayAction& action) {
    switch (action.kind) {
        case ReplayAction::Kind::kInput:
            Emit(action.vendor ? Collection::kVendor : Collection::kDigitizer, action.report);
            break;
        case ReplayAction::Kind::kLeave:
            if (on_bus_) {
                on_bus_ = false;
                ++generation_;
                ++restarts_;
                sink_->OnLeave();
            }
            break;
        case ReplayAction::Kind::kJoin:
            if (!on_bus_ && !unplugged_) {
                product_id_ = action.product_id;
                on_bus_ = true;
                sink_->OnJoin(product_id_);
            }
            break;
    }
}

void Controller::EndReplay(std::string why) {
    replay_error_ = std::move(why);
    hung_ = true;
    if (on_bus_) {
        on_bus_ = false;
        ++generation_;
        sink_->OnLeave();
    }
    if (scenario_.on_replay_end) scenario_.on_replay_end(replay_error_);
}

bool Controller::AnyHits(const std::vector<CommandFault>& faults, const Report& command) const {
    for (const auto& fault : faults) {
        if (fault.key.command != command[2]) continue;
        if (fault.key.sub && *fault.key.sub != command[3]) continue;
        const auto occurrence =
            fault.key.sub ? by_command_sub_[command[2] << 8 | command[3]] : by_command_[command[2]];
        if (fault.when.Hits(occurrence)) return true;
    }
    return false;
}

}  // namespace qtc::sim
