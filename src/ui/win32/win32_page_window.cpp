#include "win32_page_window.h"

#include <commctrl.h>
#include <prsht.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "app/stop_record.h"
#include "dialog_template.h"
#include "platform/records.h"
#include "platform/trace.h"
#include "platform/windows/wide.h"
#include "sheet_layout.h"

#undef MessageBox

namespace qtc::ui {
namespace {

// Wakes the page for the next queued notice; clear of the page's own WM_USER messages.
constexpr UINT kNoticeMessage = WM_APP + 1;
// Fits the sheet around the page once both exist.
constexpr UINT kFitSheetMessage = WM_APP + 2;
// The note below the page: clear of the template's and the sheet's controls.
constexpr int kNoteControl = 0x7F01;
// Lines kept free below the page for a note that may come while the update runs.
constexpr int kNoteLines = 3;
constexpr int kNoteMargin = 6;

int FontHeight(HWND window) {
    auto font = reinterpret_cast<HFONT>(::SendMessageA(window, WM_GETFONT, 0, 0));
    if (!font) font = static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
    TEXTMETRICW metrics{};
    const HDC dc = ::GetDC(window);
    const HGDIOBJ old = ::SelectObject(dc, font);
    ::GetTextMetricsW(dc, &metrics);
    ::SelectObject(dc, old);
    ::ReleaseDC(window, dc);
    return metrics.tmHeight + metrics.tmExternalLeading;
}

// The work area of the window's screen. On the primary screen that is also the system's own
// work area, which some systems keep apart from the screen's: the smaller of the two.
RECT WorkArea(HWND window) {
    RECT work{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    if (!::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor))
        return work;
    RECT both;
    if ((monitor.dwFlags & MONITORINFOF_PRIMARY) && ::IntersectRect(&both, &monitor.rcWork, &work))
        return both;
    return monitor.rcWork;
}

// A copy of `font` (the system's font when null) `height` pixels high.
HFONT FontOfHeight(HFONT font, int height) {
    if (!font) font = static_cast<HFONT>(::GetStockObject(SYSTEM_FONT));
    LOGFONTA description{};
    if (!::GetObjectA(font, sizeof(description), &description)) return nullptr;
    description.lfHeight = height;
    return ::CreateFontIndirectA(&description);
}

// The page's texts are UTF-8 (places, product strings, paths among them): wide at the
// system's calls, whatever the ANSI code page.
std::wstring Wide(std::string_view text) {
    return platform::WideText(std::string(text));
}

bool IsPageMessage(UINT message) {
    return message == app::UM_UPDATE_FAILED || message == app::UM_DEVICE_REMOVED ||
           message == app::UM_UPDATE_STEP;
}

// What the page has queued for itself: its own messages, the notices, the timers.
bool IsQueuedWork(UINT message) {
    return IsPageMessage(message) || message == kNoticeMessage || message == WM_TIMER;
}

bool IsInput(UINT message) {
    return (message >= WM_NCMOUSEMOVE && message <= WM_NCXBUTTONDBLCLK) ||
           (message >= WM_KEYFIRST && message <= WM_KEYLAST) ||
           (message >= WM_MOUSEFIRST && message <= WM_MOUSELAST) || message == WM_INPUT;
}

// The close button pressed, or Alt-F4.
bool IsCloseGesture(const MSG& message, HWND sheet) {
    switch (message.message) {
        case WM_NCLBUTTONDOWN:
        case WM_NCLBUTTONUP:
            return message.wParam == HTCLOSE && message.hwnd == sheet;
        case WM_SYSKEYDOWN:
            // Bit 29 of lParam is set while Alt is held down.
            return message.wParam == VK_F4 && (message.lParam & (1L << 29)) != 0;
        default:
            return false;
    }
}

// The system's own messages: below the page's (WM_USER and up), timers left out.
constexpr std::pair<UINT, UINT> kSystemMessages[] = {{0, WM_TIMER - 1},
                                                     {WM_TIMER + 1, WM_USER - 1}};
// A window that never validates its update region must not hold a look for ever.
constexpr int kMostTakenAtOneLook = 256;
constexpr std::size_t kMostInputKept = 256;
constexpr auto kLookEvery = std::chrono::milliseconds(50);
constexpr UINT_PTR kSheetSubclass = 1;
// The exit status the history gives a stop by the session's end.
constexpr int kSessionEndedStatus = 143;
constexpr const wchar_t* kSessionEndReason =
    L"The touch-screen controller's firmware is being updated. Ending the session now can "
    L"leave the controller without working firmware.";

}  // namespace

// The lock is held across the test and the post, so Unbind() cannot clear the target in between.
// Each queued notice has one wake message; if that cannot be posted the notice is taken out again,
// and under the same lock the last entry is still the one just added.
void Win32PageWindow::Mailbox::Post(const platform::DeviceNotice& notice) {
    std::lock_guard lock(mutex);
    if (!target) return;
    queue.push_back(notice);
    if (!::PostMessageA(target, kNoticeMessage, 0, 0)) queue.pop_back();
}

Win32PageWindow::Win32PageWindow() : mailbox_(std::make_shared<Mailbox>()) {}

Win32PageWindow::~Win32PageWindow() {
    Unbind();
    while (cursor_depth_ > 0) Win32PageWindow::EndWaitCursor();
    for (const auto& [id, colors] : colors_) ::DeleteObject(colors.brush);
    for (const auto& [id, font] : fonts_) ::DeleteObject(font);
    if (page_font_) ::DeleteObject(page_font_);
}

void Win32PageWindow::Bind(HWND page) {
    page_.store(page);
    if (const HWND sheet = ::GetParent(page);
        sheet && ::SetWindowSubclass(sheet, &Win32PageWindow::SheetProc, kSheetSubclass,
                                     reinterpret_cast<DWORD_PTR>(this)))
        subclassed_sheet_ = sheet;
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->target = page;
}

void Win32PageWindow::Unbind() {
    page_.store(nullptr);
    if (subclassed_sheet_) {
        if (session_end_refused_) ::ShutdownBlockReasonDestroy(subclassed_sheet_);
        ::RemoveWindowSubclass(subclassed_sheet_, &Win32PageWindow::SheetProc, kSheetSubclass);
        subclassed_sheet_ = nullptr;
        session_end_refused_ = false;
    }
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->target = nullptr;
    mailbox_->queue.clear();
}

// The sheet is the page's parent, so there is none before Bind() or after Unbind().
HWND Win32PageWindow::Sheet() const {
    const HWND page = page_.load();
    return page ? ::GetParent(page) : nullptr;
}

INT_PTR CALLBACK Win32PageWindow::PageProc(HWND dialog, UINT message, WPARAM wparam,
                                           LPARAM lparam) {
    if (message == WM_INITDIALOG) {
        const auto* sheet_page = reinterpret_cast<const PROPSHEETPAGEW*>(lparam);
        auto* self = reinterpret_cast<Win32PageWindow*>(sheet_page->lParam);
        ::SetWindowLongPtrA(dialog, DWLP_USER, reinterpret_cast<LONG_PTR>(self));
        self->Bind(dialog);
        // Before the page's first step, which it posts from its initialisation.
        ::PostMessageA(dialog, kFitSheetMessage, 0, 0);
        if (self->on_init_dialog) self->on_init_dialog();
        return TRUE;
    }
    auto* self = reinterpret_cast<Win32PageWindow*>(::GetWindowLongPtrA(dialog, DWLP_USER));
    if (!self) return FALSE;
    if (message == WM_DESTROY) {
        self->Unbind();
        ::SetWindowLongPtrA(dialog, DWLP_USER, 0);
        return FALSE;
    }
    return self->Handle(message, wparam, lparam);
}

INT_PTR Win32PageWindow::Handle(UINT message, WPARAM wparam, LPARAM lparam) {
    // After the quit request or a close nothing queued is handled: the quit message comes
    // only once the posted messages have been handled, and the sheet's loop may take one
    // more message before it sees that it has ended.
    if ((Ending() || close_pending_) && IsQueuedWork(message)) return TRUE;
    if (IsPageMessage(message)) return HandlePageMessage(message);
    switch (message) {
        case kNoticeMessage:
            RunHandler([&] { DeliverNotice(); });
            return TRUE;
        case kFitSheetMessage:
            FitSheet();
            return TRUE;
        case WM_TIMER:
            RunHandler([&] {
                if (handlers_) handlers_->OnTimer(static_cast<unsigned>(wparam));
            });
            return TRUE;
        case WM_NOTIFY:
            return HandleNotify(reinterpret_cast<const NMHDR*>(lparam));
        case WM_CTLCOLORSTATIC:
            return ColorLabel(reinterpret_cast<HDC>(wparam), reinterpret_cast<HWND>(lparam));
        case WM_SETCURSOR:
            return ShowWaitCursor();
        default:
            return FALSE;
    }
}

INT_PTR Win32PageWindow::HandlePageMessage(UINT message) {
    std::intptr_t result = 0;
    RunHandler([&] {
        if (handlers_) result = handlers_->OnPageMessage(message);
    });
    if (const HWND page = page_.load())
        ::SetWindowLongPtrA(page, DWLP_MSGRESULT, static_cast<LONG_PTR>(result));
    return TRUE;
}

INT_PTR Win32PageWindow::HandleNotify(const NMHDR* header) {
    if (!header) return FALSE;
    if (header->code == PSN_QUERYCANCEL) {
        ::SetWindowLongPtrA(page_.load(), DWLP_MSGRESULT, AllowClose() ? FALSE : TRUE);
        return TRUE;
    }
    if (header->code == PSN_RESET) closing_ = true;
    return FALSE;
}

INT_PTR Win32PageWindow::ColorLabel(HDC dc, HWND label) {
    const auto it = colors_.find(::GetDlgCtrlID(label));
    if (it == colors_.end()) return FALSE;
    ::SetBkColor(dc, it->second.background);
    ::SetTextColor(dc, it->second.text);
    return reinterpret_cast<INT_PTR>(it->second.brush);
}

INT_PTR Win32PageWindow::ShowWaitCursor() {
    if (cursor_depth_ == 0) return FALSE;
    ::SetCursor(::LoadCursorA(nullptr, IDC_WAIT));
    ::SetWindowLongPtrA(page_.load(), DWLP_MSGRESULT, TRUE);
    return TRUE;
}

// running_ counts every handler on the stack, busy_ only those not waiting in a message box. If a
// handler opens a box and a timer ticks in the box's loop, running_ is 2 and busy_ 1; when the
// tick returns they are 1 and 0, and the pending close and the kept input are left to the outer
// handler.
template <typename F>
void Win32PageWindow::RunHandler(F handler) {
    ++running_;
    ++busy_;
    handler();
    // Comes before the counters go down, so a close made during the handler is still marked
    // pending and dealt with below.
    LookAtWindowSystem(true);
    --busy_;
    if (--running_ > 0) return;
    if (close_pending_) {
        // running_ is zero by now, so AllowClose() will agree when the cancel pressed by
        // EndSheet() asks it. Input meant for the closing sheet is dropped.
        close_pending_ = false;
        kept_input_.clear();
        EndSheet();
        return;
    }
    for (const MSG& kept : kept_input_) {
        if (Ending()) break;
        ::PostMessageA(kept.hwnd, kept.message, kept.wParam, kept.lParam);
    }
    kept_input_.clear();
}

// Works only inside a handler; while a box is open busy_ is zero and the box's own loop does the
// work. The limit on messages taken is shared by all the loops: after 200 input messages, at most
// 56 system messages follow.
void Win32PageWindow::LookAtWindowSystem(bool now) {
    if (busy_ == 0) return;
    const auto at = std::chrono::steady_clock::now();
    // With labels set every 10 ms, about one call in five gets past this.
    if (!now && at - looked_ < kLookEvery) return;
    looked_ = at;
    MSG message;
    int taken = 0;
    // Input first: a close gesture among it comes before what it leads to.
    while (taken < kMostTakenAtOneLook &&
           ::PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE | PM_QS_INPUT)) {
        ++taken;
        Take(message);
    }
    // WM_TIMER is 0x113 and WM_USER 0x400, so the ranges are 0 to 0x112 and 0x114 to 0x3FF. Page
    // messages, notice wakes and timer ticks stay in the queue until the handler is done.
    for (const auto& [low, high] : kSystemMessages) {
        while (taken < kMostTakenAtOneLook &&
               ::PeekMessageA(&message, nullptr, low, high,
                              PM_REMOVE | PM_QS_POSTMESSAGE | PM_QS_PAINT | PM_QS_SENDMESSAGE)) {
            ++taken;
            Take(message);
        }
    }
    // The time left goes down while the step runs.
    if (close_pending_) ShowTitle();
}

