// A close or quit asked for while a handler runs: the run ends when the handler returns,
// with nothing queued behind it handled, and what the close says and leaves.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "app/loop_desktop.h"
#include "app/page_fixture.h"
#include "app/update_app.h"

namespace qtc::test {
namespace {

using namespace std::chrono_literals;

class Recorder : public app::PageHandlers {
  public:
    std::intptr_t OnPageMessage(std::uint32_t message) override {
        events.push_back("msg " + std::to_string(message));
        if (on_message) on_message(message);
        return 0;
    }
    void OnTimer(unsigned timer) override { events.push_back("timer " + std::to_string(timer)); }
    bool OnDeviceChange(std::uint32_t, const platform::DeviceNotice*) override {
        events.push_back("notice");
        return true;
    }
    std::vector<std::string> events;
    std::function<void(std::uint32_t)> on_message;
};

TEST(CloseLoopTest, AQuitAskedForWhileAHandlerRunsEndsTheRunWhenItReturns) {
    TestServices services(nullptr, 100);
    app::MessageLoop loop;
    Recorder recorder;
    loop.SetHandlers(&recorder);
    loop.SetTimer(1, 1000);
    recorder.on_message = [&](std::uint32_t m) {
        if (m != 1) return;
        // What a stage leaves queued: a message, a notice, a tick fallen due.
        loop.Post(2);
        loop.PostNotice({platform::kDeviceRemoveComplete, platform::kDeviceTypeHandle, 1, 2});
        std::this_thread::sleep_for(platform::RealTime(3000));
        // The operator's close, from another thread, while the handler still runs.
        std::thread([&] { loop.PostQuit(0); }).join();
    };
    loop.Post(1);
    EXPECT_EQ(loop.Run(), 0);
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"msg 1"}));
    // A box opened after the quit does not wait either.
    EXPECT_FALSE(loop.RunUntil([] { return false; }));
    EXPECT_EQ(loop.RunPending(), 0u);
}

// A window whose operator closes it when `when` holds, looked at on every call the page
// makes that shows something; it notes what the close found.
struct CloseSeen {
    bool asked = false;
    bool running = false;
    std::string closing;
    std::string stop_now;
    std::uint64_t commands = 0;
};

// `bar` is the bar moved, kTitleBar for a new title (the last thing a presence tick
// does), kBetweenSteps between two handlers, 0 for a refresh.
using ClosePoint = std::function<bool(const app::CUpdatePage&, int bar, int position)>;
constexpr int kTitleBar = -2;
constexpr int kBetweenSteps = -1;

class ClosingWindow : public RecordingWindow {
  public:
    ClosingWindow(app::MessageLoop& loop, app::LoopDesktop& desktop, app::CUpdatePage*& page,
                  ClosePoint when, sim::Controller& controller, CloseSeen& seen)
        : RecordingWindow(loop),
          desktop_(desktop),
          page_(page),
          when_(std::move(when)),
          controller_(controller),
          seen_(seen) {}
    void SetBarPos(int id, int position) override {
        RecordingWindow::SetBarPos(id, position);
        Check(id, position);
    }
    void SetLabelTexts(std::span<const app::LabelText> labels) override {
        RecordingWindow::SetLabelTexts(labels);
        Check(0, 0);
    }
    void SetTitle(std::string_view title) override {
        RecordingWindow::SetTitle(title);
        Check(kTitleBar, 0);
    }

  private:
    void Check(int bar, int position) {
        if (seen_.asked || !page_ || !when_(*page_, bar, position)) return;
        seen_.asked = true;
        const auto& watch = page_->Watch();
        seen_.running = watch.Running();
        seen_.closing = watch.ClosingText();
        seen_.stop_now = watch.StopText();
        seen_.commands = controller_.State().commands;
        desktop_.RequestClose();
    }
    app::LoopDesktop& desktop_;
    app::CUpdatePage*& page_;
    ClosePoint when_;
    sim::Controller& controller_;
    CloseSeen& seen_;
};

class ClosingDesktop : public app::LoopDesktop {
  public:
    ClosingDesktop(app::MessageLoop& loop, ClosePoint when, sim::Controller& controller,
                   CloseSeen& seen)
        : LoopDesktop(loop), when_(std::move(when)), controller_(controller), seen_(seen) {}
    int MessageBox(std::string_view, std::string_view, std::uint32_t) override {
        return app::kIdOk;
    }
    std::uint32_t ButtonFaceColor() const override { return app::kDefaultButtonFace; }
    void RunSheet(app::CUpdatePage& page) override {
        page_ = &page;
        LoopDesktop::RunSheet(page);
        left = page.Watch().LeftInBootLoader();
        stop_at_close = page.Watch().StopTextAtClose();
        page_ = nullptr;
    }
    std::optional<std::string> left;
    std::string stop_at_close;

