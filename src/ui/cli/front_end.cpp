/*
 * Connects the update page to a terminal: the page's window calls change a PageModel that is drawn
 * on a Screen, and the page's events become the outcome of the run. TerminalDesktop adopts a page,
 * makes the TerminalWindow for it and shares one RunState with that window, so that either can
 * record how the run ended. Enter and the loss of input are posted to the loop as tasks, while a
 * close is first recorded under close_mutex_ and then requested. The functions towards the end
 * turn exit statuses and the controller's state into text for the operator.
 */
#include "ui/cli/front_end.h"

#include <algorithm>

#include "platform/time.h"
#include "platform/translation.h"
#include "ui/cli/input.h"
#include "ui/cli/options.h"

namespace qtc::ui::cli {
namespace {

// Positions past the range stick at its ends, as a window's progress bar keeps them.
int Clamped(const PageModel::Bar& bar, int position) {
    // The inner max keeps the upper end from falling below the lower one, which std::clamp does
    // not allow. In a range of 0 to 100, 120 becomes 100; in a range of 10 to 5, every position
    // becomes 10.
    return std::clamp(position, static_cast<int>(bar.low),
                      std::max(static_cast<int>(bar.low), static_cast<int>(bar.high)));
}

using Step = app::StepWatch::Step;

// What the live view calls the step that runs or is waited for.
const char* StepWords(Step step) {
    switch (step) {
        case Step::kLoad:
            return QTC_TR("Loading the image");
        case Step::kErase:
            return QTC_TR("Erasing");
        case Step::kDownload:
            return QTC_TR("Writing");
        case Step::kReset:
            return QTC_TR("Resetting the settings");
        case Step::kFinish:
            return QTC_TR("Finishing");
        case Step::kAttach:
            return QTC_TR("Looking for the controller");
        case Step::kEraseWait:
            return QTC_TR("Waiting for the boot loader");
        case Step::kDownloadWait:
            return QTC_TR("Waiting for the new firmware");
        case Step::kRetryWait:
            return QTC_TR("Waiting to retry");
        default:
            return "";
    }
}

// kAttach is left out although its words also tell of waiting: CourseOf then gives it no
// countdown.
bool IsWait(Step step) {
    return step == Step::kEraseWait || step == Step::kDownloadWait || step == Step::kRetryWait;
}

// Seconds of the protocol's time since `since`: a wait's seconds on the page count the
// same, however the clock is scaled.
int SecondsSince(BoxClock::time_point since) {
    // The real time that 1000 ms of protocol time take. If that is 10 ms, 250 ms on the clock
    // count as 25 seconds; a part of a second is dropped.
    const auto second = platform::RealTime(1000);
    // A scale that leaves nothing of a second would make the division below divide by zero.
    if (second.count() <= 0) return 0;
    return static_cast<int>((BoxClock::now() - since) / second);
}

// Made anew for each draw from the page's watch, so the model never holds a count from an earlier
// step. Only the download and the waits set the time left.
PageModel::Course CourseOf(const app::CUpdatePage& page, int elapsed) {
    const app::StepWatch& watch = page.Watch();
    PageModel::Course course;
    const Step step = watch.Current();
    course.step = StepWords(step);
    course.blocks_done = watch.BlocksDone();
    course.blocks_total = watch.BlocksTotal();
    course.elapsed = elapsed;
    if (step == Step::kDownload) {
        course.left = watch.SecondsLeft();
    } else if (IsWait(step)) {
        // The page counts a wait up to its limit; the controller is usually back sooner.
        course.left = std::max(0, page.WaitLimit - page.WaitSeconds);
        // Tells the screen that the number is an upper limit and not an estimate. With a limit of
        // 30 and 12 seconds waited, 18 are left; past the limit it stays at 0.
        course.left_is_limit = true;
    }
    return course;
}

}  // namespace

// The page may be null, in which case log, course and outcome are left alone. The run state
// belongs to the desktop and must outlive the window.
TerminalWindow::TerminalWindow(app::MessageLoop& loop, Screen& screen, app::CUpdatePage* page,
                               RunState& state, bool boxes_wait)
    : LoopWindow(loop), screen_(screen), page_(page), boxes_wait_(boxes_wait), state_(state) {}

// The model's labels and bars are the controls that exist here; the setters below ignore an id
// that is in neither.
bool TerminalWindow::HasControl(int id) const {
    return model_.labels.contains(id) || model_.bars.contains(id);
}

// Changes labels only, and draws nothing: the change shows at the next Draw.
void TerminalWindow::ShowControl(int id, bool visible) {
    WatchPage();
    if (auto it = model_.labels.find(id); it != model_.labels.end()) it->second.visible = visible;
}

void TerminalWindow::SetLabelTexts(std::span<const app::LabelText> labels) {
    // The page does not announce new log lines or a finished download, so its calls to the window
    // serve as the occasions to look for them.
    WatchPage();
    for (const auto& label : labels) {
        if (auto it = model_.labels.find(label.id); it != model_.labels.end())
            it->second.text = label.text;
    }
    // Drawn once after all the labels, so that no half-changed set appears.
    Draw();
}

void TerminalWindow::SetBarRange(int id, std::uint16_t low, std::uint16_t high) {
    WatchPage();
    if (auto it = model_.bars.find(id); it != model_.bars.end()) {
        it->second.low = low;
        it->second.high = high;
        // The old position may lie outside the new range: 80 becomes 50 when the range turns into
        // 0 to 50.
        it->second.position = Clamped(it->second, it->second.position);
    }
}

void TerminalWindow::SetBarPos(int id, int position) {
    WatchPage();
    if (auto it = model_.bars.find(id); it != model_.bars.end()) {
        it->second.position = Clamped(it->second, position);
    }
}

void TerminalWindow::SetBarStep(int, int) {
    // The step is only a default for stepping, which the page never does.
    WatchPage();
}

void TerminalWindow::RepaintNow() {
    WatchPage();
    Draw();
}

// Whatever font is asked for, the label becomes large, and nothing here makes it small again.
void TerminalWindow::SetLabelFont(int id, int) {
    if (auto it = model_.labels.find(id); it != model_.labels.end()) it->second.large = true;
}

void TerminalWindow::SetLabelColors(int id, std::uint32_t text, std::uint32_t) {
    // A terminal keeps its own background.
    if (auto it = model_.labels.find(id); it != model_.labels.end()) it->second.color = text;
}

void TerminalWindow::SetTitle(std::string_view title) {
    WatchPage();
    model_.title = title;
}

void TerminalWindow::PostQuit(int exit_code) {
    WatchPage();
    // The page ends the program only when the controller reports the target version.
    if (page_) {
        // Reporting the target version means success after a download but "nothing to update"
        // without one. WatchPage has just brought the flag up to date.
        if (state_.download_seen) {
            state_.Set({0, "finished",
                        platform::Fill(QTC_TR("Firmware update finished: the controller "
                                              "reports firmware {1}."),
                                       {page_->FirmwareVersion}),
                        std::nullopt, std::nullopt});
        } else {
            state_.Set({2, "not_older",
                        platform::Fill(QTC_TR("The controller already reports firmware {1}: "
                                              "nothing to update."),
                                       {page_->FirmwareVersion}),
                        std::nullopt, std::nullopt});
        }
        if (state_.outcome) page_->NoteExitStatus(state_.outcome->status);
    }
    // The loop gets the caller's exit code unchanged; the status for the operator is the one in
    // the outcome.
    LoopWindow::PostQuit(exit_code);
}

bool TerminalWindow::OnEnter(BoxClock::time_point when) {
    // An Enter pressed before the box appeared was not meant for it. The false return lets the
    // desktop offer the key to its own box instead.
    if (OpenBoxes() == 0 || when < box_shown_) return false;
    CloseBox();
    return true;
}

void TerminalWindow::WatchPage() {
    if (!page_) return;
    // Only ever set here, never cleared, so it still holds when the page later resets its own
    // flag.
    if (page_->DownloadDone) state_.download_seen = true;
    model_.extended_groups = page_->Watch().InExtendedGroups();
    const std::string& log = page_->ErrorLog;
    if (log.size() < log_seen_) log_seen_ = 0;  // emptied
    // Takes complete lines only. For "ab\r\ncd" the line "ab" is logged and log_seen_ moves to 4;
    // "cd" waits for its line end in a later call.
    for (;;) {
        const auto end = log.find('\n', log_seen_);
        if (end == std::string::npos) break;
        std::string_view line(log.data() + log_seen_, end - log_seen_);
        if (line.ends_with('\r')) line.remove_suffix(1);
        screen_.LogLine(line);
        log_seen_ = end + 1;
    }
}

void TerminalWindow::ShowBox(const Box& box) {
    // Log lines written before the box are shown ahead of it.
    WatchPage();
    screen_.ShowBox({box.caption, box.text, box.owned}, boxes_wait_);
    // Noted after the box is on the screen, so that OnEnter accepts only keys pressed since then.
    box_shown_ = BoxClock::now();
    // With nobody to answer, the box is closed at once and the page goes on.
    if (!boxes_wait_) CloseBox();
}

void TerminalWindow::HideBox(const Box&) {
    screen_.HideBox();
}

void TerminalWindow::Draw() {
    // Worked out at every draw, since elapsed and remaining seconds change even when the page sets
    // nothing.
    if (page_) model_.course = CourseOf(*page_, SecondsSince(opened_));
    screen_.Show(model_);
}

TerminalDesktop::TerminalDesktop(app::MessageLoop& loop, Screen& screen, bool boxes_wait)
    : LoopDesktop(loop), screen_(screen), boxes_wait_(boxes_wait) {}

// Shows a box of the desktop itself, outside the page's window. The answer is kIdOk in every case,
// so a caller learns nothing from it about a close.
int TerminalDesktop::MessageBox(std::string_view text, std::string_view caption, std::uint32_t) {
    // Once the operator has closed the program, no box is shown.
    if (Loop().QuitPending()) return app::kIdOk;
    screen_.ShowBox({std::string(caption), std::string(text), false}, boxes_wait_);
    if (boxes_wait_) {
        box_open_ = true;
        // Cleared before the wait, or the answer to an earlier box would end this one at once.
        box_closed_ = false;
        box_shown_ = BoxClock::now();
        // Keeps running the loop's tasks meanwhile; those from PostEnter and PostInputGone are
        // what set box_closed_.
        Loop().RunUntil([this] { return box_closed_; });
        box_open_ = false;
    }
    screen_.HideBox();
    return app::kIdOk;
}

void TerminalDesktop::RunSheet(app::CUpdatePage& page) {
    // A Ctrl-C during the start-up checks ends the program before the window opens.
    Loop().RunPending();
    // No outcome is recorded here; GetOutcome makes one from the close status.
    if (Loop().QuitPending()) return;
    {
        // From here on PostInterrupt, on another thread, can ask the watch for its closing text.
        std::lock_guard lock(close_mutex_);
        watch_ = &page.Watch();
    }
    LoopDesktop::RunSheet(page);
    {
        // The watch belongs to the page, so the pointer is withdrawn under the lock before the
        // page can go. The close status is read under the same lock that PostInterrupt writes it
        // with.
        std::lock_guard lock(close_mutex_);
        watch_ = nullptr;
        if (ClosedByOperator()) {
            const auto left = page.Watch().LeftInBootLoader();
            state_.Set({close_status_, "closed",
                        ClosedText(close_status_, page.Watch().LeftNow(), left.value_or("")),
                        std::nullopt, std::nullopt});
        }
    }
    // A sheet closed in the middle of an update may not have sent the event that ends it, so a
    // hold still in force is released here.
    if (stops_held_) {
        stops_held_ = false;
        AllowStops();
    }
    // The history keeps what a stop left the controller in, and how the program ended.
    if (const auto left = page.Watch().LeftInBootLoader()) {
        page.NoteLeft(*left);
    } else if (ClosedByOperator() && page.Watch().LeftNow() == app::StepWatch::Left::kNewFirmware) {
        page.NoteLeft(ClosedText(close_status_, app::StepWatch::Left::kNewFirmware, ""));
    }
    // The state left behind and the exit status are noted before RecordClose, and the history
    // error is looked at only after it.
    if (state_.outcome) page.NoteExitStatus(state_.outcome->status);
    page.RecordClose();
    if (!page.HistoryError().empty())
        screen_.Note(platform::Fill(QTC_TR("The history of updates could not be written: {1}."),
                                    {page.HistoryError()}));
}

std::optional<Outcome> TerminalDesktop::GetOutcome() const {
    // A recorded outcome goes before the close: an update that finished is still reported as
    // finished when a close came as well.
    if (state_.outcome || !ClosedByOperator()) return state_.outcome;
    // Closed before the window opened.
    return Outcome{close_status_, "closed",
                   platform::Fill(QTC_TR("Closed with {1} before the update began."),
                                  {CloseName(close_status_)}),
                   std::nullopt, std::nullopt};
}

// Has to come before the window is made, since MakeWindow hands page_ on. The page's events
// capture this desktop, which must therefore outlive their use.
void TerminalDesktop::AdoptPage(app::CUpdatePage& page) {
    // In a run of several controllers the index goes to the mirror, which picks the worst of them;
    // a single controller writes the shared index directly.
    if (stop_mirror_)
        page.Watch().MirrorStopIndex(stop_mirror_);
    else
        page.Watch().MirrorStopIndex(&g_stop_texts.index);
    page_ = &page;
    page.events.note = [this](const std::string& text) { screen_.Note(text); };
    page.events.update_in_course = [this](bool in_course) {
        // A repeated event changes nothing, so holds and releases stay in pairs.
        if (in_course == stops_held_) return;
        stops_held_ = in_course;
        in_course ? HoldOffStops() : AllowStops();
    };
    page.events.finished = [this] {
        state_.Set(
            {0, "finished", QTC_TR("Firmware update finished."), std::nullopt, std::nullopt});
        PostQuit(0);
    };
    page.events.final_failure = [this] {
        // Shows the last log lines before the failure is told. The cast holds because MakeWindow
        // makes nothing but TerminalWindow.
        if (auto* window = static_cast<TerminalWindow*>(Window())) window->WatchPage();
        // The file is named only when it was written.
        const auto& report = page_->ResultFile();
        if (report && report->written) {
            state_.Set({kExitFailed, "failed",
                        platform::Fill(QTC_TR("Firmware update failed after its retries; result "
                                              "file: {1}"),
                                       {report->path}),
                        report->path, std::nullopt});
        } else {
            // No report at all means that no file was due; a report that was not written brings
            // its own reason. Both end with kExitNoResultFile.
            const std::string why =
                report ? report->why : std::string(QTC_TR("no result file was due"));
            state_.Set({kExitNoResultFile, "failed",
                        platform::Fill(QTC_TR("Firmware update failed after its retries, and the "
                                              "result file could not be written: {1}."),
                                       {why}),
                        std::nullopt, why});
        }
        if (state_.outcome) {
            // Judged now, while the page still tells whether a controller is held and whether it
            // is in its boot loader.
            state_.outcome->guidance = FailureGuidance(FailedStateOf(*page_));
            page_->NoteExitStatus(state_.outcome->status);
        }
        PostQuit(state_.outcome ? state_.outcome->status : kExitFailed);
    };
}

std::unique_ptr<app::LoopWindow> TerminalDesktop::MakeWindow(app::MessageLoop& loop) {
    // Passes page_ as it is at this moment; while no page has been adopted it is null, and the
    // window then shows neither log nor course.
    return std::make_unique<TerminalWindow>(loop, screen_, page_, state_, boxes_wait_);
}

void TerminalDesktop::SheetReady(app::CUpdatePage& page) {
    // A handle other than 0 means that a controller is held, and the page goes on as usual.
    if (page.DeviceHandle != 0) return;
    // The window would wait for ever: a controller attached later is only identified.
    state_.Set({6, "no_controller",
                QTC_TR("No controller is held: none was found, or it cannot be opened. Run "
                       "qtc3300-hidlist to see this machine's HID interfaces and why each one is "
                       "taken or not."),
                std::nullopt, std::nullopt});
    PostQuit(6);
}

void TerminalDesktop::PostEnter(BoxClock::time_point when) {
    // The time of the key travels with the task, so a key that waited in the loop cannot close a
    // box shown after it was pressed. The window's box has the first claim, then the desktop's
    // own.
    Loop().PostTask([this, when] {
        auto* window = static_cast<TerminalWindow*>(Window());
        if (window && window->OnEnter(when)) return;
        if (box_open_ && when >= box_shown_) box_closed_ = true;
    });
}

void TerminalDesktop::PostInputGone() {
    Loop().PostTask([this] {
        // Once input has gone no Enter can come, so later boxes must not wait for one, and an open
        // one is closed below.
        boxes_wait_ = false;
        if (auto* window = static_cast<TerminalWindow*>(Window())) {
            window->SetBoxesWait(false);
            if (window->OpenBoxes() > 0) window->CloseBox();
        }
        if (box_open_) box_closed_ = true;
    });
}

void TerminalDesktop::PostInterrupt(int status) {
    // The text is fetched under the lock, while the watch is sure to exist, but shown after the
    // lock is released, so that the screen is not used with it held.
    std::string closing;
    {
        std::lock_guard lock(close_mutex_);
        // The first close decides the status; a second one does not change it.
        if (close_status_ == 0) close_status_ = status;
        if (watch_) closing = watch_->ClosingText();
    }
    // Said now: the step may take a while, and silence invites the second Ctrl-C.
    if (!closing.empty()) screen_.Note(closing);
    // Comes last, so that the status is already in place when the loop ends and RunSheet reads it.
    RequestClose();
}

void TerminalDesktop::PostStopRefused() {
    screen_.Note(QTC_TR(kStopRefusedText.data()));
}

// Every status but those of SIGTERM and SIGQUIT is called Ctrl-C, kExitInterrupted among them.
std::string CloseName(int status) {
    switch (status) {
        case kExitTerminated:
            return "SIGTERM";
        case kExitQuit:
            return "SIGQUIT";
        default:
            return "Ctrl-C";
    }
}

// left_text is used only for kBootLoader, where it is the whole answer; with any other state a
// caller may pass an empty one.
std::string ClosedText(int status, app::StepWatch::Left left, const std::string& left_text) {
    switch (left) {
        case app::StepWatch::Left::kBootLoader:
            return left_text;
        case app::StepWatch::Left::kNewFirmware:
            return "Closed with " + CloseName(status) +
                   ": the new firmware has been written and checked and the controller told "
                   "to restart with it; its return and the reset of its settings were not "
                   "waited for.";
        // Any state not named above is told as an untouched controller, so a new Left value needs
        // a case of its own here.
        case app::StepWatch::Left::kUntouched:
        default:
            return "Closed with " + CloseName(status) + "; the controller has been released.";
    }
}

namespace {

// Only marked for translation here, as a constant; the two guidance functions translate it when
// they use it.
constexpr const char* kAgainIsSafe = QTC_TR_NOOP(
    "Running the update again is safe: qtc3300-fwupdate-cli starts over from the beginning. "
    "If it fails again, gather what support needs with qtc3300-fwupdate-cli --support-bundle "
    "FILE and send FILE to your support contact.");

}  // namespace

// The handle is tested before IsLoader, so that a controller which did not come back is not
// reported as running either kind of firmware.
FailedState FailedStateOf(const app::CUpdatePage& page) {
    // After a final failure the controller stays held, when it came back at all.
    if (page.DeviceHandle == 0) return FailedState::kNotSeen;
    return page.IsLoader() ? FailedState::kBootLoader : FailedState::kApplication;
}

std::string FailureGuidance(FailedState state) {
    std::string text;
    switch (state) {
        case FailedState::kBootLoader:
            text = QTC_TR(
                "The controller is now in its boot loader without firmware: touch does not work "
                "until an update succeeds.");
            break;
        case FailedState::kApplication:
            text = QTC_TR(
                "The controller still runs its application firmware: touch works as before.");
            break;
        // An unknown state shares the most cautious text, which says only what may be the case.
        case FailedState::kNotSeen:
        default:
            text = QTC_TR(
                "The controller did not come back: it may be in its boot loader without "
                "firmware, where touch does not work until an update succeeds.");
            break;
    }
    return text + " " + QTC_TR(kAgainIsSafe);
}

// Speaks for all the failed controllers together, so it says "may be" where FailureGuidance can
// name the state of one.
std::string SeveralFailedGuidance() {
    return QTC_TR(
               "A controller whose update failed may be left in its boot loader without "
               "firmware: its touch does not work until an update succeeds. ") +
           std::string(QTC_TR(kAgainIsSafe));
}

// The line at position i belongs to stop text i, so the order has to stay that of StopTextOf. Each
// line is complete with its line end and can be written as it is.
std::vector<std::string> StopLines(ScreenKind kind) {
    std::vector<std::string> lines;
    for (int i = 0; i < app::StepWatch::kStopTexts; ++i) {
        const std::string text = app::StepWatch::StopTextOf(i);
        // JsonString supplies the quotes around the text, as none are added here: a text of Stop
        // gives {"event":"note","text":"Stop"}.
        lines.push_back(kind == ScreenKind::kJson
                            ? "{\"event\":\"note\",\"text\":" + JsonString(text) + "}\n"
                            : text + "\n");
    }
    return lines;
}

}  // namespace qtc::ui::cli
