// The terminal front end's window and desktop in-process, drawn on a screen that records
// what it is given.
#include "ui/cli/front_end.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/message_loop.h"
#include "firmware/stage_host.h"

namespace qtc::ui::cli {
namespace {

using namespace std::chrono_literals;

class RecordingScreen : public Screen {
  public:
    void Show(const PageModel& page) override { pages.push_back(page); }
    void LogLine(std::string_view) override {}
    void ShowBox(const BoxText& box, bool waits) override {
        events.push_back("box " + box.text + (waits ? " (waits)" : ""));
    }
    void HideBox() override { events.push_back("hidden"); }
    void Note(std::string_view) override {}
    void Outcome(int, std::string_view, std::string_view, const std::optional<std::string>&,
                 const std::optional<std::string>&) override {}
    std::vector<PageModel> pages;
    std::vector<std::string> events;
};

// Ends a box that a test left waiting, so that a lost Enter fails instead of hanging.
class Watchdog {
  public:
    explicit Watchdog(std::function<void()> rescue)
        : thread_([this, rescue = std::move(rescue)] {
              const auto end = std::chrono::steady_clock::now() + 10s;
              while (!done_ && std::chrono::steady_clock::now() < end) {
                  std::this_thread::sleep_for(5ms);
              }
              if (!done_) {
                  fired = true;
                  rescue();
              }
          }) {}
    ~Watchdog() {
        done_ = true;
        thread_.join();
    }
    std::atomic<bool> fired{false};

  private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

struct BarCase {
    const char* name;
    std::uint16_t low, high;
    int position;
    int shown;
};

TEST(TerminalWindowTest, ABarsPositionSticksAtTheEndsOfItsRange) {
    const BarCase cases[] = {
        {"past the end", 0, 1559, 1560, 1559},
        {"at the end", 0, 1559, 1559, 1559},
        {"inside", 0, 5, 3, 3},
        {"below the start", 10, 20, 4, 10},
        {"empty range", 0, 0, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app::MessageLoop loop;
        RecordingScreen screen;
        RunState state;
        TerminalWindow window(loop, screen, nullptr, state, false);
        window.SetBarRange(firmware::kDownloadBar, c.low, c.high);
        window.SetBarPos(firmware::kDownloadBar, c.position);
        window.RepaintNow();
        ASSERT_FALSE(screen.pages.empty());
        EXPECT_EQ(screen.pages.back().bars.at(firmware::kDownloadBar).position, c.shown);
    }
    // A range that shrinks under the position takes the position with it.
    app::MessageLoop loop;
    RecordingScreen screen;
    RunState state;
    TerminalWindow window(loop, screen, nullptr, state, false);
    window.SetBarRange(firmware::kDownloadBar, 0, 1559);
    window.SetBarPos(firmware::kDownloadBar, 1559);
    window.SetBarRange(firmware::kDownloadBar, 0, 5);
    window.RepaintNow();
    EXPECT_EQ(screen.pages.back().bars.at(firmware::kDownloadBar).position, 5);
}

// An Enter pressed before a box showed (typed ahead, or meant for something else) must
// not dismiss it: only one pressed while it shows does. Both kinds of box: the start-up
// boxes of the desktop and the page's own.
TEST(TerminalBoxTest, AnEnterTypedBeforeTheBoxShowedDoesNotEndIt) {
    for (const bool page_box : {false, true}) {
        SCOPED_TRACE(page_box ? "the page's box" : "a start-up box");
        app::MessageLoop loop;
        RecordingScreen screen;
        RunState state;
        TerminalDesktop desktop(loop, screen, true);
        TerminalWindow window(loop, screen, nullptr, state, true);
        bool open_after_typed = false;
        const auto typed = BoxClock::now();
        std::this_thread::sleep_for(1ms);  // the box shows strictly later
        // The typed Enter is queued before the box shows, as the input thread would have
        // posted it; both run inside the box's loop, in order.
        if (page_box) {
            loop.PostTask([&] { window.OnEnter(typed); });
        } else {
            desktop.PostEnter(typed);
        }
        loop.PostTask([&] {
            open_after_typed = screen.events.size() == 1;
            if (page_box) {
                window.OnEnter(BoxClock::now());
            } else {
                desktop.PostEnter(BoxClock::now());
            }
        });
        {
            Watchdog watchdog([&] {
                loop.PostTask([&] {
                    window.CloseBox();
                    desktop.PostInputGone();
                });
            });
            if (page_box) {
                window.MessageBox(true, "Firmware Update Finish!", "caption", 0);
            } else {
                desktop.MessageBox("Warning text", "Warning", 0);
            }
            EXPECT_FALSE(watchdog.fired) << "the Enter pressed while the box showed was lost";
        }
        EXPECT_TRUE(open_after_typed);
        const std::string text = page_box ? "Firmware Update Finish!" : "Warning text";
        EXPECT_EQ(screen.events, (std::vector<std::string>{"box " + text + " (waits)", "hidden"}));
    }
}

}  // namespace
}  // namespace qtc::ui::cli
