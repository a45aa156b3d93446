#pragma once

#include <QFont>
#include <QPointer>
#include <QRect>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "app/page_window.h"
#include "app/step_watch.h"
#include "dialog_template.h"

class QLabel;
class QMessageBox;
class QProgressBar;

namespace qtc::ui {

// The dialog manager's base units of a font: the average width of its letters and its
// height, in pixels. A horizontal dialog unit is a quarter of the first, a vertical one an
// eighth of the second.
struct DialogBaseUnits {
    int width;
    int height;
};
DialogBaseUnits BaseUnitsOf(const QFont& font);
QRect DialogRect(int x, int y, int width, int height, DialogBaseUnits units);
// The page template's size in `font`.
QSize PageSize(const QFont& font);
// `font` where the page with `chrome` around it fits in `room`; else the same family at the
// largest pixel size at which it does, down to a few pixels. The whole page stays in view:
// the operator only watches it, and touch does not work while the update runs.
QFont FittingDialogFont(const QFont& font, QSize chrome, QSize room);

// 0x00BBGGRR, the page's colour values.
QColor FromColorRef(std::uint32_t color);
std::uint32_t ToColorRef(const QColor& color);

// A modal box: caption, text, an icon from the flags (0x10 error, 0x20 question, 0x30
// warning, 0x40 information), on top of every window with 0x40000. `open` lists the boxes
// open at the moment, innermost last, so that a quit request can end them.
int RunMessageBox(QWidget* owner, std::string_view text, std::string_view caption,
                  std::uint32_t flags, std::vector<QPointer<QMessageBox>>* open = nullptr);

// The update page of dialog template 129 on Qt Widgets, and the window seam it is shown
// through. Posted page messages, notices and the quit request go through one queue of our
// own, in the order posted, each woken by a posted Qt event; timers are Qt timers at the
// real time of their period. `sheet` is the main window around the page (null: none).
class QtPageWindow : public QWidget, public app::PageWindow {
  public:
    QtPageWindow(const QFont& dialog_font, QWidget* sheet, QWidget* parent = nullptr);
    ~QtPageWindow() override;

    void SetHandlers(app::PageHandlers* handlers) { handlers_ = handlers; }
    // What the title says when the operator closes the window while a handler runs.
    void SetWatch(const app::StepWatch* watch) { watch_ = watch; }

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

    // The widgets, for a front end that watches them; null for an unknown id.
    QLabel* Label(int id) const;
    QProgressBar* Bar(int id) const;
    // Every control in the template's order, captions included.
    const std::vector<QWidget*>& Controls() const { return controls_; }
    QWidget* MainWindow() { return sheet_ ? sheet_.data() : this; }
    bool QuitRequested() const { return quit_requested_; }
    int WaitCursorDepth() const { return cursor_depth_; }

    // Whether the run is over: quit asked for, or the sheet closed; nothing more is handled.
    bool Ending() const { return quit_requested_ || closing_; }

  protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

  private:
    struct Item {
        enum class Kind { kMessage, kNotice, kQuit, kTick } kind;
        std::uint32_t message = 0;  // the timer's id for kTick
        platform::DeviceNotice notice{};
        int exit_code = 0;
    };
    // Shared with the notice sinks handed out, which may outlive the window.
    struct Mailbox {
        std::mutex mutex;
        QObject* target = nullptr;  // null once the window has gone
        std::deque<Item> queue;
        bool quit = false;  // asked for: handled before anything queued
        int exit_code = 0;
        bool Post(Item item);
    };
    // Runs one handler. The window system's events are looked at while it runs and when it
    // returns, so that a close is seen at once and acknowledged; what comes of our own
    // meanwhile (posted items, timer ticks) is kept for afterwards.
    template <typename F>
    void Handle(F handler);
    void LookAtWindowSystem(bool now);
    // Input that came while a handler ran, handed back once none runs.
    void ReleaseHeldInput();
    void EndRun(int exit_code);
    struct BarState {
        QProgressBar* bar;
        int low = 0;
        int high = 100;
        int position = 0;
        int step = 10;
    };
    void Dispatch(const Item& item);

    QPointer<QWidget> sheet_;
    // The page's font against the template's: a label's own font height scales with it.
    double font_scale_ = 1.0;
    std::vector<QWidget*> controls_;
    std::map<int, QLabel*> labels_;
    std::map<int, BarState> bars_;
    std::map<unsigned, int> timers_;  // page timer id -> Qt timer id
    std::shared_ptr<Mailbox> mailbox_;
    std::vector<QPointer<QMessageBox>> open_boxes_;
    app::PageHandlers* handlers_ = nullptr;
    const app::StepWatch* watch_ = nullptr;
    int cursor_depth_ = 0;
    bool quit_requested_ = false;
    bool closing_ = false;        // the sheet has been closed
    bool close_pending_ = false;  // closed while a handler ran: ends when it returns
    int busy_ = 0;                // handlers running, outside their boxes
    int deferred_wakes_ = 0;
    std::vector<unsigned> missed_ticks_;
    // Input held back while a handler runs, with the object it was for.
    std::vector<std::pair<QPointer<QObject>, std::unique_ptr<QEvent>>> held_input_;
    bool looking_ = false;  // inside LookAtWindowSystem
    std::chrono::steady_clock::time_point looked_{};
    QString title_;
};

}  // namespace qtc::ui
