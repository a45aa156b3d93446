#pragma once

#include <memory>

#include "app/desktop.h"
#include "win32_page_window.h"

namespace qtc::ui {

// The desktop of the Win32 front end: boxes with no owner, the system's button face, and
// the sheet: a modal property sheet with the update page (dialog template 129) as its only
// page, no Help and no Apply button; the page hides OK and Cancel itself. A quit request
// (WM_QUIT) ends the sheet's modal run.
class Win32Desktop : public app::Desktop {
  public:
    Win32Desktop();
    ~Win32Desktop() override;

    int MessageBox(std::string_view text, std::string_view caption, std::uint32_t flags) override;
    std::uint32_t ButtonFaceColor() const override;
    void RunSheet(app::CUpdatePage& page) override;
    void PostQuit(int exit_code) override;
    // A warning box, so that a second copy does not end without a word.
    void AnotherCopyRunning(std::string_view text) override;

    // While the sheet runs.
    Win32PageWindow* Window() const { return window_; }

  protected:
    virtual std::unique_ptr<Win32PageWindow> MakeWindow();
    // The page has been initialised; its first step is posted, not yet run.
    virtual void SheetReady(Win32PageWindow&, app::CUpdatePage&) {}

  private:
    Win32PageWindow* window_ = nullptr;
};

}  // namespace qtc::ui