void Win32PageWindow::Take(const MSG& message) {
    // PeekMessage() hands out WM_QUIT whatever the filter, and it is then gone from the queue.
    // While a handler runs AllowClose() refuses and RunHandler() ends the sheet later; if the run
    // is ending already, the sheet is ended here.
    if (message.message == WM_QUIT) {
        // A quit request: a close now, and the quit again once the sheet has ended.
        quit_taken_ = message.wParam;
        if (!AllowClose()) return;
        EndSheet();
        return;
    }
    if (IsInput(message.message)) {
        const HWND sheet = Sheet();
        const bool non_client =
            message.message >= WM_NCMOUSEMOVE && message.message <= WM_NCXBUTTONDBLCLK;
        // SC_CLOSE makes the sheet ask the page with PSN_QUERYCANCEL, so the close reaches
        // AllowClose() by the same path as outside a handler.
        if (sheet && IsCloseGesture(message, sheet)) {
            ::SendMessageA(sheet, WM_SYSCOMMAND, SC_CLOSE, 0);
        } else if (!non_client && kept_input_.size() < kMostInputKept) {
            // A title bar's press replayed later would start a move or a size then.
            kept_input_.push_back(message);
        }
        return;
    }
    ::TranslateMessage(&message);
    ::DispatchMessageA(&message);
}

