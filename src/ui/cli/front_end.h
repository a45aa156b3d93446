#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/loop_desktop.h"
#include "app/loop_window.h"
#include "app/update_page.h"
#include "platform/translation.h"
#include "ui/cli/screen.h"

namespace qtc::ui::cli {

using BoxClock = std::chrono::steady_clock;

// How the run ended, as the exit status tells it.
struct Outcome {
    Outcome(int status_, std::string name_, std::string text_,
            std::optional<std::string> result_file_, std::optional<std::string> result_file_error_,
            std::string guidance_ = {})
        : status(status_),
          name(std::move(name_)),
          text(std::move(text_)),
          result_file(std::move(result_file_)),
          result_file_error(std::move(result_file_error_)),
          guidance(std::move(guidance_)) {}
    int status;
    std::string name;  // for --json
    std::string text;
    std::optional<std::string> result_file;        // written
    std::optional<std::string> result_file_error;  // due, and not written: why
    std::string guidance;  // after a failure: the controller's state and what to do now
};

// How the run is ending, kept on the page's thread; outlives the window.
struct RunState {
    std::optional<Outcome> outcome;  // the first one set counts
    bool download_seen = false;      // a download completed in this run
    void Set(Outcome o) {
        if (!outcome) outcome = std::move(o);
    }
};

// The page's window in the terminal: keeps what the page shows and hands it to the screen
// at the page's refreshes and repaints. The page's error log is watched at every call the
// page makes, so that each line shows as it is appended.
class TerminalWindow : public app::LoopWindow {
  public:
    TerminalWindow(app::MessageLoop& loop, Screen& screen, app::CUpdatePage* page, RunState& state,
                   bool boxes_wait);

    bool HasControl(int id) const override;
    void ShowControl(int id, bool visible) override;
    void SetLabelTexts(std::span<const app::LabelText> labels) override;
    void SetBarRange(int id, std::uint16_t low, std::uint16_t high) override;
    void SetBarPos(int id, int position) override;
    void SetBarStep(int id, int step) override;
    void RepaintNow() override;
    void SetLabelFont(int id, int height) override;
    void SetLabelColors(int id, std::uint32_t text, std::uint32_t background) override;
    void SetTitle(std::string_view title) override;
    void SetIcons(int) override { WatchPage(); }
    bool HideSheetControl(int) override { return true; }
    void PostQuit(int exit_code) override;

    // Enter was pressed at `when`: ends the open box if it was shown before.
    bool OnEnter(BoxClock::time_point when);
    void SetBoxesWait(bool wait) { boxes_wait_ = wait; }
    // Hands on error-log lines appended since the last look.
    void WatchPage();

  protected:
    void ShowBox(const Box& box) override;
    void HideBox(const Box& box) override;
    void CursorChanged(int) override { WatchPage(); }

  private:
    void Draw();

    Screen& screen_;
    app::CUpdatePage* page_;
    bool boxes_wait_;
    PageModel model_ = PageModel::FromTemplate();
    std::size_t log_seen_ = 0;
    BoxClock::time_point box_shown_{};
    BoxClock::time_point opened_ = BoxClock::now();
    RunState& state_;
};

// The desktop of the terminal front end: start-up boxes, the sheet on the portable loop,
// and the outcome of the run.
class TerminalDesktop : public app::LoopDesktop {
  public:
    TerminalDesktop(app::MessageLoop& loop, Screen& screen, bool boxes_wait);

    int MessageBox(std::string_view text, std::string_view caption, std::uint32_t flags) override;
    std::uint32_t ButtonFaceColor() const override { return app::kDefaultButtonFace; }
    void RunSheet(app::CUpdatePage& page) override;

    // Before the sheet runs: the page whose window this desktop makes, and its hooks.
    void AdoptPage(app::CUpdatePage& page);
    // Where the page's stop index goes for the second close; g_stop_texts.index unless set.
    void SetStopIndexMirror(std::function<void(int)> mirror) { stop_mirror_ = std::move(mirror); }

    // From any thread.
    void PostEnter(BoxClock::time_point when);
    void PostInputGone();
    // The operator's close (Ctrl-C, SIGTERM, SIGQUIT): acknowledged at once, from the
    // calling thread; the run ends when the running handler returns. `status`: the exit
    // status.
    void PostInterrupt(int status);
    // Ctrl-Z was refused while the update runs: said, from the calling thread.
    void PostStopRefused();

    std::optional<Outcome> GetOutcome() const;

  protected:
    std::unique_ptr<app::LoopWindow> MakeWindow(app::MessageLoop& loop) override;
    void SheetReady(app::CUpdatePage& page) override;

  private:
    Screen& screen_;
    bool boxes_wait_;
    app::CUpdatePage* page_ = nullptr;
    bool box_open_ = false;
    bool box_closed_ = false;
    BoxClock::time_point box_shown_{};
    RunState state_;
    std::mutex close_mutex_;  // the page's watch, and the close's status, for PostInterrupt
    const app::StepWatch* watch_ = nullptr;
    int close_status_ = 0;
    std::function<void(int)> stop_mirror_;
    bool stops_held_ = false;  // page's thread
};

// How the operator closed, for the texts: "Ctrl-C", "SIGTERM", "SIGQUIT".
std::string CloseName(int status);
// The text a close of the sheet ends with, after the step in course has ended.
std::string ClosedText(int status, app::StepWatch::Left left, const std::string& left_text);
// What a final failure leaves the controller in, as far as the program can see.
enum class FailedState { kBootLoader, kApplication, kNotSeen };
FailedState FailedStateOf(const app::CUpdatePage& page);
// After a failure: the state the controller is left in, and what to do now.
std::string FailureGuidance(FailedState state);
// The same after a run of several controllers of which some failed.
std::string SeveralFailedGuidance();

// The note of a refused Ctrl-Z.
inline constexpr std::string_view kStopRefusedText = QTC_TR_NOOP(
    "Ctrl-Z refused: the update is not stopped, since a controller left half-written "
    "has no firmware to run. Ctrl-C closes after the current step.");

// The lines the second close writes for each stop index of the page's watch, as this
// screen kind shows them.
std::vector<std::string> StopLines(ScreenKind kind);

}  // namespace qtc::ui::cli
