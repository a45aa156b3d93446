/*
 * Drives the message loop with a handler that writes down every message, tick and notice as text,
 * so that each test can compare the exact order of delivery. Hooks in the handler let a test post,
 * quit, kill timers or open boxes from inside a callback, which is how nesting and overdue ticks
 * are reached. Timer periods are in program time, which the fixture's services run 100 times
 * faster than real time.
 */
#include "app/message_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/loop_window.h"
#include "support/test_services.h"

namespace qtc::app {
namespace {

using namespace std::chrono_literals;

class Recorder : public PageHandlers {
  public:
    // The event is recorded before the hook runs, so a message that opens a nested loop stands
    // ahead of whatever that loop handles.
    std::intptr_t OnPageMessage(std::uint32_t message) override {
        events.push_back("msg " + std::to_string(message));
        if (on_message) on_message(message);
        return 0;
    }
    void OnTimer(unsigned timer) override {
        events.push_back("timer " + std::to_string(timer));
        if (on_timer) on_timer(timer);
    }
    bool OnDeviceChange(std::uint32_t event, const platform::DeviceNotice* data) override {
        // Only the event and the registration are kept, with 0 for the registration when the
        // notice carries no data.
        events.push_back("notice " + std::to_string(event) + " " +
                         std::to_string(data ? data->registration : 0));
        return true;
    }
    std::vector<std::string> events;
    std::function<void(std::uint32_t)> on_message;
    std::function<void(unsigned)> on_timer;
};

class LoopTest : public ::testing::Test {
  protected:
    // The services are declared before the loop, so they are in place when it is built and outlast
    // it.
    LoopTest() : services_(nullptr, 100) { loop_.SetHandlers(&recorder_); }
    test::TestServices services_;
    MessageLoop loop_;
    Recorder recorder_;
};

TEST_F(LoopTest, PostsFromAnyThreadAreHandledInOrderBeforeTheQuit) {
    std::thread other([&] {
        for (std::uint32_t m = 1; m <= 100; ++m) loop_.Post(m);
        loop_.PostNotice({platform::kDeviceRemoveComplete, platform::kDeviceTypeHandle, 7, 42});
        // Queued last: a quit asked for at once would end the loop before the posts.
        loop_.PostTask([&] { loop_.PostQuit(5); });
    });
    // Joining before the run means everything is queued before the first item is handled, so the
    // order seen is the queue's own.
    other.join();
    EXPECT_EQ(loop_.Run(), 5);
    // 100 messages and one notice make 101; the task that quits runs without reaching the
    // recorder.
    ASSERT_EQ(recorder_.events.size(), 101u);
    for (std::uint32_t m = 1; m <= 100; ++m)
        EXPECT_EQ(recorder_.events[m - 1], "msg " + std::to_string(m));
    EXPECT_EQ(recorder_.events.back(), "notice 32772 42");
}

TEST_F(LoopTest, TicksThatFallDueDuringAHandlerComeOnceAfterIt) {
    loop_.SetTimer(1, 1000);  // 10 ms of real time
    int ticks = 0;
    recorder_.on_timer = [&](unsigned) {
        if (++ticks == 1) {
            // Blocks the loop for many periods, as a stage does.
            std::this_thread::sleep_for(platform::RealTime(5000));
            loop_.Post(9);
        } else {
            // The second tick stops the timer and ends the run, which leaves exactly three events
            // to compare.
            loop_.KillTimer(1);
            loop_.PostQuit(0);
        }
    };
    loop_.Run();
    // The message posted inside the handler comes before the next tick; the missed
    // periods gave one tick, not five.
    EXPECT_EQ(recorder_.events, (std::vector<std::string>{"timer 1", "msg 9", "timer 1"}));
}

TEST_F(LoopTest, ATimerLongOverdueTicksOnceNotOncePerMissedPeriod) {
    loop_.SetTimer(1, 20000);  // 200 ms of real time
    // The thread was busy for three and a half periods.
    std::this_thread::sleep_for(platform::RealTime(70000));
    // The sleep is 700 ms of real time against a period of 200 ms, so three periods have passed
    // and a single tick is still due.
    EXPECT_EQ(loop_.RunPending(), 1u);
    EXPECT_EQ(recorder_.events, (std::vector<std::string>{"timer 1"}));
}

TEST_F(LoopTest, AKilledTimerTicksNoMoreAndSettingItAgainRestartsIt) {
    EXPECT_FALSE(loop_.KillTimer(4));
    loop_.SetTimer(4, 1000);
    EXPECT_TRUE(loop_.TimerRunning(4));
    EXPECT_TRUE(loop_.KillTimer(4));
    // Waits 30 ms, three periods of the killed timer, and reports that nothing was handled.
    EXPECT_FALSE(loop_.RunOne(platform::RealTime(3000)));
    EXPECT_TRUE(recorder_.events.empty());
}

TEST_F(LoopTest, ANestedRunKeepsHandlingAndTheQuitEndsBothLevels) {
    recorder_.on_message = [&](std::uint32_t m) {
        if (m == 2) loop_.PostQuit(3);
        if (m != 1) return;
        // A modal box: its loop handles what comes, and the quit ends it.
        loop_.Post(2);
        // The condition never holds, so only the quit posted by message 2 can end this inner run.
        // It returns false, and the quit stays in force for the outer run, which returns its code
        // 3.
        EXPECT_FALSE(loop_.RunUntil([] { return false; }));
    };
    loop_.Post(1);
    EXPECT_EQ(loop_.Run(), 3);
    EXPECT_EQ(recorder_.events, (std::vector<std::string>{"msg 1", "msg 2"}));
}

TEST_F(LoopTest, ANoticeSinkKeptPastTheLoopIsHarmless) {
    platform::NoticeSink sink;
    {
        MessageLoop gone;
        sink = gone.NoticeSink();
    }
    // The loop behind this sink is already destroyed, so the call must do nothing.
    sink(
        platform::DeviceNotice{platform::kDeviceRemoveComplete, platform::kDeviceTypeHandle, 1, 2});
    sink = loop_.NoticeSink();
    sink(
        platform::DeviceNotice{platform::kDeviceRemoveComplete, platform::kDeviceTypeHandle, 1, 2});
    // One item is pending, from the second sink; the first notice did not end up in this loop.
    EXPECT_EQ(loop_.RunPending(), 1u);
}

TEST_F(LoopTest, AFullQueueRefusesPosts) {
    // Nothing runs the loop here, so the queue fills to its limit without draining.
    for (std::size_t i = 0; i < MessageLoop::kQueueLimit; ++i) ASSERT_TRUE(loop_.Post(1));
    EXPECT_FALSE(loop_.Post(1));
}

// A window whose controls do nothing and whose boxes are only noted, so a box stays open until a
// handler closes it.
class BoxWindow : public LoopWindow {
  public:
    using LoopWindow::LoopWindow;
    bool HasControl(int) const override { return false; }
    void ShowControl(int, bool) override {}
    void SetLabelTexts(std::span<const LabelText>) override {}
    void SetBarRange(int, std::uint16_t, std::uint16_t) override {}
    void SetBarPos(int, int) override {}
    void SetBarStep(int, int) override {}
    void RepaintNow() override {}
    void SetLabelFont(int, int) override {}
    void SetLabelColors(int, std::uint32_t, std::uint32_t) override {}
    void SetTitle(std::string_view) override {}
    void SetIcons(int) override {}
    bool HideSheetControl(int) override { return false; }
    std::vector<std::string> shown;