bool Win32PageWindow::UpdateInCourse() const {
    return watch_ && watch_->Current() != app::StepWatch::Step::kNone && !Ending();
}

LRESULT CALLBACK Win32PageWindow::SheetProc(HWND sheet, UINT message, WPARAM wparam, LPARAM lparam,
                                            UINT_PTR, DWORD_PTR self_data) {
    auto* self = reinterpret_cast<Win32PageWindow*>(self_data);
    switch (message) {
        case WM_QUERYENDSESSION:
            if (!self->UpdateInCourse()) break;
            self->session_end_refused_ =
                ::ShutdownBlockReasonCreate(sheet, kSessionEndReason) || self->session_end_refused_;
            platform::Trace("the end of the session refused: an update is in course");
            return FALSE;
        case WM_ENDSESSION:
            if (wparam) {
                // The system ends the program once this returns: the stop goes in first.
                char end[platform::kUtcTimestampSize];
                platform::FormatUtcTimestamp(platform::UnixSecondsNow(), end);
                if (app::WriteStopRecords(end, kSessionEndedStatus) > 0)
                    platform::Trace("the session ends: the update's stop is in the history");
                return 0;
            }
            if (self->session_end_refused_) ::ShutdownBlockReasonDestroy(sheet);
            self->session_end_refused_ = false;
            return 0;
        default:
            break;
    }
    return ::DefSubclassProc(sheet, message, wparam, lparam);
}

