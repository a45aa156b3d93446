// The Win32 sheet closed while a handler runs, each way the system closes it: acknowledged
// in the title at once, ended when the handler returns, with nothing queued behind it
// handled and no further command sent.
#include <gtest/gtest.h>

// clang-format off
// The window's header first: the system's headers come with it, in the order they need.
#include "win32_page_window.h"
// clang-format on
#include <commctrl.h>
#include <prsht.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/close_cases.h"
#include "app/page_fixture.h"
#include "app/update_app.h"
#include "app/update_page.h"
#include "platform/windows/wide.h"
#include "sheet_layout.h"
#include "support/history_entries.h"
#include "win32_desktop.h"

namespace qtc::test {
namespace {

using namespace std::chrono_literals;
using ui::Win32PageWindow;

// How the close reaches the sheet: a message as the system would post it.
struct CloseWay {
    const char* name;
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
    bool to_thread;  // posted to the thread rather than to the sheet
};

const CloseWay kWmClose{"WM_CLOSE", WM_CLOSE, 0, 0, false};
const CloseWay kCloseWays[] = {
    kWmClose,
    {"SC_CLOSE", WM_SYSCOMMAND, SC_CLOSE, 0, false},
    {"CloseButton", WM_NCLBUTTONDOWN, HTCLOSE, 0, false},
    {"AltF4", WM_SYSKEYDOWN, VK_F4, 1L << 29, false},
    {"Quit", WM_QUIT, 0, 0, true},
};

void PrintTo(const CloseWay& way, std::ostream* out) {
    *out << way.name;
}

using Seen = CloseSeen;

std::string Utf8(const std::wstring& text) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                        nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(),
                              n, nullptr, nullptr);
    }
    return out;
}

using When = std::function<bool(const app::CUpdatePage&, int bar, int position)>;

// Posts the close when `when` holds, from inside the running handler.
class ClosingWindow : public Win32PageWindow {
  public:
    ClosingWindow(When when, CloseWay way, sim::Controller& controller, Seen& seen)
        : when_(std::move(when)), way_(way), controller_(controller), seen_(seen) {}
    void SetBarPos(int id, int position) override {
        Win32PageWindow::SetBarPos(id, position);
        Check(id, position);
    }
    void SetTitle(std::string_view title) override {
        Win32PageWindow::SetTitle(title);
        Check(kTitleCall, 0);
    }
    void SetLabelTexts(std::span<const app::LabelText> labels) override {
        Win32PageWindow::SetLabelTexts(labels);
        for (const auto& l : labels) {
            if (l.id == app::kStatusLabel &&
                (seen_.statuses.empty() || seen_.statuses.back() != l.text))
                seen_.statuses.emplace_back(l.text);
        }
    }
    int MessageBox(bool, std::string_view, std::string_view, std::uint32_t) override {
        return app::kIdOk;
    }
    app::CUpdatePage* page = nullptr;

  private:
    void Check(int bar, int position) {
        if (seen_.asked && seen_.acknowledged_at < 0 && bar == firmware::kDownloadBar) {
            wchar_t title[512] = {};
            ::GetWindowTextW(Sheet(), title, 512);
            if (std::wstring(title).find(L"Closing") != std::wstring::npos) {
                seen_.title_after = Utf8(title);
                seen_.acknowledged_at = position;
            }
        }
        if (seen_.asked || !page || !when_(*page, bar, position)) return;
        seen_.asked = true;
        seen_.commands = controller_.State().commands;
        const HWND sheet = way_.to_thread ? nullptr : Sheet();
        ::PostMessageA(sheet, way_.message, way_.wparam, way_.lparam);
    }
    When when_;
    CloseWay way_;
    sim::Controller& controller_;
    Seen& seen_;
};

class ClosingDesktop : public ui::Win32Desktop {
  public:
    ClosingDesktop(When when, CloseWay way, sim::Controller& controller, Seen& seen)
        : when_(std::move(when)), way_(way), controller_(controller), seen_(seen) {}
    int MessageBox(std::string_view, std::string_view, std::uint32_t) override {
        return app::kIdOk;
    }
    std::atomic<bool> sheet_ended{false};

  protected:
    std::unique_ptr<Win32PageWindow> MakeWindow() override {
        auto made = std::make_unique<ClosingWindow>(when_, way_, controller_, seen_);
        window_ = made.get();
        return made;
    }
    void SheetReady(Win32PageWindow&, app::CUpdatePage& page) override { window_->page = &page; }

  private:
    When when_;
    CloseWay way_;
    sim::Controller& controller_;
    Seen& seen_;
    ClosingWindow* window_ = nullptr;
};

