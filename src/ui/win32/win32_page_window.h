#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/page_window.h"
#include "app/step_watch.h"
#include "platform/windows/win32.h"

namespace qtc::ui {

// The update page of dialog template 129 as a page of a Win32 property sheet, and the
// window seam it is shown through. Page messages are posted to the page's window itself;
// notices, which come from the HID system's thread, wait in a queue of their own and
// wake the page with a private message. The object exists before the page's window (the
// desktop hands it to the page first) and outlives it.
//
// While a handler runs, the window system's messages are looked at (at its repaints and
// refreshes, at most every 50 ms, and once when it returns): repaints and what the system
// posts or sends are handled, the close gestures among the input (the close button,
// Alt-F4) are taken as a close, other input, timers and the page's own messages wait for
// afterwards. A close of the sheet then is said in the title at once and ends the sheet
// when the handler returns, with nothing queued handled.
//
// The end of the user's session (logoff, shutdown) is refused while an update is in course,
// with a reason the system shows; when the session ends all the same, the update's stop is
// written to the history before the system ends the program.
class Win32PageWindow : public app::PageWindow {
  public:
    Win32PageWindow();
    ~Win32PageWindow() override;
    Win32PageWindow(const Win32PageWindow&) = delete;
    Win32PageWindow& operator=(const Win32PageWindow&) = delete;

    void SetHandlers(app::PageHandlers* handlers) { handlers_ = handlers; }
    // What the title says when the operator closes the sheet while a handler runs.
    void SetWatch(const app::StepWatch* watch) { watch_ = watch; }
    // Runs once from WM_INITDIALOG of the page, after the window is bound.
    std::function<void()> on_init_dialog;

    // The dialog procedure of the page; the page's PROPSHEETPAGEW carries the object in
    // its lParam.
    static INT_PTR CALLBACK PageProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

    bool HasControl(int id) const override;
    void ShowControl(int id, bool visible) override;
    void SetLabelTexts(std::span<const app::LabelText> labels) override;
    void SetBarRange(int id, std::uint16_t low, std::uint16_t high) override;
    void SetBarPos(int id, int position) override;
    void SetBarStep(int id, int step) override;
    void RepaintNow() override;
    void SetLabelFont(int id, int height) override;
    void SetLabelColors(int id, std::uint32_t text, std::uint32_t background) override;
    void SetTitle(std::string_view title) override;
    void SetIcons(int icon_resource) override;
    bool HideSheetControl(int id) override;
    int MessageBox(bool owned, std::string_view text, std::string_view caption,
                   std::uint32_t flags) override;
    void BeginWaitCursor() override;
    void EndWaitCursor() override;
    bool SetTimer(unsigned id, platform::Millis period) override;
    bool KillTimer(unsigned id) override;
    bool PostPageMessage(std::uint32_t message) override;
    platform::NoticeSink NoticeSink() override;
    void PostQuit(int exit_code) override;

    // A note below the page, for what its own texts do not say; each note on a line of its
    // own. Shown once the sheet exists.
    void ShowNote(std::string_view text);
    // The note's control while it is shown; null before.
    HWND Note() const { return note_; }
    // The page's scale in thousandths: below 1000 where the template's size does not fit the
    // work area.
    int Scale() const { return scale_; }

    // While the page's window exists; null before and after.
    HWND Page() const { return page_.load(); }
    HWND Sheet() const;
    int WaitCursorDepth() const { return cursor_depth_; }
    // Whether the run is over: quit asked for, or the sheet closing; nothing more is handled.
    bool Ending() const { return quit_requested_ || closing_; }

  private:
    // Shared with the notice sinks handed out, which may outlive the window.
    struct Mailbox {
        std::mutex mutex;
        HWND target = nullptr;  // null while there is no page window
        std::deque<platform::DeviceNotice> queue;
        void Post(const platform::DeviceNotice& notice);
    };
    struct LabelColors {
        COLORREF text;
        COLORREF background;
        HBRUSH brush;
    };
    void Bind(HWND page);
    void Unbind();
    INT_PTR Handle(UINT message, WPARAM wparam, LPARAM lparam);
    // One of the page's own messages, through its handler; what it returns is the result.
    INT_PTR HandlePageMessage(UINT message);
    // The sheet's notifications: its cancel asked about, its reset taken as the close.
    INT_PTR HandleNotify(const NMHDR* header);
    // A label's colours, where one was given them.
    INT_PTR ColorLabel(HDC dc, HWND label);
    // The wait cursor over the page while one is asked for.
    INT_PTR ShowWaitCursor();
    void DeliverNotice();
    void FitSheet();
    void ScalePage(int scale);
    void SetScaledFont(int id, HWND control);
    void LayOutNote();
    void KeepOnWorkArea();
    // Runs one handler, looking at the window system while it runs and when it returns.
    template <typename F>
    void RunHandler(F handler);
    void LookAtWindowSystem(bool now);
    void Take(const MSG& message);
    // The sheet's cancel asks the page first: refused while a handler runs.
    bool AllowClose();
    // The end of the user's session, which the sheet is asked about: refused while an
    // update is in course, and its stop written when the session ends all the same.
    static LRESULT CALLBACK SheetProc(HWND sheet, UINT message, WPARAM wparam, LPARAM lparam,
                                      UINT_PTR id, DWORD_PTR self);
    bool UpdateInCourse() const;
    void ShowTitle();
    void EndSheet();

    std::atomic<HWND> page_{nullptr};
    HWND subclassed_sheet_ = nullptr;
    bool session_end_refused_ = false;
    std::shared_ptr<Mailbox> mailbox_;
    app::PageHandlers* handlers_ = nullptr;
    std::map<int, LabelColors> colors_;
    std::map<int, HFONT> fonts_;
    std::map<int, int> font_heights_;  // a label's own font height at the template's size
    HFONT page_font_ = nullptr;        // the page's font at its scale, when scaled
    int scale_ = 1000;
    std::wstring note_text_;
    HWND note_ = nullptr;
    int cursor_depth_ = 0;
    bool quit_requested_ = false;
    const app::StepWatch* watch_ = nullptr;
    bool closing_ = false;              // the sheet is ending
    bool close_pending_ = false;        // closed while a handler ran: ends when it returns
    int running_ = 0;                   // handlers running, a box's time included
    int busy_ = 0;                      // handlers running, outside their boxes
    std::optional<WPARAM> quit_taken_;  // a quit message taken while looking
    std::vector<MSG> kept_input_;       // posted again once the handler has returned
    std::chrono::steady_clock::time_point looked_{};
    std::string title_;         // the page's own title
    std::wstring shown_title_;  // what the sheet's title bar says
};

}  // namespace qtc::ui
