#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/loop_desktop.h"
#include "app/page_fixture.h"
#include "app/update_app.h"

namespace qtc::test {
namespace {

using app::CUpdateApp;
using app::StartUpStop;
using platform::PowerStatus;
using Strings = std::vector<std::string>;

// The sheet on the portable loop in a recording window; boxes with no owner are recorded
// and dismissed at once (after `on_box`, which runs while the box is open).
class RecordingDesktop : public app::LoopDesktop {
  public:
    using LoopDesktop::LoopDesktop;
    struct Box {
        std::string text;
        std::string caption;
        std::uint32_t flags;
    };
    // The box is stored before `on_box` runs, so the callback already finds it in `boxes`. The
    // reference it receives points into that vector, so a callback that causes another box must
    // not use the reference afterwards. The answer is the one an operator gives by pressing OK.
    int MessageBox(std::string_view text, std::string_view caption, std::uint32_t flags) override {
        boxes.push_back({std::string(text), std::string(caption), flags});
        if (on_box) on_box(boxes.back());
        return app::kIdOk;
    }
    // A fixed value, so that the background of the warning label can be compared with a known
    // colour.
    std::uint32_t ButtonFaceColor() const override { return 0x00D4D0C8; }
    // Kept apart from `boxes`, so a test can tell this notice from a box the application opened
    // itself.
    void AnotherCopyRunning(std::string_view text) override {
        another_copy.emplace_back(text);
        if (on_another_copy) on_another_copy();
    }
    // The texts in the order the boxes appeared, so one comparison checks which boxes came, how
    // many and in what order.
    Strings Texts() const {
        Strings texts;
        for (const auto& box : boxes) texts.push_back(box.text);
        return texts;
    }

    std::vector<Box> boxes;
    Strings another_copy;
    std::function<void()> on_another_copy;
    std::function<void(const Box&)> on_box;
    // Runs inside the sheet right after initialisation; the sheet ends when it returns
    // unless it leaves `keep_running` set.
    std::function<void(app::CUpdatePage&, RecordingWindow&)> on_ready;
    int sheets = 0;
    // Does not own the window: ownership goes to the caller of `MakeWindow`, so use this only
    // while the sheet is open. It stays null until a window has been made.
    RecordingWindow* window = nullptr;

