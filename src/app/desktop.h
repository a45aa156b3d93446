#pragma once

#include <cstdint>
#include <string_view>

#include "platform/time.h"

namespace qtc::app {

class CUpdatePage;

// What start-up and the main window ask of the platform's window system, beyond the page's
// own window: boxes with no owner, the button-face colour, the modal sheet and the quit
// request of the program's thread.
class Desktop {
  public:
    virtual ~Desktop() = default;
    // A modal box with no owner; returns when dismissed.
    virtual int MessageBox(std::string_view text, std::string_view caption,
                           std::uint32_t flags) = 0;
    virtual std::uint32_t ButtonFaceColor() const = 0;
    // Builds the sheet (one tab, "Update", no OK, Cancel, Apply or Help button) around the
    // page, gives the page its window, calls its OnInitDialog once the controls exist and
    // runs the sheet until it closes: the operator closes it, or a quit request arrives.
    // The page no longer uses the window once this returns.
    virtual void RunSheet(CUpdatePage& page) = 0;
    // Asks the thread's loop to end.
    virtual void PostQuit(int exit_code) = 0;
    // Waits `ms` on the time seam; a desktop that can be closed before its sheet runs
    // (the terminal's Ctrl-C) ends the wait at the close. False when it was closed.
    virtual bool WaitUnlessClosed(platform::Millis ms) {
        platform::Sleep(ms);
        return true;
    }
    // Start-up found another copy running and is about to end; `text` names the holder
    // where it can. A window shows it; a front end with an outcome of its own need not.
    virtual void AnotherCopyRunning(std::string_view text) { (void)text; }
};

}  // namespace qtc::app