class Win32CloseTest : public ::testing::Test {
  protected:
    Win32CloseTest() : services_(&hid_, 100) {
        auto installed = platform::Current();
        installed.resources = &resources::ProgramResources();
        installed.system = &system_;
        scope_.emplace(installed);
    }
    ~Win32CloseTest() override {
        transport::Registry().RemoveAllChannels();
        hid_.Clear();
    }
    // Runs the program's window to its end; false when it did not end in time (the sheet
    // is then ended by a quit request, or the program when that does not end it either).
    bool Run(ClosingDesktop& desktop) {
        std::mutex mutex;
        std::condition_variable done;
        bool ended = false;
        bool timed_out = false;
        const DWORD thread = ::GetCurrentThreadId();
        std::thread watchdog([&] {
            std::unique_lock lock(mutex);
            if (done.wait_for(lock, 60s, [&] { return ended; })) return;
            timed_out = true;
            ::PostThreadMessageA(thread, WM_QUIT, 0, 0);
            if (done.wait_for(lock, 30s, [&] { return ended; })) return;
            std::fprintf(stderr, "the sheet did not end\n");
            ::ExitProcess(3);
        });
        {
            app::CUpdateApp app(desktop);
            app.StartUp();
        }
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        done.notify_one();
        watchdog.join();
        // A quit request left for the thread after the sheet must not end the next test's.
        MSG message;
        while (::PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        }
        return !timed_out;
    }
    sim::SimHid hid_;
    TestServices services_;
    TestSystemInfo system_;
    std::optional<platform::ScopedServices> scope_;
};

class Win32CloseCases : public Win32CloseTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(Win32CloseCases, AClosedSheetSaysSoAndEndsAfterTheStepInCourse) {
    auto& controller = hid_.Add(Scenario(GetParam().scenario));
    Seen seen;
    ClosingDesktop desktop(GetParam().when, kWmClose, controller, seen);
    ASSERT_TRUE(Run(desktop));
    ExpectClosedAfterTheStep(GetParam(), controller, seen);
}

INSTANTIATE_TEST_SUITE_P(Cases, Win32CloseCases, ::testing::ValuesIn(kCloseCases), CloseCaseName);

std::string ReadText(const std::string& path) {
    std::string text;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
        std::fclose(file);
    }
    return text;
}

// Logoff or shutdown asked for during the download: refused while the update is in course;
// when the session ends all the same, the stop is in the history before the program goes.
TEST_F(Win32CloseTest, TheSessionsEndIsRefusedDuringTheDownloadAndItsStopWrittenWhenItComes) {
    auto& controller = hid_.Add(Scenario("mode=loader,newversion=1.300"));
    char temp[MAX_PATH] = {};
    ::GetTempPathA(MAX_PATH, temp);
    const std::string folder = std::string(temp) + "qtc-session-" +
                               std::to_string(::GetCurrentProcessId()) + "-" +
                               std::to_string(::GetTickCount64()) + "\\";
    services_.records.folder = folder;
    const std::string history = folder + "history.jsonl";
    Seen seen;
    ClosingDesktop* shown = nullptr;
    LRESULT answer = -1;
    std::string history_then;
    ClosingDesktop desktop(
        [&](const app::CUpdatePage&, int bar, int position) {
            if (bar != firmware::kDownloadBar || position != 100) return false;
            const HWND sheet = shown->Window()->Sheet();
            answer = ::SendMessageA(sheet, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
            ::SendMessageA(sheet, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
            history_then = ReadText(history);
            return true;  // then closed, as the system's end of the program would
        },
        kWmClose, controller, seen);
    shown = &desktop;
    ASSERT_TRUE(Run(desktop));
    ASSERT_TRUE(seen.asked);
    EXPECT_EQ(answer, FALSE);
    // One entry, the stop's; the lines of the update in course are superseded by it.
    EXPECT_EQ(EndedEntries(history_then).size(), 1u) << history_then;
    EXPECT_NE(history_then.find("\"outcome\":\"stopped\",\"exit_status\":143,\"left\":\"Stopped "
                                "during the download"),
              std::string::npos)
        << history_then;
    // The page's own end adds nothing: the stop has taken its line.
    EXPECT_EQ(ReadText(history), history_then);
    std::remove(history.c_str());
    std::remove((folder + "FW_UpdateResult.txt").c_str());
    ::RemoveDirectoryA(folder.c_str());
}

// Sleep not held off: a note below the page says so while the update goes on, inside the
// sheet, under its tab; none when it is held.
TEST_F(Win32CloseTest, SleepNotHeldOffShowsANoteBelowThePage) {
    struct Case {
        const char* name;
        std::string refuse;  // the inhibitor's reason; empty: it holds
    };
    std::string long_reason;
    for (int i = 0; i < 30; ++i) long_reason += "the system would not take the power request; ";
    // A long reason takes more lines than the room the sheet's hidden buttons leave.
    const Case cases[] = {
        {"held", ""}, {"refused", "no power request"}, {"refused at length", long_reason}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& controller = hid_.Add(Scenario("mode=loader,newversion=1.300"));
        services_.sleep.refuse = c.refuse;
        Seen seen;
        ClosingDesktop* shown = nullptr;
        bool found = false;
        bool visible = false;
        bool inside = false;
        std::wstring text;
        ClosingDesktop desktop(
            [&](const app::CUpdatePage&, int bar, int position) {
                if (bar != firmware::kDownloadBar || position < 100) return false;
                const HWND sheet = shown->Window()->Sheet();
                const HWND note = shown->Window()->Note();
                found = note != nullptr;
                if (!note) return true;
                visible = ::IsWindowVisible(note) != FALSE;
                wchar_t buffer[4096] = {};
                ::GetWindowTextW(note, buffer, 4096);
                text = buffer;
                RECT client;
                RECT tab;
                RECT where;
                ::GetClientRect(sheet, &client);
                ::GetWindowRect(PropSheet_GetTabControl(sheet), &tab);
                ::GetWindowRect(note, &where);
                ::MapWindowPoints(nullptr, sheet, reinterpret_cast<POINT*>(&tab), 2);
                ::MapWindowPoints(nullptr, sheet, reinterpret_cast<POINT*>(&where), 2);
                inside = where.top >= tab.bottom && where.bottom <= client.bottom &&
                         where.left >= client.left && where.right <= client.right &&
                         where.bottom > where.top;
                return true;
            },
            kWmClose, controller, seen);
        shown = &desktop;
        ASSERT_TRUE(Run(desktop));
        ASSERT_TRUE(seen.asked);
        EXPECT_EQ(found, !c.refuse.empty());
        if (c.refuse.empty()) {
            hid_.Clear();
            continue;
        }
        EXPECT_TRUE(visible);
        EXPECT_TRUE(inside);
        EXPECT_EQ(text, platform::WideText(std::string(app::kSleepNotHeldText) + c.refuse + "."));
        hid_.Clear();
    }
}

// The system's work area for a while.
class WorkAreaFor {
  public:
    explicit WorkAreaFor(RECT area) {
        ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &saved_, 0);
        ::SystemParametersInfoW(SPI_SETWORKAREA, 0, &area, 0);
    }
    ~WorkAreaFor() { ::SystemParametersInfoW(SPI_SETWORKAREA, 0, &saved_, 0); }
    WorkAreaFor(const WorkAreaFor&) = delete;
    WorkAreaFor& operator=(const WorkAreaFor&) = delete;

  private:
    RECT saved_{};
};

bool Within(const RECT& inner, const RECT& outer) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom && inner.right > inner.left && inner.bottom > inner.top;
}

