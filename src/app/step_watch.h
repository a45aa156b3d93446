#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qtc::app {

class CUpdatePage;

// How long the download has left, from its pace over its last moves of the bar: the median
// time a block took, so that one block that waited out its time limit (a retried write)
// does not make every block still to go look as slow. The page's thread notes the moves;
// any thread asks.
class DownloadPace {
  public:
    using Clock = std::chrono::steady_clock;
    void Reset();
    // `done` blocks were written by `when`.
    void Note(Clock::time_point when, long done);
    // The time the blocks from `done` to `total` would take; nullopt before two moves.
    std::optional<Clock::duration> Left(long total) const;

  private:
    static constexpr int kRecent = 15;
    std::array<std::atomic<Clock::rep>, kRecent> per_block_{};
    std::atomic<int> moves_{0};
    std::atomic<long> done_{0};
    std::atomic<Clock::rep> last_at_{0};
    std::atomic<bool> started_{false};
};

// Which step of the update runs or waits, how long the running one has left, and what a
// stop now would leave the controller in. The page feeds it on its own thread (around
// every handler, and with the download bar's moves); a close may be asked for from any
// thread (the window system, the terminal's input thread, a signal handler), so what it
// tells is kept in atomics.
class StepWatch {
  public:
    enum class Step : int {
        kNone,
        // A handler runs.
        kLoad,
        kErase,
        kDownload,
        kReset,
        kFinish,
        kAttach,
        kOther,
        // Between handlers.
        kEraseWait,
        kDownloadWait,
        kRetryWait,
        kCount
    };
    // What the controller is left in.
    enum class Left : int { kUntouched, kBootLoader, kNewFirmware, kCount };

    explicit StepWatch(const CUpdatePage& page) : page_(page) {}

    // Page's thread: around a handler, named by what the page is about to do.
    void BeginMessage(std::uint32_t message);
    void BeginTimer(unsigned timer);
    void End();
    void OnBarRange(int bar, std::uint16_t low, std::uint16_t high);
    void OnBarPos(int bar, int position);
    // Page's thread: the download is writing the extended groups.
    bool InExtendedGroups() const { return phase_ == Phase::kGroups; }

    // Any thread.
    bool Running() const { return running_.load(); }
    Step Current() const { return static_cast<Step>(step_.load()); }
    Left LeftNow() const { return static_cast<Left>(left_.load()); }
    // The download's blocks: written so far, and in all (0 before the image is loaded).
    long BlocksDone() const { return blocks_done_.load(); }
    long BlocksTotal() const { return blocks_total_.load(); }
    // Seconds the running step has left, when it can be told.
    std::optional<int> SecondsLeft() const;
    // "Closing when the current step ends (the download, about 12 s left)…", or an empty
    // text when no handler runs (the close then ends the run at once).
    std::string ClosingText() const;
    // The sentence of what a stop now leaves; its index for a signal handler, which can
    // only write a text made beforehand (StopTextOf).
    int StopIndex() const;
    static std::string StopTextOf(int index);
    static constexpr int kStopTexts =
        static_cast<int>(Step::kCount) * static_cast<int>(Left::kCount);
    std::string StopText() const { return StopTextOf(StopIndex()); }
    // Set once, by the first close asked for: what the step was then.
    void NoteClose();
    Step StepAtClose() const { return static_cast<Step>(step_at_close_.load()); }
    // What the stop leaves, named by the step the close was asked for in.
    std::string StopTextAtClose() const;
    // What the run's end leaves the controller in, for the record of the run: the stop
    // text when the controller is left in its boot loader, none otherwise.
    std::optional<std::string> LeftInBootLoader() const;

    static const char* NameOf(Step step);
    // Keeps `index` at StopIndex() as it changes, for a signal handler; page's thread.
    void MirrorStopIndex(std::atomic<int>* index);
    // The same, told to `changed` (on the page's thread) instead.
    void MirrorStopIndex(std::function<void(int)> changed);

  private:
    enum class Phase { kNone, kMain, kGroups };
    using Clock = std::chrono::steady_clock;
    void Set(Step step) {
        step_.store(static_cast<int>(step));
        Mirror();
    }
    void SetLeft(Left left) {
        left_.store(static_cast<int>(left));
        Mirror();
    }
    void Mirror() {
        if (mirror_) mirror_(StopIndex());
    }
    Step Waiting() const;

    const CUpdatePage& page_;
    std::atomic<bool> running_{false};
    std::atomic<int> step_{static_cast<int>(Step::kNone)};
    std::atomic<int> left_{static_cast<int>(Left::kUntouched)};
    std::atomic<int> step_at_close_{-1};
    // The download's course: blocks in all, blocks written, and its pace.
    std::atomic<long> blocks_total_{0};
    std::atomic<long> blocks_done_{0};
    DownloadPace pace_;
    std::function<void(int)> mirror_;
    Phase phase_ = Phase::kNone;  // page's thread only
    long main_blocks_ = 0;
    std::vector<long> group_prefix_;  // blocks before each extended group
    std::vector<int> stack_;          // the steps of the handlers open (a box nests them)
};

}  // namespace qtc::app
