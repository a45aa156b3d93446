#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/hid.h"
#include "platform/time.h"

namespace qtc::app {

// Page-private messages, posted by the page to itself.
inline constexpr std::uint32_t kWmUser = 0x0400;
inline constexpr std::uint32_t UM_UPDATE_FAILED = kWmUser + 0x101;
inline constexpr std::uint32_t UM_DEVICE_REMOVED = kWmUser + 0x102;
inline constexpr std::uint32_t UM_UPDATE_STEP = kWmUser + 0x104;

// Answers of a message box.
inline constexpr int kIdOk = 1;

// One bound text field on its way to its label.
struct LabelText {
    int id;
    std::string_view text;
};

// What the window delivers to the page, always on the page's thread, one at a time (a
// modal message box keeps delivering while it is open, as its own loop does).
class PageHandlers {
  public:
    virtual ~PageHandlers() = default;
    // A posted page message; the result is the handler's.
    virtual std::intptr_t OnPageMessage(std::uint32_t message) = 0;
    virtual void OnTimer(unsigned timer) = 0;
    // A device-change notice; `data` is null for notices without one.
    virtual bool OnDeviceChange(std::uint32_t event, const platform::DeviceNotice* data) = 0;
};

// What the update page asks of the window that shows it: its controls by id, the main
// window around it, modal boxes, the wait cursor, timers, posted page messages and the
// quit request. Every call but PostPageMessage and the notice sink comes from the page's
// thread.
class PageWindow {
  public:
    virtual ~PageWindow() = default;

    // Controls of the page.
    virtual bool HasControl(int id) const = 0;
    virtual void ShowControl(int id, bool visible) = 0;
    // Writes every bound text field into its label (the one-way data exchange).
    virtual void SetLabelTexts(std::span<const LabelText> labels) = 0;
    virtual void SetBarRange(int id, std::uint16_t low, std::uint16_t high) = 0;
    virtual void SetBarPos(int id, int position) = 0;
    virtual void SetBarStep(int id, int step) = 0;
    // Paints what is pending at once, without waiting for the loop.
    virtual void RepaintNow() = 0;

    // The coloured label: a font of `height` (negative: character height in pixels), and
    // its colours (0x00BBGGRR), painted at once.
    virtual void SetLabelFont(int id, int height) = 0;
    virtual void SetLabelColors(int id, std::uint32_t text, std::uint32_t background) = 0;

    // The main window around the page (the sheet).
    virtual void SetTitle(std::string_view title) = 0;
    virtual void SetIcons(int icon_resource) = 0;
    // Hides the sheet's own controls (2 Cancel, 1 OK); false when there is no sheet.
    virtual bool HideSheetControl(int id) = 0;

    // Modal; returns when dismissed (kIdOk). `owned`: owned by the page's window.
    virtual int MessageBox(bool owned, std::string_view text, std::string_view caption,
                           std::uint32_t flags) = 0;
    // Application-wide; nested calls count.
    virtual void BeginWaitCursor() = 0;
    virtual void EndWaitCursor() = 0;

    // A tick every `period` protocol milliseconds until killed; setting a running timer
    // restarts it.
    virtual bool SetTimer(unsigned id, platform::Millis period) = 0;
    virtual bool KillTimer(unsigned id) = 0;
    // Safe from any thread; handled in the order posted. False when it cannot be posted.
    virtual bool PostPageMessage(std::uint32_t message) = 0;
    // Where the page's notice registrations deliver: safe from any thread, at any time
    // (after the window has gone, notices are dropped).
    virtual platform::NoticeSink NoticeSink() = 0;
    virtual void PostQuit(int exit_code) = 0;
};

}  // namespace qtc::app
