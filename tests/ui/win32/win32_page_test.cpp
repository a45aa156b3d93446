// The Win32 page window on the page of dialog template 129, made as the property sheet makes
// it: what its bars show, its timers, and the notices it hands to the page.
#include <gtest/gtest.h>

// clang-format off
// The window's header first: the system's headers come with it, in the order they need.
#include "win32_page_window.h"
#include <commctrl.h>
#include <prsht.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/update_page.h"
#include "dialog_template.h"
#include "firmware/stage_host.h"
#include "platform/windows/wide.h"
#include "win32_desktop.h"

namespace qtc::ui {
namespace {

using namespace std::chrono_literals;

// Records what the page window hands over, so a test can pump messages first and check afterwards.
// The callbacks all append to `course`, which gives one order across messages, ticks and notices;
// the other vectors keep the details of ticks and notices. Nothing is locked, which holds as long
// as the callbacks run on the test's own thread.
class Handlers : public app::PageHandlers {
  public:
    std::intptr_t OnPageMessage(std::uint32_t message) override {
        course.push_back("message " + std::to_string(message));
        // Runs between the two `course` entries, so anything dispatched to these handlers while it
        // works lands between "message" and "returned".
        if (on_message) on_message(message);
        course.push_back("returned " + std::to_string(message));
        return 0;
    }
    void OnTimer(unsigned timer) override {
        timers.push_back(timer);
        course.push_back("tick");
    }
    bool OnDeviceChange(std::uint32_t event, const platform::DeviceNotice* data) override {
        course.push_back("notice");
        events.push_back(event);
        // A notice without data adds to `events` but not to `notices`, so the indexes of the two
        // match only while each notice carries data.
        if (data) notices.push_back(*data);
        threads.push_back(::GetCurrentThreadId());
        return true;
    }
    std::vector<unsigned> timers;
    std::vector<std::uint32_t> events;
    std::vector<platform::DeviceNotice> notices;
    std::vector<DWORD> threads;
    std::vector<std::string> course;
    std::function<void(std::uint32_t)> on_message;
};

// Dispatches the thread's messages until `done` holds or `limit` has passed.
template <typename Done>
bool PumpUntil(Done done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // `done` is tested before the time limit, so a condition met late still counts. The limit is
    // only looked at between rounds: a handler that blocks can overrun it.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        MSG message;
        // The null window takes messages for any window of this thread. The queue is emptied
        // before `done` is asked again, so more may have arrived than the caller waited for.
        while (::PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&message);
            ::DispatchMessageA(&message);
        }
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    return true;
}

void PumpFor(std::chrono::milliseconds time) {
    // The condition never holds, so this runs for the whole time and the false result means
    // nothing.
    PumpUntil([] { return false; }, time);
}

// Polls `condition` from another thread until it holds or `limit` has passed.
template <typename Condition>
bool Within(Condition condition, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class Win32PageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        window_.SetHandlers(&handlers_);
        sheet_page_.dwSize = sizeof sheet_page_;
        sheet_page_.lParam = reinterpret_cast<LPARAM>(&window_);
        // The page is a child window: a hidden window stands in for the sheet.
        parent_ = ::CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPED, 0, 0, 100, 100, nullptr,
                                    nullptr, ::GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(parent_, nullptr) << "no window (no display?): error " << ::GetLastError();
        page_ = ::CreateDialogParamW(
            ::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(resources::UpdatePageTemplate().id),
            parent_, &Win32PageWindow::PageProc, reinterpret_cast<LPARAM>(&sheet_page_));
        ASSERT_NE(page_, nullptr) << "error " << ::GetLastError();
        ASSERT_EQ(window_.Page(), page_);
    }
    void TearDown() override {
        if (page_) ::DestroyWindow(page_);
        if (parent_) ::DestroyWindow(parent_);
        window_.SetHandlers(nullptr);
    }

    Win32Desktop desktop_;  // the common controls
    Handlers handlers_;
    Win32PageWindow window_;
    PROPSHEETPAGEW sheet_page_{};
    HWND parent_ = nullptr;
    HWND page_ = nullptr;
};

struct BarCase {
    int bar;
    std::uint16_t low;
    std::uint16_t high;
    int position;
};