// Tests running_, not busy_: a handler waiting in its message box must also return before the
// sheet may go. A refused close is remembered in close_pending_, and repeating it changes nothing.
bool Win32PageWindow::AllowClose() {
    if (Ending()) return true;
    if (running_ > 0) {
        // Said at once; the sheet ends when the handler returns.
        if (!close_pending_) {
            close_pending_ = true;
            ShowTitle();
        }
        return false;
    }
    closing_ = true;
    return true;
}

void Win32PageWindow::ShowTitle() {
    const HWND sheet = Sheet();
    if (!sheet) return;
    std::wstring title = Wide(title_);
    if (close_pending_) {
        const std::string closing = watch_ ? watch_->ClosingText() : std::string();
        if (!title.empty()) title += L" - ";
        title += closing.empty() ? std::wstring(L"Closing\u2026") : platform::WideText(closing);
    }
    if (title == shown_title_) return;
    shown_title_ = title;
    ::SetWindowTextW(sheet, title.c_str());
}

void Win32PageWindow::EndSheet() {
    closing_ = true;
    // The press is only posted. WM_QUIT is handed out after posted messages, so the cancel is
    // handled before the quit below; closing_ holds back page work queued ahead of both.
    if (const HWND sheet = Sheet()) PropSheet_PressButton(sheet, PSBTN_CANCEL);
    if (quit_taken_) ::PostQuitMessage(static_cast<int>(*quit_taken_));
}

