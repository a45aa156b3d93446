// win32_smoke: the Win32 window of qtc3300-fwupdate, start-up included, against an emulated
// controller on a scaled clock. Each box is dismissed once it has been up for a while; the
// percentage texts go to stdout as they show ("download 45 %"), then "finished" once the
// finish step has run or the controller is back with the built-in version. Exit status 0 only
// then, and only when the update needed no retry.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "app/update_app.h"
#include "platform/windows/win32.h"
#include "sim/scenario.h"
#include "sim/sim_hid.h"
#include "support/test_services.h"
#include "transport/registry.h"
#include "win32_desktop.h"

namespace {

using namespace qtc;

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Prints the erase and download percentages whenever they change on screen.
class ProgressWindow : public ui::Win32PageWindow {
  public:
    void RepaintNow() override {
        Win32PageWindow::RepaintNow();
        Watch(app::kErasePercentLabel, "erase", erase_);
        Watch(app::kDownloadPercentLabel, "download", download_);
    }

  private:
    void Watch(int id, const char* name, std::string& last) {
        char text[64] = {};
        if (const HWND page = Page()) ::GetDlgItemTextA(page, id, text, sizeof(text));
        if (last != text) {
            last = text;
            Say(name + last);
        }
    }
    std::string erase_;
    std::string download_;
};

class SmokeDesktop : public ui::Win32Desktop {
  public:
    std::atomic<HWND> sheet{nullptr};
    // The controller came back with the image's version: the page ends the sheet then.
    bool reached_target = false;

    void RunSheet(app::CUpdatePage& page) override {
        const auto initial_retries = page.RetryCnt;
        Win32Desktop::RunSheet(page);
        reached_target = page.DeviceHandle != 0 && page.FirmwareVersion == page.TargetVersion;
        retries = initial_retries - page.RetryCnt;
        error_log = page.ErrorLog;
    }
    // A notice lost on its way to the page still ends in an updated controller, through a
    // wait's timeout and a retry: that is no pass.
    int retries = 0;
    std::string error_log;

  protected:
    std::unique_ptr<ui::Win32PageWindow> MakeWindow() override {
        return std::make_unique<ProgressWindow>();
    }
    void SheetReady(ui::Win32PageWindow& window, app::CUpdatePage&) override {
        sheet.store(window.Sheet());
    }
};

// Presses OK on every box of the program's thread once it has been up for `after`: a
// dialog window other than the sheet whose OK button shows.
class BoxCloser {
  public:
    BoxCloser(DWORD thread, const std::atomic<HWND>& sheet, std::chrono::milliseconds after)
        : thread_(thread), sheet_(sheet), after_(after), worker_([this] { Run(); }) {}
    ~BoxCloser() {
        stop_ = true;
        worker_.join();
    }

  private:
    void Run() {
        while (!stop_) {
            ::EnumThreadWindows(thread_, &BoxCloser::Visit, reinterpret_cast<LPARAM>(this));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    static BOOL CALLBACK Visit(HWND window, LPARAM self_param) {
        auto* self = reinterpret_cast<BoxCloser*>(self_param);
        char name[32] = {};
        ::GetClassNameA(window, name, sizeof(name));
        const HWND ok = ::GetDlgItem(window, IDOK);
        if (window == self->sheet_.load() || std::strcmp(name, "#32770") != 0 || !ok ||
            !::IsWindowVisible(window) || !::IsWindowVisible(ok)) {
            return TRUE;
        }
        const auto now = std::chrono::steady_clock::now();
        const auto [it, fresh] = self->seen_.try_emplace(window, now);
        if (!fresh && now - it->second >= self->after_) {
            ::PostMessageA(window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                           reinterpret_cast<LPARAM>(ok));
            self->seen_.erase(it);
        }
        return TRUE;
    }

    DWORD thread_;
    const std::atomic<HWND>& sheet_;
    std::chrono::milliseconds after_;
    std::map<HWND, std::chrono::steady_clock::time_point> seen_;
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

int Usage() {
    std::fprintf(stderr, "usage: win32_smoke [--scenario TEXT] [--divisor N] [--close-boxes MS]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Slow enough on the scaled clock that the download can be watched.
    std::string scenario_text = "version=1.100,slowreply=3A01,slowby=60ms";
    std::uint32_t divisor = 10;
    int close_after_ms = 400;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--scenario") && i + 1 < argc) {
            scenario_text = argv[++i];
        } else if (!std::strcmp(argv[i], "--divisor") && i + 1 < argc) {
            divisor = static_cast<std::uint32_t>(std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--close-boxes") && i + 1 < argc) {
            close_after_ms = std::atoi(argv[++i]);
        } else {
            return Usage();
        }
    }
    const auto parsed = sim::ParseScenario(scenario_text);
    if (!parsed.scenario) {
        std::fprintf(stderr, "bad scenario: %s\n", parsed.error.c_str());
        return 2;
    }

    sim::SimHid hid;
    test::TestServices services(&hid, divisor);
    hid.Add(*parsed.scenario);
    transport::Registry();

    char temp[MAX_PATH] = {};
    ::GetTempPathA(MAX_PATH, temp);
    bool finished = false;
    SmokeDesktop desktop;
    {
        BoxCloser closer(::GetCurrentThreadId(), desktop.sheet,
                         std::chrono::milliseconds(close_after_ms));
        app::CUpdateApp app(desktop);
        app.on_page = [&](app::CUpdatePage& page) {
            page.SetResultFilePath(std::string(temp) + "win32_smoke_result.txt");
            page.events.finished = [&] {
                finished = true;
                Say("finished");
                desktop.PostQuit(0);
            };
            page.events.final_failure = [&] {
                Say("failed");
                desktop.PostQuit(1);
            };
        };
        app.StartUp();
    }
    if (desktop.reached_target) {
        finished = true;
        Say("finished: the controller reports the built-in version");
    }
    if (desktop.retries != 0 || !desktop.error_log.empty()) {
        std::fprintf(stderr, "the update needed %d retries: %s\n", desktop.retries,
                     desktop.error_log.c_str());
        finished = false;
    }
    hid.Clear();
    return finished ? 0 : 1;
}