void PrintTo(const BarCase& c, std::ostream* out) {
    *out << "bar " << c.bar << " " << c.low << ".." << c.high << " at " << c.position;
}

class Win32PageBars : public Win32PageTest, public ::testing::WithParamInterface<BarCase> {};

TEST_P(Win32PageBars, ShowTheRangeAndPositionTheyAreGiven) {
    const auto& c = GetParam();
    window_.SetBarRange(c.bar, c.low, c.high);
    window_.SetBarPos(c.bar, c.position);
    PBRANGE range{};
    ::SendDlgItemMessageA(page_, c.bar, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
    EXPECT_EQ(range.iLow, c.low);
    EXPECT_EQ(range.iHigh, c.high);
    EXPECT_EQ(::SendDlgItemMessageA(page_, c.bar, PBM_GETPOS, 0, 0), c.position);
}

INSTANTIATE_TEST_SUITE_P(Bars, Win32PageBars,
                         ::testing::Values(BarCase{firmware::kEraseBar, 0, 12, 5},
                                           BarCase{firmware::kDownloadBar, 0, 1560, 1559},
                                           BarCase{firmware::kWaitBar, 0, 60, 60},
                                           BarCase{firmware::kDownloadBar, 3, 9, 4}));

TEST_F(Win32PageTest, ATimerTicksToThePageUntilItIsKilled) {
    ASSERT_TRUE(window_.SetTimer(1, 20));
    // Two ticks show that the timer repeats.
    ASSERT_TRUE(PumpUntil([&] { return handlers_.timers.size() >= 2; }));
    EXPECT_EQ(handlers_.timers[0], 1u);
    EXPECT_TRUE(window_.KillTimer(1));
    EXPECT_FALSE(window_.KillTimer(1));  // no such timer any more
    // A tick already queued may still arrive; none after that.
    PumpFor(100ms);
    const auto ticks = handlers_.timers.size();
    // Room for about fifteen ticks of 20 ms, had the timer lived on.
    PumpFor(300ms);
    EXPECT_EQ(handlers_.timers.size(), ticks);
}

TEST_F(Win32PageTest, NoticesFromAnotherThreadReachThePageOnItsOwnThreadInOrder) {
    auto sink = window_.NoticeSink();
    const platform::DeviceNotice removal{platform::kDeviceRemoveComplete,
                                         platform::kDeviceTypeHandle, 0x1234, 7};
    const platform::DeviceNotice arrival{platform::kDeviceArrival, platform::kDeviceTypeInterface,
                                         0, 8};
    // The thread is joined before anything is pumped, so both calls must return without waiting
    // for the page's thread; a sink that did wait would hang here.
    std::thread([&] {
        sink(removal);
        sink(arrival);
    }).join();
    ASSERT_TRUE(PumpUntil([&] { return handlers_.notices.size() >= 2; }));
    // Gives a notice delivered twice the time to show up in the count.
    PumpFor(50ms);
    ASSERT_EQ(handlers_.notices.size(), 2u);
    EXPECT_EQ(handlers_.events[0], platform::kDeviceRemoveComplete);
    EXPECT_EQ(handlers_.notices[0].handle, 0x1234);
    EXPECT_EQ(handlers_.notices[0].registration, 7u);
    EXPECT_EQ(handlers_.events[1], platform::kDeviceArrival);
    EXPECT_EQ(handlers_.notices[1].device_type, platform::kDeviceTypeInterface);
    for (const DWORD thread : handlers_.threads) EXPECT_EQ(thread, ::GetCurrentThreadId());

    // Once the page's window has gone a late notice goes nowhere.
    ::DestroyWindow(page_);
    // Keeps TearDown from destroying the window a second time.
    page_ = nullptr;
    EXPECT_EQ(window_.Page(), nullptr);
    sink(removal);
    PumpFor(50ms);
    EXPECT_EQ(handlers_.notices.size(), 2u);
}

TEST_F(Win32PageTest, AHandlersLookAtTheWindowSystemLeavesThePagesOwnWakeUpsForAfterwards) {
    auto sink = window_.NoticeSink();
    handlers_.on_message = [&](std::uint32_t message) {
        // The failure message posted below comes through here as well; without this check it would
        // post itself again without end.
        if (message != app::UM_UPDATE_STEP) return;
        // What a stage leaves queued, and a tick fallen due, while it blocks the thread.
        window_.PostPageMessage(app::UM_UPDATE_FAILED);
        sink({platform::kDeviceRemoveComplete, platform::kDeviceTypeHandle, 1, 2});
        window_.SetTimer(1, 1);
        // Each sleep far outlasts the 1 ms timer, so a tick is due whenever the two window calls
        // run. If either dispatched messages, an entry would land ahead of "returned".
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(60ms);
            window_.RepaintNow();
            window_.SetLabelTexts({});
        }
    };
    window_.PostPageMessage(app::UM_UPDATE_STEP);
    // Six is the shortest full course: two entries for the step, two for the failure, one notice
    // and one tick. The timer repeats, so there may be more.
    ASSERT_TRUE(PumpUntil([&] { return handlers_.course.size() >= 6; }));
    window_.KillTimer(1);
    const std::string step = std::to_string(app::UM_UPDATE_STEP);
    const std::string failed = std::to_string(app::UM_UPDATE_FAILED);
    ASSERT_GE(handlers_.course.size(), 6u);
    EXPECT_EQ(handlers_.course[0], "message " + step);
    EXPECT_EQ(handlers_.course[1], "returned " + step);
    // Only presence is checked from here on; the order among the three wake-ups is left open.
    const auto has = [&](const std::string& what) {
        return std::find(handlers_.course.begin(), handlers_.course.end(), what) !=
               handlers_.course.end();
    };
    EXPECT_TRUE(has("message " + failed));
    EXPECT_TRUE(has("notice"));
    EXPECT_TRUE(has("tick"));
}