// On a work area smaller than the sheet at the template's size the page is scaled down: the
// sheet, the status line, the bars and the warning lie on the work area during the download.
TEST_F(Win32CloseTest, OnASmallWorkAreaTheSheetIsScaledDownOntoIt) {
    struct Case {
        const char* name;
        RECT area;
        bool scaled;
    };
    const Case cases[] = {
        {"1280x720", {0, 0, 1280, 720}, false},
        {"800x600", {0, 0, 800, 600}, true},
        {"640x480 below a panel", {0, 40, 640, 520}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkAreaFor area(c.area);
        RECT work{};
        ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
        if (!::EqualRect(&work, &c.area)) GTEST_SKIP() << "the work area cannot be set here";
        auto& controller = hid_.Add(Scenario("mode=loader,newversion=1.300"));
        Seen seen;
        ClosingDesktop* shown = nullptr;
        int scale = 0;
        std::vector<std::pair<int, bool>> placed;  // control, on the work area
        bool sheet_on = false;
        ClosingDesktop desktop(
            [&](const app::CUpdatePage&, int bar, int position) {
                if (bar != firmware::kDownloadBar || position < 100) return false;
                const Win32PageWindow& window = *shown->Window();
                scale = window.Scale();
                RECT where;
                ::GetWindowRect(window.Sheet(), &where);
                sheet_on = Within(where, work);
                for (const int id : {app::kStatusLabel, app::kWarningLabel, firmware::kEraseBar,
                                     firmware::kDownloadBar, firmware::kWaitBar}) {
                    ::GetWindowRect(::GetDlgItem(window.Page(), id), &where);
                    placed.emplace_back(id, Within(where, work));
                }
                return true;
            },
            kWmClose, controller, seen);
        shown = &desktop;
        ASSERT_TRUE(Run(desktop));
        ASSERT_TRUE(seen.asked);
        EXPECT_EQ(scale < ui::kFullScale, c.scaled) << scale;
        EXPECT_TRUE(sheet_on);
        ASSERT_EQ(placed.size(), 5u);
        for (const auto& [id, on] : placed) EXPECT_TRUE(on) << id;
        hid_.Clear();
    }
}

class Win32CloseWays : public Win32CloseTest, public ::testing::WithParamInterface<CloseWay> {};

TEST_P(Win32CloseWays, SayItInTheTitleWhileTheDownloadRunsThenEndTheSheetAfterIt) {
    const CloseCase& during = CloseDuringTheDownload();
    auto& controller = hid_.Add(Scenario(during.scenario));
    Seen seen;
    ClosingDesktop desktop(during.when, GetParam(), controller, seen);
    ASSERT_TRUE(Run(desktop));
    ExpectClosedAfterTheStep(during, controller, seen);
    // The title ends with an ellipsis, U+2026.
    EXPECT_TRUE(seen.title_after.ends_with("\xE2\x80\xA6")) << seen.title_after;
}

INSTANTIATE_TEST_SUITE_P(Ways, Win32CloseWays, ::testing::ValuesIn(kCloseWays),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qtc::test