  protected:
    // Counting here makes `sheets` the number of windows made, so 0 means that start-up ended
    // before any sheet. A subclass that overrides this without setting `window` must leave
    // `on_ready` empty, because `SheetReady` dereferences the pointer.
    std::unique_ptr<app::LoopWindow> MakeWindow(app::MessageLoop& loop) override {
        ++sheets;
        auto made = std::make_unique<RecordingWindow>(loop);
        window = made.get();
        return made;
    }
    // Needs `MakeWindow` to have run first. The callbacks set in these tests each end the sheet
    // themselves by calling `RequestClose`.
    void SheetReady(app::CUpdatePage& page) override {
        if (on_ready) on_ready(page, *window);
    }
};

const std::string kNotOlder(app::kNotOlderText);
const std::string kMains(app::kMainsText);
const std::string kWarning(app::kWarningText);

// The desktop is declared before the application because the application is built on it. Members
// are destroyed in reverse order, so the application also goes first. Both use the fixture's own
// loop, which lets a test look at the quit request and the queue directly.
class StartUpTest : public PageTest {
  protected:
    StartUpTest() : desktop_(loop_), app_(desktop_) {}
    ~StartUpTest() override = default;
    RecordingDesktop desktop_;
    CUpdateApp app_;
};

TEST_F(StartUpTest, ASecondCopyEndsAtOnceShowingNothing) {
    // Plays the copy that is already running. It has to stay in scope to the end, since the last
    // check expects its handle to be the one still open. The controller is attached so that a
    // thread count of 0 means it was left alone, not that there was nothing to open.
    auto running = services_.instances.Hold(app::kInstanceName);
    AddController();
    EXPECT_EQ(app_.StartUp(), 0);
    EXPECT_EQ(app_.Stop(), StartUpStop::kAnotherCopy);
    EXPECT_TRUE(desktop_.boxes.empty());
    EXPECT_EQ(desktop_.sheets, 0);
    EXPECT_TRUE(loop_.QuitPending());
    EXPECT_EQ(loop_.ExitCode(), 0);
    EXPECT_EQ(services_.threads.created.load(), 0);  // the controller was never opened
    // The running copy still holds its guard; ours is closed.
    EXPECT_EQ(services_.instances.OpenHandles(app::kInstanceName), 1);
}

TEST_F(StartUpTest, AClosedDesktopEndsTheSettlingDelayAndStartUpBeforeAnyControllerIsAsked) {
    auto& controller = AddController();
    // The operator's close has come (Ctrl-C as the guard was taken): the delay is cut short
    // and nothing after it runs.
    desktop_.RequestClose();
    EXPECT_EQ(app_.StartUp(), 0);
    EXPECT_EQ(app_.Stop(), StartUpStop::kNone);
    EXPECT_TRUE(app_.Found().empty());
    EXPECT_EQ(controller.State().commands, 0u);
    EXPECT_EQ(services_.threads.created.load(), 0);
    EXPECT_TRUE(desktop_.boxes.empty());
    EXPECT_EQ(desktop_.sheets, 0);
}

TEST_F(StartUpTest, ASecondCopyNamesTheHolderWhereThePlatformTellsIt) {
    struct Case {
        std::optional<platform::InstanceHolder> holder;
        std::string text;
    };
    const Case cases[] = {
        {platform::InstanceHolder{1234, "root"},
         "Another copy of the program is running (process 1234, user root)"},
        {platform::InstanceHolder{0, "1001"}, "Another copy of the program is running (user 1001)"},
        {platform::InstanceHolder{0, "", "in another session"},
         "Another copy of the program is running (in another session)"},
        {platform::InstanceHolder{77, "tech", "in this session"},
         "Another copy of the program is running (process 77, user tech, in this session)"},
        {std::nullopt, "Another copy of the program is running."},
    };
    auto running = services_.instances.Hold(app::kInstanceName);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        services_.instances.holder = c.holder;
        app::MessageLoop loop;
        RecordingDesktop desktop(loop);
        CUpdateApp application(desktop);
        // A box shown after the quit request would close at once on Windows.
        desktop.on_another_copy = [&] { EXPECT_FALSE(loop.QuitPending()); };
        EXPECT_EQ(application.StartUpChecks(), 0);
        EXPECT_TRUE(loop.QuitPending());
        EXPECT_EQ(application.AnotherCopyText(), c.text);
        // Told to the desktop once, before the quit request; no box of the app's own.
        EXPECT_EQ(desktop.another_copy, Strings{c.text});
        EXPECT_TRUE(desktop.boxes.empty());
    }
}

struct GateCase {
    const char* version;  // nullptr: the version query goes unanswered
    bool stops;
};

class VersionGateTest : public StartUpTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(VersionGateTest, OnlyAnOlderFirmwareGoesAhead) {
    // A null version picks a scenario in which the version query gets no answer, which the gate
    // lets through just like an older firmware.
    AddController(GetParam().version ? std::string("version=") + GetParam().version : "drop=44");
    EXPECT_EQ(app_.StartUpChecks(), GetParam().stops ? 0 : 1);
    if (GetParam().stops) {
        EXPECT_EQ(desktop_.Texts(), Strings{kNotOlder});
        EXPECT_EQ(desktop_.boxes[0].caption, "Warning");
        EXPECT_EQ(desktop_.boxes[0].flags, 0x40020u);
        EXPECT_EQ(app_.Stop(), StartUpStop::kNotOlder);
        EXPECT_TRUE(loop_.QuitPending());
        // A stop gives the guard back, so the program can be started again at once. Going ahead
        // keeps it, as the other branch checks with a count of 1.
        EXPECT_EQ(services_.instances.OpenHandles(app::kInstanceName), 0);
    } else {
        EXPECT_EQ(desktop_.Texts(), Strings{kWarning});
        EXPECT_EQ(desktop_.boxes[0].flags, 0x40030u);
        EXPECT_FALSE(loop_.QuitPending());
        EXPECT_EQ(services_.instances.OpenHandles(app::kInstanceName), 1);
    }
    // Opened once for the gate and closed again.
    EXPECT_EQ(app_.DeviceHandle, 0);
    EXPECT_EQ(app_.DeviceRecord.DevicePath[0], '\0');
    EXPECT_EQ(transport::Registry().Size(), 0u);
    EXPECT_EQ(services_.threads.created.load(), 1);
    // The version read for the gate is kept after the controller has been closed. An unanswered
    // query leaves it empty, yet the product string is still filled in.
    EXPECT_EQ(app_.FirmwareVersion, GetParam().version ? GetParam().version : "");
    EXPECT_EQ(app_.StringE, "QTC3300");
}

// The rows behave like a comparison of decimal numbers with 1.213. So 1.3 stops although 3 is less
// than 213, 1.2130 counts as equal and stops, and 1.21 is lower and goes ahead. "V1.300" goes
// ahead too: its leading letter keeps it from being taken as 1.300.
INSTANTIATE_TEST_SUITE_P(Versions, VersionGateTest,
                         ::testing::Values(GateCase{"1.213", true}, GateCase{"1.3", true},
                                           GateCase{"1.2130", true}, GateCase{"1.21", false},
                                           GateCase{"1.100", false}, GateCase{"V1.300", false},
                                           GateCase{nullptr, false}));

// Which of two controllers the operator means cannot be guessed: start-up names both and
// sends neither a command, whatever their modes.
TEST_F(StartUpTest, WithTwoControllersStartUpNamesBothAndTouchesNeither) {
    auto& a = AddController("version=1.100,place=1-1");
    auto& b = AddController("mode=loader,place=1-2.3,name=Second");
    EXPECT_EQ(app_.StartUpChecks(), 0);
    EXPECT_EQ(app_.Stop(), StartUpStop::kSeveral);
    // Each controller's line gives its place and then its name in brackets. The first scenario
    // sets no name, so the emulator's default appears there.
    EXPECT_EQ(desktop_.Texts(), Strings{"More than one touch controller is attached:\n"
                                        "  1-1 (QTC3300 Touch Controller (emulated))\n"
                                        "  1-2.3 (Second)\n"
                                        "Leave only the one to update attached, then start "
                                        "the program again."});
    EXPECT_EQ(a.State().commands, 0u);
    EXPECT_EQ(b.State().commands, 0u);
}

// A controller's two interfaces are one controller; the chosen place leaves the other
// controller out of the gate altogether.
TEST_F(StartUpTest, TheGateAsksOnlyTheControllerInTheChosenPlace) {
    auto& a = AddController("version=1.100,place=1-1");
    // This version would stop the gate if it were asked for, so a result of 1 already shows that
    // the controller in the other place had no say.
    auto& b = AddController("version=1.300,place=1-2");
    app_.chosen_place = "1-1";
    EXPECT_EQ(app_.StartUpChecks(), 1);
    EXPECT_EQ(app_.FirmwareVersion, "1.100");
    ASSERT_EQ(app_.Found().size(), 1u);
    EXPECT_EQ(app_.Found()[0].place, "1-1");
    EXPECT_GT(a.State().commands, 0u);
    EXPECT_EQ(b.State().commands, 0u);
}

TEST_F(StartUpTest, NoControllerSkipsTheGateButNotThePowerCheckOrTheWarning) {
    services_.power.Script({{PowerStatus::kOffline, PowerStatus::kHigh}});
    EXPECT_EQ(app_.StartUpChecks(), 1);
    EXPECT_EQ(desktop_.Texts(), (Strings{kMains, kWarning}));
    // One read comes before the box that asks for mains power and one after it is dismissed, hence
    // two. A high battery is enough at the second read, so the warning still follows.
    EXPECT_EQ(services_.power.Reads(), 2);
}

// The power check comes after the version gate: a controller that needs no update ends the
// program with its own box, whatever the power.
TEST_F(StartUpTest, AControllerThatNeedsNoUpdateEndsItBeforeThePowerIsLookedAt) {
    // Off mains with a low battery would bring up the mains box, so its absence, together with a
    // read count of 0, shows that the version gate ended things first.
    services_.power.Script({{PowerStatus::kOffline, PowerStatus::kLow}});
    AddController("version=1.213");
    EXPECT_EQ(app_.StartUpChecks(), 0);
    EXPECT_EQ(desktop_.Texts(), Strings{kNotOlder});
    EXPECT_EQ(app_.Stop(), StartUpStop::kNotOlder);
    EXPECT_EQ(services_.power.Reads(), 0);
}

// Notes each sleep with what had happened by then.
class SleepRecorder : public platform::Clock {
  public:
    explicit SleepRecorder(std::function<std::string()> state) : state_(std::move(state)) {}
    std::chrono::nanoseconds Real(platform::Millis ms) const override { return scaled_.Real(ms); }
    void Sleep(platform::Millis ms) const override {
        sleeps.push_back(std::to_string(ms) + " ms, " + state_());
        Clock::Sleep(ms);
    }
    void SleepUnless(platform::Millis ms, const platform::Event& wake) const override {
        sleeps.push_back(std::to_string(ms) + " ms, " + state_());
        Clock::SleepUnless(ms, wake);
    }
    mutable Strings sleeps;

