/*
 * Runs the update page in a modal property sheet and shows message boxes that have no owner.
 * RunSheet connects page and window to each other, blocks in the system's sheet loop, then
 * disconnects them before the window is destroyed. Window() is therefore null outside that run.
 */
#include "win32_desktop.h"

#include <commctrl.h>

#include <string>

#include "app/update_app.h"
#include "app/update_page.h"
#include "dialog_template.h"
#include "platform/windows/wide.h"

#undef MessageBox

namespace qtc::ui {

Win32Desktop::Win32Desktop() {
    // A dialog whose template names an unregistered control class is not created, so the progress
    // bar class is registered before any sheet runs.
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_PROGRESS_CLASS};
    ::InitCommonControlsEx(&controls);
}

Win32Desktop::~Win32Desktop() = default;

int Win32Desktop::MessageBox(std::string_view text, std::string_view caption, std::uint32_t flags) {
    // UTF-8 texts, wide at the system's call.
    return ::MessageBoxW(nullptr, platform::WideText(std::string(text)).c_str(),
                         platform::WideText(std::string(caption)).c_str(), flags);
}

void Win32Desktop::AnotherCopyRunning(std::string_view text) {
    MessageBox(text, app::kWarningCaption, app::kWarningBox);
}

std::uint32_t Win32Desktop::ButtonFaceColor() const {
    return ::GetSysColor(COLOR_BTNFACE);
}

std::unique_ptr<Win32PageWindow> Win32Desktop::MakeWindow() {
    return std::make_unique<Win32PageWindow>();
}

void Win32Desktop::RunSheet(app::CUpdatePage& page) {
    std::unique_ptr<Win32PageWindow> window = MakeWindow();
    window_ = window.get();
    window->SetHandlers(&page);
    window->SetWatch(&page.Watch());
    // Runs inside WM_INITDIALOG, once the window is bound to its dialog. The captured references
    // hold because PropertySheetW returns only after the modal sheet ends.
    window->on_init_dialog = [this, &page, &window] {
        page.OnInitDialog();
        SheetReady(*window, page);
    };
    page.AttachWindow(window.get());
    // Below the page, for what its own texts do not say.
    page.events.note = [&window](const std::string& text) { window->ShowNote(text); };

    const HINSTANCE module = ::GetModuleHandleA(nullptr);
    // The wide sheet: its title and page take every character, whatever the ANSI code page.
    PROPSHEETPAGEW sheet_page{};
    sheet_page.dwSize = sizeof(sheet_page);
    sheet_page.dwFlags = PSP_DEFAULT;  // no help; the tab's text is the template's caption
    sheet_page.hInstance = module;
    sheet_page.pszTemplate = MAKEINTRESOURCEW(resources::UpdatePageTemplate().id);
    sheet_page.pfnDlgProc = &Win32PageWindow::PageProc;
    // PageProc reads this pointer at WM_INITDIALOG and keeps it in the dialog's user data for
    // later messages.
    sheet_page.lParam = reinterpret_cast<LPARAM>(window.get());

    PROPSHEETHEADERW header{};
    header.dwSize = sizeof(header);
    // Without PSH_PROPSHEETPAGE the sheet would read ppsp as an array of page handles.
    header.dwFlags = PSH_PROPSHEETPAGE | PSH_NOAPPLYNOW;
    header.hwndParent = nullptr;
    header.hInstance = module;
    header.pszCaption = L"";
    header.nPages = 1;
    header.ppsp = &sheet_page;
    ::PropertySheetW(&header);

    // The page outlives the window, and its note callback refers to the local pointer, so both
    // sides let go before the reset.
    window->SetHandlers(nullptr);
    window->SetWatch(nullptr);
    page.events.note = nullptr;
    page.AttachWindow(nullptr);
    window_ = nullptr;
    window.reset();
}

void Win32Desktop::PostQuit(int exit_code) {
    ::PostQuitMessage(exit_code);
}

}  // namespace qtc::ui