// The sheet sizes its tab, and the page, from the page template in the sheet's own font;
// the page keeps the template's larger font, so the tab and the sheet grow by what the page
// needs beyond that. Where that does not fit the work area, the page is scaled down to fit.
void Win32PageWindow::FitSheet() {
    const HWND page = page_.load();
    const HWND sheet = Sheet();
    const HWND tab = sheet ? PropSheet_GetTabControl(sheet) : nullptr;
    if (!page || !tab) return;
    // The template's size in the page's own dialog units.
    const auto& layout = resources::UpdatePageTemplate();
    RECT page_rect{0, 0, layout.width, layout.height};
    ::MapDialogRect(page, &page_rect);
    RECT tab_rect;
    RECT sheet_rect;
    ::GetWindowRect(tab, &tab_rect);
    ::GetWindowRect(sheet, &sheet_rect);
    RECT display = tab_rect;
    TabCtrl_AdjustRect(tab, FALSE, &display);
    const PixelSize full{page_rect.right - page_rect.left, page_rect.bottom - page_rect.top};
    const PixelSize chrome{(sheet_rect.right - sheet_rect.left) - (display.right - display.left),
                           (sheet_rect.bottom - sheet_rect.top) - (display.bottom - display.top) +
                               kNoteMargin + kNoteLines * FontHeight(sheet)};
    const RECT work = WorkArea(sheet);
    const int scale = FitScale(full, chrome, {work.right - work.left, work.bottom - work.top});
    if (scale < kFullScale) ScalePage(scale);
    const int width = Scaled(full.width, scale_);
    const int height = Scaled(full.height, scale_);
    // Scaled, the sheet shrinks to the page too.
    const auto grow = [this](int needed, LONG shown) {
        return scale_ < kFullScale ? needed - static_cast<int>(shown)
                                   : std::max(0, needed - static_cast<int>(shown));
    };
    const int grow_x = grow(width, display.right - display.left);
    const int grow_y = grow(height, display.bottom - display.top);
    ::SetWindowPos(sheet, nullptr, 0, 0, sheet_rect.right - sheet_rect.left + grow_x,
                   sheet_rect.bottom - sheet_rect.top + grow_y, SWP_NOMOVE | SWP_NOZORDER);
    ::SetWindowPos(tab, nullptr, 0, 0, tab_rect.right - tab_rect.left + grow_x,
                   tab_rect.bottom - tab_rect.top + grow_y, SWP_NOMOVE | SWP_NOZORDER);
    POINT origin{display.left, display.top};
    ::ScreenToClient(sheet, &origin);
    ::SetWindowPos(page, HWND_TOP, origin.x, origin.y, width, height, 0);
    LayOutNote();
    KeepOnWorkArea();
    ::InvalidateRect(sheet, nullptr, TRUE);
}