  private:
    platform::ScaledClock scaled_{100};
    std::function<std::string()> state_;
};

// A controller that has just been plugged in, or the copy that just ended, is given a
// second before discovery; a second copy ends without it.
TEST_F(StartUpTest, TheChecksWaitASecondBetweenTheGuardAndDiscovery) {
    for (const bool second_copy : {false, true}) {
        SCOPED_TRACE(second_copy ? "second copy" : "first copy");
        // Takes away the previous round's controller, so that each round runs with a single one
        // attached.
        hid_.Clear();
        auto& controller = AddController();
        SleepRecorder clock([&] {
            return "guard " + std::to_string(services_.instances.OpenHandles(app::kInstanceName)) +
                   ", commands " + std::to_string(controller.State().commands);
        });
        // Copies the current services and replaces just the clock, so the guard, the controllers
        // and the power source stay those of the fixture. The recorder is declared before the
        // scoped services and therefore outlives them.
        auto installed = platform::Current();
        installed.clock = &clock;
        platform::ScopedServices recording(installed);
        auto held = second_copy ? services_.instances.Hold(app::kInstanceName) : nullptr;
        CUpdateApp application(desktop_);
        application.StartUpChecks();
        if (second_copy) {
            EXPECT_EQ(clock.sleeps, Strings{});
        } else {
            ASSERT_FALSE(clock.sleeps.empty());
            // The first sleep must be the full second, with the application's own guard already
            // open ("guard 1") and nothing yet sent to the controller ("commands 0"). Waiting
            // before the guard would show "guard 0", and waiting after the version query would
            // show a higher command count.
            EXPECT_EQ(clock.sleeps[0], "1000 ms, guard 1, commands 0");
        }
    }
}

// `readings` are handed out in the order the power is read, and `boxes` lists the texts in the
// order they should appear. `result` is what `StartUpChecks` returns: 1 to go ahead, 0 to stop.
struct PowerCase {
    const char* name;
    std::vector<PowerStatus> readings;
    Strings boxes;
    int result;
};

class PowerGateTest : public StartUpTest, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(PowerGateTest, AsksForMainsAndStopsOnAWeakBattery) {
    services_.power.Script(GetParam().readings);
    AddController();
    EXPECT_EQ(app_.StartUpChecks(), GetParam().result);
    EXPECT_EQ(desktop_.Texts(), GetParam().boxes);
    for (const auto& box : desktop_.boxes) {
        EXPECT_EQ(box.caption, "Warning");
        EXPECT_EQ(box.flags, 0x40030u);
    }
    // A run that goes ahead must leave no stop reason behind, so both outcomes are checked here.
    EXPECT_EQ(app_.Stop(), GetParam().result ? StartUpStop::kNone : StartUpStop::kNoMains);
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// `PowerCase`. Without it a failing case would be printed as raw bytes.
void PrintTo(const PowerCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr std::uint8_t kOff = PowerStatus::kOffline;

// Off mains, a battery flag of `kHigh` or of 0, where no bit is set, is enough to go ahead once
// the box is dismissed. Low, critical, charging, absent and unknown all stop. In the last row the
// second reading decides: it also carries `kCharging`, which stops the "Charging" row, but mains
// is now online and that is sufficient.
INSTANTIATE_TEST_SUITE_P(
    Rows, PowerGateTest,
    ::testing::Values(
        PowerCase{"Mains", {{PowerStatus::kOnline, PowerStatus::kNoBattery}}, {kWarning}, 1},
        PowerCase{"BatteryHigh", {{kOff, PowerStatus::kHigh}}, {kMains, kWarning}, 1},
        PowerCase{"BatteryMedium", {{kOff, 0}}, {kMains, kWarning}, 1},
        PowerCase{"BatteryLow", {{kOff, PowerStatus::kLow}}, {kMains}, 0},
        PowerCase{"BatteryCritical", {{kOff, PowerStatus::kCritical}}, {kMains}, 0},
        PowerCase{"Charging", {{kOff, PowerStatus::kCharging}}, {kMains}, 0},
        PowerCase{"NoBattery", {{kOff, PowerStatus::kNoBattery}}, {kMains}, 0},
        PowerCase{"Unknown", {{PowerStatus::kUnknown, PowerStatus::kUnknown}}, {kMains}, 0},
        PowerCase{"MainsPluggedInWhileTheBoxIsOpen",
                  {{kOff, PowerStatus::kLow}, {PowerStatus::kOnline, PowerStatus::kCharging}},
                  {kMains, kWarning},
                  1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartUpTest, WithNoControllerTheWindowOpensShowingNoLink) {
    // The checks sit in the callback because the page and its window exist only while the sheet is
    // open.
    desktop_.on_ready = [&](app::CUpdatePage& page, RecordingWindow& window) {
        EXPECT_EQ(window.Title(), "QTC3300 FWUpdate v1.0.3.1 for Kestrin - No Link");
        EXPECT_EQ(window.LabelOf(app::kErasePercentLabel).text, " 0 %");
        EXPECT_EQ(window.LabelOf(app::kDownloadPercentLabel).text, " 0 %");
        EXPECT_EQ(window.LabelOf(app::kStatusLabel).text, "");
        for (const int bar : {firmware::kEraseBar, firmware::kDownloadBar, firmware::kWaitBar}) {
            EXPECT_EQ(window.BarOf(bar).position, 0) << bar;
        }
        EXPECT_EQ(window.BarOf(firmware::kEraseBar).high, 6);
        EXPECT_EQ(window.BarOf(firmware::kWaitBar).high, 60);
        for (const int id : {1000, 1001, 1002, 1011, 1012, 1013}) {
            EXPECT_FALSE(window.LabelOf(id).visible) << id;
        }
        EXPECT_FALSE(window.SheetControlVisible(app::kSheetOk));
        EXPECT_FALSE(window.SheetControlVisible(app::kSheetCancel));
        EXPECT_EQ(window.FontHeight(app::kWarningLabel), -20);
        EXPECT_EQ(window.Colors(app::kWarningLabel),
                  (std::pair<std::uint32_t, std::uint32_t>{0xFF, 0x00D4D0C8}));
        EXPECT_EQ(page.DeviceHandle, 0);
        EXPECT_NE(page.InterfaceNotice, 0u);
        // The first step does nothing without a controller; close the window.
        desktop_.RequestClose();
    };
    EXPECT_EQ(app_.StartUp(), 0);
    // The window count and the operator's close show that the sheet opened and the callback got to
    // its end. Without them a callback that never ran would go unnoticed. The page is gone again
    // once `StartUp` returns.
    EXPECT_EQ(desktop_.sheets, 1);
    EXPECT_TRUE(desktop_.ClosedByOperator());
    EXPECT_EQ(app_.Page(), nullptr);
}

TEST_F(StartUpTest, WithAControllerTheTitleHasNoSuffixAndTheFirstStepIsPosted) {
    AddController();
    desktop_.on_ready = [&](app::CUpdatePage& page, RecordingWindow& window) {
        EXPECT_EQ(window.Title(), "QTC3300 FWUpdate v1.0.3.1 for Kestrin");
        EXPECT_NE(page.DeviceHandle, 0);
        // The single queued message is the first step, posted but not yet run. It is counted
        // before the close is asked for, so the request cannot affect the number.
        EXPECT_EQ(loop_.Queued(), 1u);
        desktop_.RequestClose();
    };
    app_.StartUp();
    // The page's destruction closed the held controller.
    EXPECT_EQ(transport::Registry().Size(), 0u);
}

// A window whose operator closes it once `when` holds, checked at every refresh and bar move.
class ClosingWindow : public RecordingWindow {
  public:
    ClosingWindow(app::MessageLoop& loop, app::LoopDesktop& desktop,
                  std::function<bool(const ClosingWindow&, int bar, int position)> when)
        : RecordingWindow(loop), desktop_(desktop), when_(std::move(when)) {}
    // The base class records the change first, so the condition sees the window as it is after the
    // move.
    void SetBarPos(int id, int position) override {
        RecordingWindow::SetBarPos(id, position);
        Check(id, position);
    }
    void SetLabelTexts(std::span<const app::LabelText> labels) override {
        RecordingWindow::SetLabelTexts(labels);
        // A label refresh has no bar to report and passes 0 for both values, so a condition that
        // waits for a certain bar and position must not be met by 0 and 0.
        Check(0, 0);
    }

  private:
    void Check(int bar, int position) {
        // Once the close has been asked for, the condition is not evaluated again. That prevents a
        // second request and also freezes whatever the condition records as a side effect, which
        // the test of closing during a wait depends on.
        if (!asked_ && when_(*this, bar, position)) {
            asked_ = true;
            desktop_.RequestClose();
        }
    }
    app::LoopDesktop& desktop_;
    std::function<bool(const ClosingWindow&, int, int)> when_;
    bool asked_ = false;
};

class ClosingDesktop : public RecordingDesktop {
  public:
    ClosingDesktop(app::MessageLoop& loop, std::function<bool(const ClosingWindow&, int, int)> when)
        : RecordingDesktop(loop), when_(std::move(when)) {}

  protected:
    // The window keeps a reference to this desktop, so the desktop has to outlive it. The
    // condition is copied, not moved, and stays usable for another window. `sheets` and `window`
    // of the base class are not updated here.
    std::unique_ptr<app::LoopWindow> MakeWindow(app::MessageLoop& loop) override {
        return std::make_unique<ClosingWindow>(loop, *this, when_);
    }

  private:
    std::function<bool(const ClosingWindow&, int, int)> when_;
};

TEST_F(StartUpTest, ClosingTheWindowDuringAWaitClosesTheHeldController) {
    // The controller ignores the reset, so it stays held while the erase wait counts.
    auto& controller = AddController("drop=3AFF");
    std::size_t held_at_close = 0;
    ClosingDesktop desktop(loop_, [&](const ClosingWindow& window, int, int) {
        // Overwritten at each check, so the value left at the end is the one from the check that
        // asked for the close. It must be 1, as otherwise the empty registry after `StartUp` would
        // prove nothing about closing a held controller.
        held_at_close = transport::Registry().Size();
        return window.LabelOf(app::kStatusLabel).text == "Wait device response: 2 secs";
    });
    CUpdateApp app(desktop);
    app.StartUp();
    EXPECT_TRUE(desktop.ClosedByOperator());
    EXPECT_EQ(held_at_close, 1u);
    EXPECT_EQ(controller.State().restarts, 0u);
    EXPECT_EQ(transport::Registry().Size(), 0u);
}

TEST_F(StartUpTest, ClosingTheWindowBetweenStepsClosesTheHeldController) {
    // Held, identified, the first step posted and not yet run.
    AddController();
    desktop_.on_ready = [&](app::CUpdatePage& page, RecordingWindow&) {
        EXPECT_NE(page.DeviceHandle, 0);
        desktop_.RequestClose();
    };
    app_.StartUp();
    EXPECT_TRUE(desktop_.ClosedByOperator());
    EXPECT_EQ(transport::Registry().Size(), 0u);
}

TEST_F(StartUpTest, ACloseAskedForDuringAStageIsHandledAfterIt) {
    auto& controller = AddController("mode=loader,newversion=1.300");
    // Asked for in the middle of the download: the stage runs to its end first.
    ClosingDesktop desktop(loop_, [](const ClosingWindow&, int bar, int position) {
        // Reaching position 100 on the download bar triggers the request while blocks are still
        // being sent. The restart counted below comes later in the same stage, so a count of 1
        // shows that the request did not cut the stage short.
        return bar == firmware::kDownloadBar && position == 100;
    });
    CUpdateApp app(desktop);
    app.StartUp();
    EXPECT_TRUE(desktop.ClosedByOperator());
    // Every block, the image check and the restart went out.
    EXPECT_EQ(controller.State().restarts, 1u);
    EXPECT_EQ(transport::Registry().Size(), 0u);
}

TEST_F(StartUpTest, ChecksThatStopLeaveNoWindowAndNoPage) {
    AddController("version=1.213");
    bool page_made = false;
    // `Page` is null after an ordinary sheet has closed as well, so that check alone could not
    // tell whether a page was ever made. This hook can.
    app_.on_page = [&](app::CUpdatePage&) { page_made = true; };
    EXPECT_EQ(app_.StartUp(), 0);
    EXPECT_FALSE(page_made);
    EXPECT_EQ(desktop_.sheets, 0);
    EXPECT_EQ(app_.Page(), nullptr);
}

}  // namespace
}  // namespace qtc::test