TEST_F(Win32PageTest, NoticesQueuedWhenThePageGoesAreDroppedNotHandedToTheNextPage) {
    auto sink = window_.NoticeSink();
    // Queued, and its wake-up gone with the window.
    sink({platform::kDeviceRemoveComplete, platform::kDeviceTypeHandle, 0x1234, 7});
    ::DestroyWindow(page_);
    page_ = ::CreateDialogParamW(
        ::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(resources::UpdatePageTemplate().id), parent_,
        &Win32PageWindow::PageProc, reinterpret_cast<LPARAM>(&sheet_page_));
    ASSERT_NE(page_, nullptr);
    sink({platform::kDeviceArrival, platform::kDeviceTypeInterface, 0, 8});
    ASSERT_TRUE(PumpUntil([&] { return !handlers_.notices.empty(); }));
    PumpFor(50ms);
    ASSERT_EQ(handlers_.notices.size(), 1u);
    EXPECT_EQ(handlers_.notices[0].registration, 8u);
}

// The message box that `thread` shows; null while it shows none.
HWND BoxOf(DWORD thread) {
    HWND box = nullptr;
    ::EnumThreadWindows(
        thread,
        [](HWND window, LPARAM out) -> BOOL {
            wchar_t name[16] = {};
            ::GetClassNameW(window, name, 16);
            if (std::wstring(name) != L"#32770" || !::IsWindowVisible(window)) return TRUE;
            *reinterpret_cast<HWND*>(out) = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&box));
    return box;
}

