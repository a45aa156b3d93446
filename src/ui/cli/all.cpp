/*
 * Updates several controllers in one run: the shared start-up checks once, then a thread, loop,
 * desktop and app for each controller, then one summary and one exit status. Run drives the phases
 * in order: result files are named and checked, controllers added, their threads started and
 * joined, and each controller's end turned into a row. Rows are made only after the joins, so
 * RowOf reads a controller's fields without a lock. A close can come from another thread, and
 * mutex_ orders it against the adding of controllers so that it reaches each of them. stop_mutex_
 * guards the stop indexes, of which the worst goes to g_stop_texts.index.
 */
#include "ui/cli/all.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "app/history.h"
#include "app/step_watch.h"
#include "platform/file.h"
#include "platform/records.h"
#include "platform/services.h"
#include "platform/thread.h"
#include "platform/translation.h"
#include "ui/cli/input.h"
#include "ui/cli/options.h"

namespace qtc::ui::cli {
namespace {

// How bad a stop now would be for a controller: its boot loader without firmware first.
int Severity(int index) {
    // A negative index is the start value of a slot that has reported nothing, so it ranks below
    // every real one.
    if (index < 0) return -1;
    // The remainder by kCount is the Left value, so indexes that differ by a multiple of kCount
    // rank alike.
    const auto left =
        static_cast<app::StepWatch::Left>(index % static_cast<int>(app::StepWatch::Left::kCount));
    switch (left) {
        case app::StepWatch::Left::kBootLoader:
            return 3;
        case app::StepWatch::Left::kNewFirmware:
            return 2;
        default:
            return 1;
    }
}

// Strips spaces only, not tabs or line ends: "  1.2 " has its first kept character at 2 and its
// last at 4, which gives the 3 characters "1.2".
std::string Trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(' ');
    // Text of spaces alone ends here, since substr throws when it is given npos as its start.
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(' ') - first + 1));
}

bool IsClose(int status) {
    return status == kExitInterrupted || status == kExitQuit || status == kExitTerminated;
}

}  // namespace

std::string ResultFileNameFor(std::string_view place) {
    std::string name = "FW_UpdateResult-";
    for (const char c : place) {
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        // Works byte by byte, so "1-2:1.0" gives FW_UpdateResult-1-2_1.0.txt, and a character of
        // several bytes gives as many underscores.
        name += kept ? c : '_';
    }
    name += ".txt";
    return name;
}

// A controller's desktop: keeps what its page ended with, since the page goes with it.
class ControllerDesktop : public TerminalDesktop {
  public:
    using TerminalDesktop::TerminalDesktop;
    void RunSheet(app::CUpdatePage& page) override {
        TerminalDesktop::RunSheet(page);
        // Also set when the base call returned early on a pending close; the version is then the
        // one the page knew without its window having run.
        sheet_ran = true;
        version_after = page.KnownVersion();
        left_in_boot_loader = page.Watch().LeftInBootLoader().has_value();
        // Stays empty when the page made no report or could not write it, so the summary names no
        // file that is not there.
        if (const auto& report = page.ResultFile(); report && report->written)
            result_file = report->path;
    }
    bool sheet_ran = false;
    std::string version_after;
    bool left_in_boot_loader = false;
    std::optional<std::string> result_file;
};

// The member order matters: the desktop is built on the loop and the app on the desktop, and they
// are destroyed in reverse. The false passed to the desktop makes its boxes close at once, so that
// no controller waits for a key.
struct AllRun::Controller {
    Controller(transport::FoundController where, Screen& shown)
        : found(std::move(where)), screen(shown), desktop(loop, shown, false), app(desktop) {}
    transport::FoundController found;
    Screen& screen;
    app::MessageLoop loop;
    ControllerDesktop desktop;
    app::CUpdateApp app;
    std::unique_ptr<platform::Thread> thread;
    bool closed_before_start = false;
};

AllRun::AllRun(SeveralScreens& screens, bool boxes_wait)
    : screens_(screens), desktop_(loop_, screens.Run(), boxes_wait), starter_(desktop_) {}

// RunControllers clears each thread it has joined, so only one it did not get to is joined here,
// before the controllers it uses are destroyed.
AllRun::~AllRun() {
    for (auto& controller : controllers_) {
        if (controller->thread) controller->thread->Join();
    }
}

void AllRun::PostInterrupt(int status) {
    std::lock_guard lock(mutex_);
    // The first close decides the exit status; a later one is still passed on to the desktops but
    // does not replace it.
    if (close_status_ == 0) close_status_ = status;
    desktop_.PostInterrupt(status);
    for (auto& controller : controllers_) controller->desktop.PostInterrupt(status);
}

