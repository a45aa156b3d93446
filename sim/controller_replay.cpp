#include <algorithm>
#include <mutex>
#include <string>

#include "sim/controller.h"
#include "sim/controller_timer.h"
#include "sim/recording.h"

namespace qtc::sim {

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

}  // namespace qtc::sim
