#include "app/step_watch.h"

#include <algorithm>
#include <cmath>

#include "app/update_page.h"
#include "firmware/stage_host.h"

namespace qtc::app {

// The phrases are fitted into the sentences of ClosingText and StopTextOf. Steps without a phrase
// give null, and both callers test for it.
const char* StepWatch::NameOf(Step step) {
    switch (step) {
        case Step::kLoad:
            return "the load of the firmware image";
        case Step::kErase:
            return "the erase";
        case Step::kDownload:
            return "the download";
        case Step::kReset:
            return "the reset";
        case Step::kFinish:
            return "the finish";
        case Step::kAttach:
            return "the attach";
        case Step::kEraseWait:
            return "the wait for the boot loader";
        case Step::kDownloadWait:
            return "the wait for the new firmware";
        case Step::kRetryWait:
            return "the wait before a retry";
        default:
            return nullptr;
    }
}

void StepWatch::BeginMessage(std::uint32_t message) {
    Step step = Step::kOther;
    const CUpdatePage& p = page_;
    if (message == UM_UPDATE_STEP && p.DeviceHandle != 0 &&
        !(p.AutoRun && p.FirmwareVersion == p.TargetVersion)) {
        if (!p.ImageLoaded) {
            step = Step::kLoad;
        } else if (!p.EraseDone) {
            if (!p.IsLoader()) {
                step = Step::kErase;
                // Its first command marks the application invalid.
                SetLeft(Left::kBootLoader);
            }
        } else if (!p.DownloadDone) {
            step = Step::kDownload;
            SetLeft(Left::kBootLoader);
            const auto& image = *p.FirmwareImage;
            main_blocks_ =
                static_cast<long>(std::min(image.main_block_count, firmware::kMaxMainBlocks));
            long total = main_blocks_;
            group_prefix_.clear();
            if (image.HeaderLength() == firmware::kFormat2HeaderLength) {
                const auto groups = std::min(image.group_count, firmware::kMaxExtendedGroups);
                for (std::size_t g = 0; g < groups; ++g) {
                    group_prefix_.push_back(total);
                    if (image.groups[g].valid)
                        total += static_cast<long>(
                            std::min(image.groups[g].block_count, firmware::kMaxGroupBlocks));
                }
            }
            blocks_total_ = total;
            blocks_done_ = 0;
            pace_.Reset();
            phase_ = Phase::kNone;
        } else if (!p.ResetDone) {
            step = Step::kReset;
        } else {
            step = Step::kFinish;
        }
    }
    stack_.push_back(step_.load());
    Set(step);
    running_ = true;
}

void StepWatch::BeginTimer(unsigned timer) {
    stack_.push_back(step_.load());
    // A tick of a wait is over at once: the wait goes on.
    Set(timer == kPresenceTimer && page_.DeviceHandle == 0 ? Step::kAttach : Waiting());
    running_ = true;
}

void StepWatch::End() {
    const CUpdatePage& p = page_;
    // A finished download outranks the boot loader test, since the loader may still be attached at
    // that point. If neither test holds, the earlier state stands: a controller that has detached
    // after the erase is still reported as left in its boot loader.
    if (p.DownloadDone) {
        SetLeft(Left::kNewFirmware);
    } else if (p.DeviceHandle != 0 && p.IsLoader()) {
        SetLeft(Left::kBootLoader);
    }
    const int outer = stack_.empty() ? static_cast<int>(Step::kNone) : stack_.back();
    if (!stack_.empty()) stack_.pop_back();
    if (stack_.empty()) {
        // Between handlers: the step is what the page waits for.
        phase_ = Phase::kNone;
        Set(Waiting());
        running_ = false;
    } else {
        Set(static_cast<Step>(outer));  // back in the handler that opened a box
    }
}

// Read from the flags alone: written but not reset waits for the new firmware, erased but not
// written waits for the boot loader. A pending retry counts only while no device is open.
StepWatch::Step StepWatch::Waiting() const {
    const CUpdatePage& p = page_;
    if (p.DownloadDone && !p.ResetDone) return Step::kDownloadWait;
    if (p.EraseDone && !p.DownloadDone) return Step::kEraseWait;
    if (p.RetryPending && p.DeviceHandle == 0) return Step::kRetryWait;
    return Step::kNone;
}

void StepWatch::OnBarRange(int bar, std::uint16_t, std::uint16_t) {
    if (bar != firmware::kDownloadBar || Current() != Step::kDownload) return;
    // The download sets the bar's range once for the main blocks, then once more for the
    // extended groups.
    phase_ = phase_ == Phase::kNone ? Phase::kMain : Phase::kGroups;
}

void StepWatch::OnBarPos(int bar, int position) {
    if (bar != firmware::kDownloadBar || Current() != Step::kDownload) return;
    long done = 0;
    if (phase_ == Phase::kMain) {
        done = position;
    } else if (phase_ == Phase::kGroups && position >= 0 &&
               static_cast<std::size_t>(position) < group_prefix_.size()) {
        done = group_prefix_[static_cast<std::size_t>(position)];
    } else {
        return;
    }
    // The pace is measured from the first block on, past the loader's queries.
    if (done > 0) pace_.Note(Clock::now(), done);
    blocks_done_ = std::max(blocks_done_.load(), done);
}

void DownloadPace::Reset() {
    started_ = false;
    moves_ = 0;
    done_ = 0;
    last_at_ = 0;
}

void DownloadPace::Note(Clock::time_point when, long done) {
    const long before = done_.load();
    if (done <= before && started_.load()) return;
    const auto at = when.time_since_epoch().count();
    if (started_.load()) {
        const auto per_block = (at - last_at_.load()) / (done - before);
        const int move = moves_.load();
        per_block_[static_cast<std::size_t>(move % kRecent)] = per_block;
        moves_ = move + 1;
    }
    last_at_ = at;
    done_ = done;
    started_ = true;
}

std::optional<DownloadPace::Clock::duration> DownloadPace::Left(long total) const {
    const int moves = std::min(moves_.load(), kRecent);
    const long done = done_.load();
    if (moves < 1 || total <= done) return std::nullopt;
    std::array<Clock::rep, kRecent> recent{};
    for (int i = 0; i < moves; ++i)
        recent[static_cast<std::size_t>(i)] = per_block_[static_cast<std::size_t>(i)].load();
    const auto middle = recent.begin() + moves / 2;
    std::nth_element(recent.begin(), middle, recent.begin() + moves);
    return Clock::duration(*middle * (total - done));
}

std::optional<int> StepWatch::SecondsLeft() const {
    if (!Running() || Current() != Step::kDownload) return std::nullopt;
    const auto left = pace_.Left(blocks_total_.load());
    if (!left) return std::nullopt;
    return static_cast<int>(std::lround(std::chrono::duration<double>(*left).count()));
}

std::string StepWatch::ClosingText() const {
    if (!Running()) return {};
    const Step step = Current();
    // Relies on the order of Step: everything from kEraseWait on counts as a wait, with no work in
    // course to finish first.
    if (step >= Step::kEraseWait || step == Step::kNone) return "Closing\u2026";
    const char* name = NameOf(step);
    if (!name) return "Closing when the current step ends\u2026";
    std::string text = std::string("Closing when the current step ends (") + name;
    if (const auto left = SecondsLeft()) text += ", about " + std::to_string(*left) + " s left";
    return text + ")\u2026";
}

// Packs both values into one integer, which StopTextOf takes apart by division and remainder. If
// kCount is 3, step 4 with left 1 gives 13, and 13 / 3 = 4 with remainder 1.
int StepWatch::StopIndex() const {
    return step_.load() * static_cast<int>(Left::kCount) + left_.load();
}

std::string StepWatch::StopTextOf(int index) {
    const auto step = static_cast<Step>(index / static_cast<int>(Left::kCount));
    const auto left = static_cast<Left>(index % static_cast<int>(Left::kCount));
    const char* name = NameOf(step);
    std::string text = name ? std::string("Stopped during ") + name : std::string("Stopped");
    switch (left) {
        case Left::kBootLoader:
            return text +
                   ": the controller is in its boot loader without application firmware. Run "
                   "the update again to finish it.";
        case Left::kNewFirmware:
            return text + ": the new firmware has been written and checked.";
        case Left::kUntouched:
        default:
            return text + ": the controller's firmware has not been changed.";
    }
}

// Only the pointer is kept, so the atomic must live for as long as this mirror is in place.
void StepWatch::MirrorStopIndex(std::atomic<int>* index) {
    MirrorStopIndex([index](int value) { index->store(value); });
}

void StepWatch::MirrorStopIndex(std::function<void(int)> changed) {
    mirror_ = std::move(changed);
    Mirror();
}

// May run on another thread than the page's. The exchange succeeds only while the value is -1, so
// a second close does not replace the step noted by the first.
void StepWatch::NoteClose() {
    int none = -1;
    step_at_close_.compare_exchange_strong(none, step_.load());
}

// Joins the step at the close with the state as it is now, because the step in course still runs
// to its end. A close during a download that then completes reads as stopped during the download,
// with the new firmware written and checked.
std::string StepWatch::StopTextAtClose() const {
    const int at_close = step_at_close_.load();
    const int step = at_close >= 0 ? at_close : step_.load();
    return StopTextOf(step * static_cast<int>(Left::kCount) + left_.load());
}

std::optional<std::string> StepWatch::LeftInBootLoader() const {
    if (LeftNow() != Left::kBootLoader) return std::nullopt;
    return StopTextAtClose();
}

}  // namespace qtc::app
