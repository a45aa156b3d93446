#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/message_loop.h"
#include "app/update_app.h"
#include "ui/cli/front_end.h"
#include "ui/cli/screen.h"

namespace qtc::ui::cli {

// The result file of one controller of a run that updates several: named after its place,
// every character outside [A-Za-z0-9._-] as '_', so that a place (which comes from the
// device) never picks the folder or a name of its own.
std::string ResultFileNameFor(std::string_view place);

// --all: every supported controller attached at start updated at once, each by its own
// start-up (its own version gate) and update page, on a thread of its own with its own
// loop, tracked by its place. The run takes the single-instance guard and makes the mains
// check and the warning once. Run on the program's thread; the rest from any thread.
class AllRun {
  public:
    AllRun(SeveralScreens& screens, bool boxes_wait);
    ~AllRun();
    AllRun(const AllRun&) = delete;
    AllRun& operator=(const AllRun&) = delete;

    // The checks, then the updates. The outcome of the run, after the summary; nullopt
    // when the checks ended the run (Starter tells why).
    std::optional<Outcome> Run();
    const app::CUpdateApp& Starter() const { return starter_; }
    // The run's own desktop (start-up boxes, a close before the updates).
    TerminalDesktop& Desktop() { return desktop_; }
    const std::vector<SummaryRow>& Rows() const { return rows_; }

    void PostEnter(BoxClock::time_point when) { desktop_.PostEnter(when); }
    void PostInputGone() { desktop_.PostInputGone(); }
    // The operator's close for every controller's page.
    void PostInterrupt(int status);

  private:
    struct Controller;
    // What the summary counts.
    struct Tally {
        int failed = 0, no_file = 0, updated = 0, current = 0, closed = 0;
    };
    void StopIndexChanged(std::size_t which, int index);
    // The run's phases, in order.
    static std::string PlaceOf(const transport::FoundController& found);
    // Each controller's result file named and checked; the usage error when one cannot be
    // written.
    std::optional<Outcome> NameResultFiles(const std::optional<std::string>& folder,
                                           std::vector<std::string>& names) const;
    void AddControllers(const std::optional<std::string>& folder,
                        const std::vector<std::string>& names);
    void RunControllers();
    static SummaryRow RowOf(Controller& c, bool& no_file);
    Tally Summarise();
    Outcome Ending(const Tally& tally);

    SeveralScreens& screens_;
    app::MessageLoop loop_;
    TerminalDesktop desktop_;
    app::CUpdateApp starter_;
    std::vector<std::unique_ptr<Controller>> controllers_;
    std::mutex mutex_;  // the controllers' list and the close, for PostInterrupt
    int close_status_ = 0;
    std::mutex stop_mutex_;
    std::vector<int> stop_indexes_;
    std::vector<SummaryRow> rows_;
};

}  // namespace qtc::ui::cli