// A place, a product string and a path as the page has them, UTF-8, shown as they are
// whatever the ANSI code page: on a label, in the title, in a box.
TEST_F(Win32PageTest, TextsShowAsTheyAreOnLabelsTheTitleAndBoxes) {
    const std::string text =
        "Port_#0003.Hub_#0002 \xc3\xa9 C:\\\xd0\x9f\xd1\x80\xd0\xbe \xe2\x80\xa6";
    const std::wstring wide = L"Port_#0003.Hub_#0002 \u00e9 C:\\\u041f\u0440\u043e \u2026";
    const app::LabelText labels[] = {{app::kStatusLabel, text}};
    window_.SetLabelTexts(labels);
    wchar_t shown[256] = {};
    ::GetDlgItemTextW(page_, app::kStatusLabel, shown, 256);
    EXPECT_EQ(std::wstring(shown), wide);

    window_.SetTitle(text);
    ::GetWindowTextW(parent_, shown, 256);
    EXPECT_EQ(std::wstring(shown), wide);

    // The box's caption and its text.
    const std::wstring caption = wide + L" " + std::to_wstring(::GetCurrentProcessId());
    std::wstring box_caption;
    std::wstring box_text;
    const DWORD thread = ::GetCurrentThreadId();
    std::thread closer([&] {
        HWND box = nullptr;
        if (!Within([&] { return (box = BoxOf(thread)) != nullptr; })) return;
        wchar_t words[256] = {};
        ::GetWindowTextW(box, words, 256);
        box_caption = words;
        // The box's text is its static control.
        ::EnumChildWindows(
            box,
            [](HWND child, LPARAM out) -> BOOL {
                wchar_t name[32] = {};
                ::GetClassNameW(child, name, 32);
                if (std::wstring(name) != L"Static") return TRUE;
                wchar_t words[256] = {};
                ::GetWindowTextW(child, words, 256);
                if (words[0] == 0) return TRUE;
                *reinterpret_cast<std::wstring*>(out) = words;
                return FALSE;
            },
            reinterpret_cast<LPARAM>(&box_text));
        ::PostMessageW(box, WM_COMMAND, IDOK, 0);
    });
    window_.MessageBox(true, text, platform::Utf8Text(caption), MB_OK);
    closer.join();
    EXPECT_EQ(box_caption, caption);
    EXPECT_EQ(box_text, wide);
}

TEST_F(Win32PageTest, TheSessionMayEndWhileNoUpdateIsInCourse) {
    EXPECT_EQ(::SendMessageA(parent_, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
}

// A handler's box runs a loop of its own, which handles whatever comes: the sheet's close
// asked then is refused and kept for when the handler returns, and the page's wake-ups
// queued behind it are not handled at all.
TEST_F(Win32PageTest, ACloseDuringAHandlersBoxWaitsForTheHandlerAndWhatIsQueuedIsDropped) {
    const std::string caption = "qtc-box-" + std::to_string(::GetCurrentProcessId());
    auto sink = window_.NoticeSink();
    std::atomic<bool> box_seen{false};
    std::atomic<LRESULT> answer{-1};
    std::atomic<bool> ending_in_box{true};
    std::thread closer;
    handlers_.on_message = [&](std::uint32_t message) {
        if (message != app::UM_UPDATE_STEP) return;
        closer = std::thread([&, thread = ::GetCurrentThreadId()] {
            HWND box = nullptr;
            if (!Within([&] { return (box = BoxOf(thread)) != nullptr; })) return;
            char words[64] = {};
            ::GetWindowTextA(box, words, sizeof words);
            box_seen = caption == words;
            // What the sheet's cancel asks the page; answered inside the box's loop.
            NMHDR header{parent_, 0, static_cast<UINT>(PSN_QUERYCANCEL)};
            answer = ::SendMessageA(page_, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&header));
            ending_in_box = window_.Ending();
            // Queued ahead of the box's own end, so the box's loop takes them first.
            window_.PostPageMessage(app::UM_UPDATE_FAILED);
            sink({platform::kDeviceRemoveComplete, platform::kDeviceTypeHandle, 1, 2});
            ::PostMessageA(box, WM_COMMAND, IDOK, 0);
        });
        window_.MessageBox(true, "A step's question", caption, MB_OK);
        handlers_.course.push_back("box closed");
    };
    window_.PostPageMessage(app::UM_UPDATE_STEP);
    const bool returned = PumpUntil([&] { return handlers_.course.size() >= 3; }, 20s);
    if (closer.joinable()) closer.join();
    ASSERT_TRUE(returned);
    ASSERT_TRUE(box_seen);
    EXPECT_EQ(answer, TRUE);  // refused while the handler runs
    EXPECT_FALSE(ending_in_box);
    // Ended once the handler returned; nothing queued was handled, then or later.
    EXPECT_TRUE(window_.Ending());
    PumpFor(100ms);
    const std::string step = std::to_string(app::UM_UPDATE_STEP);
    EXPECT_EQ(handlers_.course,
              (std::vector<std::string>{"message " + step, "box closed", "returned " + step}));
}

}  // namespace
}  // namespace qtc::ui