// Each controller's watch reports into its own slot. The worst is worked out and stored under the
// same lock, so that an older result cannot overwrite a newer one.
void AllRun::StopIndexChanged(std::size_t which, int index) {
    std::lock_guard lock(stop_mutex_);
    stop_indexes_[which] = index;
    int worst = -1;
    for (const int one : stop_indexes_) {
        // Strictly greater, so the first of equals stays. With a slot at -1, one at kNewFirmware
        // (2) and one at kBootLoader (3), the third is published; with all at -1, so is -1.
        if (Severity(one) > Severity(worst)) worst = one;
    }
    g_stop_texts.index.store(worst);
}

std::optional<Outcome> AllRun::Run() {
    if (!starter_.SeveralStartUpChecks() || desktop_.ClosedByOperator()) return std::nullopt;

    std::string folder_why;
    const auto folder = platform::Current().records->Prepare(&folder_why);
    std::vector<std::string> names;
    // A refusal returns before any controller has been added, so nothing has been started that
    // would need to be stopped.
    if (auto refused = NameResultFiles(folder, names)) return refused;
    AddControllers(folder, names);
    RunControllers();
    const Tally tally = Summarise();
    screens_.Run().Summary(rows_);
    return Ending(tally);
}

std::string AllRun::PlaceOf(const transport::FoundController& found) {
    return found.place.empty() ? found.path : found.place;
}

std::optional<Outcome> AllRun::NameResultFiles(const std::optional<std::string>& folder,
                                               std::vector<std::string>& names) const {
    // Each file checked before any controller is asked anything, as for one controller; two
    // places that differ only in replaced characters must not share one file.
    for (const auto& found : starter_.Found()) {
        const std::string place = PlaceOf(found);
        std::string name = ResultFileNameFor(place);
        // Places "a:b" and "a/b" both become FW_UpdateResult-a_b.txt, so the second gets
        // FW_UpdateResult-a_b-2.txt. The name is rebuilt on each pass, so that a third gets -3 and
        // not -2-3.
        for (int n = 2; std::find(names.begin(), names.end(), name) != names.end(); ++n) {
            name = ResultFileNameFor(place);
            // Appended, not "-" + ...: GCC 12's -O3 takes that for an overlapping copy.
            std::string suffix = "-";
            suffix += std::to_string(n);
            // 4 is the length of ".txt": the number goes in front of the extension.
            name.insert(name.size() - 4, suffix);
        }
        names.push_back(name);
        std::string why;
        // Room for the records of every controller so far: their result files and history
        // lines share the folder.
        const std::size_t room = names.size() * (app::kResultFileRoom + app::kHistoryRoom);
        // Without a folder the names are still collected, since AddControllers indexes them by
        // controller, but nothing is checked. Folder and name are joined as they are, with no
        // separator added.
        if (folder && !platform::CanReplaceFile(*folder + name, &why, room)) {
            std::string text = platform::Fill(QTC_TR("the result file of {1}: {2}"), {place, why});
            return Outcome{kExitUsage, "usage", text, std::nullopt, std::nullopt};
        }
    }
    return std::nullopt;
}

void AllRun::AddControllers(const std::optional<std::string>& folder,
                            const std::vector<std::string>& names) {
    // Held until the last controller is added, so a close comes either before them all, and is
    // passed on below, or after, when PostInterrupt finds them all in the list.
    std::lock_guard lock(mutex_);
    // Sized before any thread runs: StopIndexChanged writes by position and never grows the list.
    stop_indexes_.assign(starter_.Found().size(), -1);
    for (std::size_t i = 0; i < starter_.Found().size(); ++i) {
        const auto& found = starter_.Found()[i];
        const std::string& file_name = names[i];
        auto controller = std::make_unique<Controller>(found, screens_.Add(PlaceOf(found)));
        auto& app = controller->app;
        app.one_of_several = true;
        app.chosen_place = found.place;
        const std::size_t which = controllers_.size();
        controller->desktop.SetStopIndexMirror(
            [this, which](int index) { StopIndexChanged(which, index); });
        auto* desktop = &controller->desktop;
        // Called later from the controller's start-up, so the folder and name are captured by
        // value. The desktop pointer stays good because the list holds controllers by unique_ptr
        // and does not move them.
        app.on_page = [desktop, folder, file_name](app::CUpdatePage& page) {
            if (folder) page.SetResultFilePath(*folder + file_name);
            desktop->AdoptPage(page);
        };
        if (close_status_ != 0) controller->desktop.PostInterrupt(close_status_);
        controllers_.push_back(std::move(controller));
    }
}