// Every control of the page moves and takes a font at the scale; labels with a font of
// their own keep its height at the scale too.
void Win32PageWindow::ScalePage(int scale) {
    const HWND page = page_.load();
    if (!page || scale == scale_) return;
    const int from = scale_;
    scale_ = scale;
    if (page_font_) ::DeleteObject(page_font_);
    const auto font = reinterpret_cast<HFONT>(::SendMessageA(page, WM_GETFONT, 0, 0));
    LOGFONTA description{};
    if (font && ::GetObjectA(font, sizeof(description), &description))
        page_font_ = FontOfHeight(font, Scaled(description.lfHeight, scale));
    for (HWND control = ::GetWindow(page, GW_CHILD); control;
         control = ::GetWindow(control, GW_HWNDNEXT)) {
        RECT rect;
        ::GetWindowRect(control, &rect);
        ::MapWindowPoints(nullptr, page, reinterpret_cast<POINT*>(&rect), 2);
        // Back to the template's size first, so that a second scaling does not add up.
        const auto at = [&](LONG v) { return Scaled(v * kFullScale / from, scale); };
        ::MoveWindow(control, at(rect.left), at(rect.top), at(rect.right) - at(rect.left),
                     at(rect.bottom) - at(rect.top), FALSE);
        SetScaledFont(::GetDlgCtrlID(control), control);
    }
}

void Win32PageWindow::SetScaledFont(int id, HWND control) {
    const auto own = font_heights_.find(id);
    if (own == font_heights_.end()) {
        if (page_font_)
            ::SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(page_font_), TRUE);
        return;
    }
    auto current = reinterpret_cast<HFONT>(::SendMessageA(control, WM_GETFONT, 0, 0));
    const HFONT font = FontOfHeight(current, Scaled(own->second, scale_));
    if (!font) return;
    ::SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    // The control keeps using the font: the old one goes only now.
    auto& kept = fonts_[id];
    if (kept) ::DeleteObject(kept);
    kept = font;
}

void Win32PageWindow::ShowNote(std::string_view text) {
    if (!note_text_.empty()) note_text_ += L"\r\n";
    note_text_ += Wide(text);
    LayOutNote();
    KeepOnWorkArea();
}

// The note under the tab, as wide as it, the sheet grown to hold it.
void Win32PageWindow::LayOutNote() {
    const HWND sheet = Sheet();
    const HWND tab = sheet ? PropSheet_GetTabControl(sheet) : nullptr;
    if (!tab || note_text_.empty()) return;
    RECT tab_rect;
    ::GetWindowRect(tab, &tab_rect);
    ::MapWindowPoints(nullptr, sheet, reinterpret_cast<POINT*>(&tab_rect), 2);
    const auto font = reinterpret_cast<HFONT>(::SendMessageA(sheet, WM_GETFONT, 0, 0));
    if (!note_) {
        note_ = ::CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_LEFT, 0, 0, 0, 0,
                                  sheet, reinterpret_cast<HMENU>(kNoteControl),
                                  ::GetModuleHandleA(nullptr), nullptr);
        if (!note_) return;
        ::SendMessageA(note_, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    }
    ::SetWindowTextW(note_, note_text_.c_str());
    RECT text{0, 0, tab_rect.right - tab_rect.left, 0};
    const HDC dc = ::GetDC(note_);
    const HGDIOBJ old = ::SelectObject(dc, font ? font : ::GetStockObject(DEFAULT_GUI_FONT));
    ::DrawTextW(dc, note_text_.c_str(), -1, &text, DT_CALCRECT | DT_WORDBREAK);
    ::SelectObject(dc, old);
    ::ReleaseDC(note_, dc);
    const int top = tab_rect.bottom + kNoteMargin;
    ::MoveWindow(note_, tab_rect.left, top, tab_rect.right - tab_rect.left, text.bottom, TRUE);
    // The client area ends a margin below the note.
    RECT client;
    ::GetClientRect(sheet, &client);
    const int needed = top + text.bottom + kNoteMargin;
    RECT sheet_rect;
    ::GetWindowRect(sheet, &sheet_rect);
    if (needed != client.bottom) {
        ::SetWindowPos(sheet, nullptr, 0, 0, sheet_rect.right - sheet_rect.left,
                       sheet_rect.bottom - sheet_rect.top + needed - client.bottom,
                       SWP_NOMOVE | SWP_NOZORDER);
    }
}