  protected:
    std::unique_ptr<app::LoopWindow> MakeWindow(app::MessageLoop& loop) override {
        return std::make_unique<ClosingWindow>(loop, *this, page_, when_, controller_, seen_);
    }
    void SheetReady(app::CUpdatePage& page) override {
        // Between handlers: the first step is posted, not yet run.
        if (when_(page, kBetweenSteps, 0) && !seen_.asked) {
            seen_.asked = true;
            seen_.commands = controller_.State().commands;
            RequestClose();
        }
    }

  private:
    app::CUpdatePage* page_ = nullptr;
    ClosePoint when_;
    sim::Controller& controller_;
    CloseSeen& seen_;
};

const std::string kInBootLoader =
    ": the controller is in its boot loader without application firmware. Run the update "
    "again to finish it.";

struct CloseCase {
    const char* name;
    const char* scenario;
    ClosePoint when;
    bool no_command_after;  // the close came at the end of a handler, or between two
    const char* closing;    // the acknowledgement's start ("" when no handler ran)
    std::string stop_now;   // what a second Ctrl-C at that moment says ("": not looked at)
    std::string stop_at_close;
    bool left_in_loader;
    std::uint64_t restarts;
};

void PrintTo(const CloseCase& c, std::ostream* os) {
    *os << c.name;
}

class CloseTest : public PageTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseTest, EndsWhenTheRunningHandlerReturnsAndSaysWhatItLeaves) {
    const CloseCase& c = GetParam();
    auto& controller = AddController(c.scenario);
    CloseSeen seen;
    ClosingDesktop desktop(loop_, c.when, controller, seen);
    app::CUpdateApp app(desktop);
    app.StartUp();
    ASSERT_TRUE(seen.asked);
    EXPECT_TRUE(desktop.ClosedByOperator());
    if (c.no_command_after) {
        EXPECT_EQ(controller.State().commands, seen.commands);
    }
    EXPECT_EQ(seen.closing.rfind(c.closing, 0), 0u) << seen.closing;
    if (!c.stop_now.empty()) {
        EXPECT_EQ(seen.stop_now, c.stop_now);
    }
    EXPECT_EQ(desktop.stop_at_close, c.stop_at_close);
    EXPECT_EQ(desktop.left.has_value(), c.left_in_loader);
    if (desktop.left) {
        EXPECT_EQ(*desktop.left, c.stop_at_close);
    }
    EXPECT_EQ(controller.State().restarts, c.restarts);
    EXPECT_EQ(transport::Registry().Size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Points, CloseTest,
    ::testing::Values(
        // The attach that finds the boot loader after the erase has posted the download
        // step; the close comes at its end, while the version's reply was slow.
        CloseCase{"AtTheEndOfTheAttachWithTheDownloadQueued",
                  "newversion=1.300,slowreply=44,slowby=2500ms",
                  [](const app::CUpdatePage& p, int bar, int) {
                      return bar == kTitleBar && p.EraseDone && p.DeviceHandle != 0 &&
                             p.Watch().Current() == app::StepWatch::Step::kAttach;
                  },
                  true, "Closing when the current step ends (the attach)\u2026",
                  "Stopped during the attach" + kInBootLoader,
                  "Stopped during the attach" + kInBootLoader, true, 1},
        // Before the first step: the controller is left as it was.
        CloseCase{"BeforeTheFirstStep", "",
                  [](const app::CUpdatePage&, int bar, int) { return bar == kBetweenSteps; }, true,
                  "", "", "Stopped: the controller's firmware has not been changed.", false, 0},
        // The load step has posted the erase step behind it.
        CloseCase{"InTheLoadWithTheEraseQueued", "",
                  [](const app::CUpdatePage& p, int, int) {
                      return p.Watch().Current() == app::StepWatch::Step::kLoad;
                  },
                  true, "Closing when the current step ends (the load of the firmware image)\u2026",
                  "Stopped during the load of the firmware image: the controller's firmware "
                  "has not been changed.",
                  "Stopped during the load of the firmware image: the controller's firmware "
                  "has not been changed.",
                  false, 0},
        // The controller stays away after the erase: a tick of the wait.
        CloseCase{"InTheWaitForTheBootLoader", "restart=600s",
                  [](const app::CUpdatePage& p, int, int) {
                      return p.StatusLine == "Wait device response: 2 secs";
                  },
                  true, "Closing\u2026",
                  "Stopped during the wait for the boot loader" + kInBootLoader,
                  "Stopped during the wait for the boot loader" + kInBootLoader, true, 1},
        // In the middle of the download: the stage runs to its end, and says how long.
        CloseCase{"InTheMiddleOfTheDownload", "mode=loader,newversion=1.300",
                  [](const app::CUpdatePage&, int bar, int position) {
                      return bar == firmware::kDownloadBar && position == 100;
                  },
                  false, "Closing when the current step ends (the download, about ",
                  "Stopped during the download" + kInBootLoader,
                  "Stopped during the download: the new firmware has been written and checked.",
                  false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qtc::test