void AllRun::RunControllers() {
    // Every controller on its own thread: nothing here may make one wait for another. Each
    // is joined as soon as it ends, not in list order, since a second Ctrl-C ends the
    // process from its handler and should find no ended thread left unjoined.
    std::mutex ended_mutex;
    std::condition_variable ended_changed;
    std::vector<Controller*> ended;
    std::size_t running = 0;
    for (auto& controller : controllers_) {
        auto* c = controller.get();
        // Created suspended so that c->thread is assigned before the thread runs. The lambda uses
        // this function's locals by reference, which holds because the function returns only after
        // joining every thread it started.
        c->thread = platform::Current().threads->CreateSuspended([&, c] {
            // A close that came before the thread got going skips the start-up; the flag lets
            // RowOf report "closed".
            if (c->desktop.ClosedByOperator()) {
                c->closed_before_start = true;
            } else {
                c->app.StartUp();
            }
            std::lock_guard lock(ended_mutex);
            ended.push_back(c);
            ended_changed.notify_one();
        });
        // A controller whose thread could not be made is not counted, or the loop below would wait
        // for an end that never comes.
        if (c->thread) {
            ++running;
            c->thread->Resume();
        }
    }
    for (; running > 0; --running) {
        Controller* c = nullptr;
        {
            std::unique_lock lock(ended_mutex);
            // The predicate also catches a thread that ended before this wait began.
            ended_changed.wait(lock, [&] { return !ended.empty(); });
            c = ended.back();
            ended.pop_back();
        }
        // Joined with ended_mutex released, so that other controllers can report their end
        // meanwhile.
        c->thread->Join();
        c->thread.reset();
    }
}

SummaryRow AllRun::RowOf(Controller& c, bool& no_file) {
    SummaryRow row;
    row.place = PlaceOf(c.found);
    row.version_before = Trimmed(c.app.FirmwareVersion);
    // Without a page run, the version read at start-up stands for both before and after.
    row.version_after =
        Trimmed(c.desktop.sheet_ran ? c.desktop.version_after : c.app.FirmwareVersion);
    const auto outcome = c.desktop.GetOutcome();
    const bool current = c.app.Stop() == app::StartUpStop::kNotOlder ||
                         (outcome && outcome->status == kExitNotOlder && !c.closed_before_start &&
                          !IsClose(outcome->status));
    // Tested first, so a controller that start-up found not older counts as current even if a
    // close came afterwards.
    if (current) {
        row.outcome = "current";
    } else if (c.closed_before_start || (outcome && IsClose(outcome->status))) {
        row.outcome = "closed";
    } else if (outcome && outcome->status == kExitFinished) {
        row.outcome = "updated";
    } else {
        row.outcome = "failed";
        // Set only for a failed row; the caller starts it at false. Such a controller counts in
        // both failed and no_file.
        no_file = outcome && outcome->status == kExitNoResultFile;
    }
    // Closed between the erase and the end of the download: no version is on it now.
    if (row.outcome == "closed" && c.desktop.left_in_boot_loader) row.version_after.clear();
    row.result_file = c.desktop.result_file;
    return row;
}

// Each row has exactly one outcome, so failed, updated, current and closed add up to the number of
// rows, while no_file is a part of failed. Rows are appended and not cleared, so this is to be
// called once per run.
AllRun::Tally AllRun::Summarise() {
    Tally tally;
    for (auto& controller : controllers_) {
        bool no_file = false;
        SummaryRow row = RowOf(*controller, no_file);
        tally.no_file += no_file;
        tally.failed += row.outcome == "failed";
        tally.updated += row.outcome == "updated";
        tally.current += row.outcome == "current";
        tally.closed += row.outcome == "closed";
        rows_.push_back(std::move(row));
    }
    return tally;
}

// A close outranks a missing result file, which outranks a plain failure. With one controller
// updated, one current and one failed without its file, the status is kExitNoResultFile and the
// text "3 controllers: 1 updated, 1 already current, 1 failed."
Outcome AllRun::Ending(const Tally& tally) {
    int status = kExitFinished;
    std::string name = "finished";
    {
        // A close can still arrive from another thread while the ending is worked out.
        std::lock_guard lock(mutex_);
        if (close_status_ != 0) {
            status = close_status_;
            name = "closed";
        } else if (tally.no_file > 0) {
            status = kExitNoResultFile;
            name = "failed";
        } else if (tally.failed > 0) {
            status = kExitFailed;
            name = "failed";
        }
    }
    std::string text =
        platform::Fill(QTC_TR("{1} controllers: {2} updated, {3} already current, {4} failed"),
                       {std::to_string(rows_.size()), std::to_string(tally.updated),
                        std::to_string(tally.current), std::to_string(tally.failed)});
    if (tally.closed > 0)
        text += platform::Fill(QTC_TR(", {1} closed"), {std::to_string(tally.closed)});
    text += ".";
    Outcome outcome{status, name, text, std::nullopt, std::nullopt};
    // Given even when the run was closed, since a failed controller still needs another update.
    if (tally.failed > 0) outcome.guidance = SeveralFailedGuidance();
    return outcome;
}

}  // namespace qtc::ui::cli