// The sheet moved onto the work area where it passes an edge of it.
void Win32PageWindow::KeepOnWorkArea() {
    const HWND sheet = Sheet();
    if (!sheet) return;
    RECT rect;
    ::GetWindowRect(sheet, &rect);
    const RECT work = WorkArea(sheet);
    const auto place = [](LONG at, LONG size, LONG low, LONG high) {
        return std::max(low, std::min(at, high - size));
    };
    const LONG x = place(rect.left, rect.right - rect.left, work.left, work.right);
    const LONG y = place(rect.top, rect.bottom - rect.top, work.top, work.bottom);
    if (x != rect.left || y != rect.top)
        ::SetWindowPos(sheet, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

// Takes one notice for each wake message. The lock is released before the handler runs, so a
// notice posted meanwhile, even from within it, does not block.
void Win32PageWindow::DeliverNotice() {
    platform::DeviceNotice notice;
    {
        std::lock_guard lock(mailbox_->mutex);
        if (mailbox_->queue.empty()) return;
        notice = mailbox_->queue.front();
        mailbox_->queue.pop_front();
    }
    if (handlers_) handlers_->OnDeviceChange(notice.event, &notice);
}

bool Win32PageWindow::HasControl(int id) const {
    const HWND page = page_.load();
    return page && ::GetDlgItem(page, id) != nullptr;
}

void Win32PageWindow::ShowControl(int id, bool visible) {
    if (const HWND page = page_.load()) {
        if (const HWND control = ::GetDlgItem(page, id))
            ::ShowWindow(control, visible ? SW_SHOW : SW_HIDE);
    }
}

void Win32PageWindow::SetLabelTexts(std::span<const app::LabelText> labels) {
    const HWND page = page_.load();
    if (!page) return;
    for (const auto& [id, text] : labels) ::SetDlgItemTextW(page, id, Wide(text).c_str());
    LookAtWindowSystem(false);
}

// PBM_SETRANGE packs both ends into one value, the low end in the lower word: 0 to 100 travels as
// 0x00640000.
void Win32PageWindow::SetBarRange(int id, std::uint16_t low, std::uint16_t high) {
    if (const HWND page = page_.load())
        ::SendDlgItemMessageA(page, id, PBM_SETRANGE, 0, MAKELPARAM(low, high));
}

void Win32PageWindow::SetBarPos(int id, int position) {
    if (const HWND page = page_.load())
        ::SendDlgItemMessageA(page, id, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

void Win32PageWindow::SetBarStep(int id, int step) {
    if (const HWND page = page_.load())
        ::SendDlgItemMessageA(page, id, PBM_SETSTEP, static_cast<WPARAM>(step), 0);
}

void Win32PageWindow::RepaintNow() {
    if (const HWND page = page_.load()) ::UpdateWindow(page);
    LookAtWindowSystem(false);
}

void Win32PageWindow::SetLabelFont(int id, int height) {
    const HWND page = page_.load();
    const HWND control = page ? ::GetDlgItem(page, id) : nullptr;
    if (!control) return;
    font_heights_[id] = height;
    SetScaledFont(id, control);
}

// The colours are remembered by id even without a page. The brush is made anew only when the
// background changes; the redraw then makes the control ask for its colours at once through
// WM_CTLCOLORSTATIC.
void Win32PageWindow::SetLabelColors(int id, std::uint32_t text, std::uint32_t background) {
    auto it = colors_.find(id);
    if (it == colors_.end()) {
        it = colors_.emplace(id, LabelColors{text, background, ::CreateSolidBrush(background)})
                 .first;
    } else if (it->second.background != background) {
        ::DeleteObject(it->second.brush);
        it->second.brush = ::CreateSolidBrush(background);
    }
    it->second.text = text;
    it->second.background = background;
    const HWND page = page_.load();
    if (const HWND control = page ? ::GetDlgItem(page, id) : nullptr)
        ::RedrawWindow(control, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
}

void Win32PageWindow::SetTitle(std::string_view title) {
    title_ = std::string(title);
    if (!close_pending_) {
        if (const HWND sheet = Sheet()) ::SetWindowTextW(sheet, Wide(title_).c_str());
        shown_title_.clear();
        return;
    }
    ShowTitle();
}

void Win32PageWindow::SetIcons(int icon_resource) {
    const HWND sheet = Sheet();
    if (!sheet) return;
    const HINSTANCE module = ::GetModuleHandleA(nullptr);
    // LoadIconA() returns shared icons, which must not be destroyed, so the handles are not kept.
    const HICON small_icon = ::LoadIconA(module, MAKEINTRESOURCEA(icon_resource));
    ::SendMessageA(sheet, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small_icon));
    const HICON big_icon = ::LoadIconA(module, MAKEINTRESOURCEA(icon_resource));
    ::SendMessageA(sheet, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big_icon));
}

// The result tells whether there is a sheet, not whether it has such a control.
bool Win32PageWindow::HideSheetControl(int id) {
    const HWND sheet = Sheet();
    if (!sheet || !::IsWindow(sheet)) return false;
    if (const HWND control = ::GetDlgItem(sheet, id)) ::ShowWindow(control, SW_HIDE);
    return true;
}

int Win32PageWindow::MessageBox(bool owned, std::string_view text, std::string_view caption,
                                std::uint32_t flags) {
    // A box's own loop handles everything, also the input kept while its handler ran.
    const int busy = busy_;
    busy_ = 0;
    for (const MSG& kept : kept_input_)
        ::PostMessageA(kept.hwnd, kept.message, kept.wParam, kept.lParam);
    kept_input_.clear();
    const int result =
        ::MessageBoxW(owned ? Sheet() : nullptr, Wide(text).c_str(), Wide(caption).c_str(), flags);
    busy_ = busy;
    return result;
}

void Win32PageWindow::BeginWaitCursor() {
    ++cursor_depth_;
    ::SetCursor(::LoadCursorA(nullptr, IDC_WAIT));
}

// Only the call that ends the outermost wait restores the arrow; a surplus call is ignored.
void Win32PageWindow::EndWaitCursor() {
    if (cursor_depth_ == 0) return;
    if (--cursor_depth_ == 0) ::SetCursor(::LoadCursorA(nullptr, IDC_ARROW));
}

bool Win32PageWindow::SetTimer(unsigned id, platform::Millis period) {
    const HWND page = page_.load();
    if (!page) return false;
    // Rounded up so that a timer is not set short: 12.3 ms becomes 13. Anything below
    // USER_TIMER_MINIMUM, 10 ms, is raised to it.
    const auto real = std::chrono::ceil<std::chrono::milliseconds>(platform::RealTime(period));
    const auto ms = static_cast<UINT>(std::max<long long>(real.count(), USER_TIMER_MINIMUM));
    // Setting a running timer again restarts it.
    return ::SetTimer(page, id, ms, nullptr) != 0;
}

// A WM_TIMER already in the queue is not taken back and can still reach OnTimer().
bool Win32PageWindow::KillTimer(unsigned id) {
    const HWND page = page_.load();
    return page && ::KillTimer(page, id);
}

bool Win32PageWindow::PostPageMessage(std::uint32_t message) {
    const HWND page = page_.load();
    return page && ::PostMessageA(page, message, 0, 0);
}

// The sink holds the mailbox, not this object, so it may be called after the window has gone and
// then does nothing.
platform::NoticeSink Win32PageWindow::NoticeSink() {
    return [mailbox = mailbox_](const platform::DeviceNotice& notice) { mailbox->Post(notice); };
}

void Win32PageWindow::PostQuit(int exit_code) {
    // Takes effect at once, while WM_QUIT waits behind the messages already posted.
    quit_requested_ = true;
    ::PostQuitMessage(exit_code);
}

}  // namespace qtc::ui