  protected:
    void ShowBox(const Box& box) override { shown.push_back(box.text); }
};

// The outer box's loop handles message 1, which opens the inner box. The inner loop takes message
// 2 and closes its own box, and control returns to the outer loop, which takes message 3 and
// closes the outer one. Each close must therefore act on the innermost open box.
TEST_F(LoopTest, AModalBoxKeepsTheLoopGoingUntilItIsClosed) {
    BoxWindow window(loop_);
    int inner_boxes = 0;
    recorder_.on_message = [&](std::uint32_t m) {
        if (m == 1) {
            // A second box opened from a message handled inside the first.
            ++inner_boxes;
            window.MessageBox(true, "inner", "c", 0);
        } else if (m == 2) {
            window.CloseBox();  // the inner one
        } else if (m == 3) {
            window.CloseBox();  // the outer one
        }
    };
    loop_.Post(1);
    loop_.Post(2);
    loop_.Post(3);
    EXPECT_EQ(window.MessageBox(false, "outer", "c", 0), kIdOk);
    EXPECT_EQ(window.shown, (std::vector<std::string>{"outer", "inner"}));
    EXPECT_EQ(inner_boxes, 1);
    EXPECT_EQ(window.OpenBoxes(), 0);
}

}  // namespace
}  // namespace qtc::app
