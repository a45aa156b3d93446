#include "page_widget.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QTimerEvent>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "platform/time.h"
#include "platform/translation.h"
#include "program_icon.h"

namespace qtc::ui {
namespace {

using resources::ControlKind;

// One Qt event type wakes the window for the next item of its queue.
QEvent::Type WakeEvent() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

QString Latin1(std::string_view text) {
    // Device texts are bytes, not UTF-8: every byte shows as one character.
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

int MulDiv(int value, int numerator, int denominator) {
    const long long product = static_cast<long long>(value) * numerator;
    const long long half = denominator / 2;
    return static_cast<int>(product >= 0 ? (product + half) / denominator
                                         : (product - half) / denominator);
}

QMessageBox::Icon IconOf(std::uint32_t flags) {
    switch (flags & 0xF0) {
        case 0x10:
            return QMessageBox::Critical;
        case 0x20:
            return QMessageBox::Question;
        case 0x30:
            return QMessageBox::Warning;
        case 0x40:
            return QMessageBox::Information;
        default:
            return QMessageBox::NoIcon;
    }
}

constexpr std::uint32_t kTopmost = 0x40000;

// How often a running handler looks at the window system, at most.
constexpr platform::Millis kLookPeriodMs = 50;

}  // namespace

DialogBaseUnits BaseUnitsOf(const QFont& font) {
    // As the dialog manager measures it: the mean advance of the 52 letters, rounded.
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return {(letters / 26 + 1) / 2, metrics.height()};
}

QRect DialogRect(int x, int y, int width, int height, DialogBaseUnits units) {
    return QRect(MulDiv(x, units.width, 4), MulDiv(y, units.height, 8),
                 MulDiv(width, units.width, 4), MulDiv(height, units.height, 8));
}

QSize PageSize(const QFont& font) {
    const auto& page = resources::UpdatePageTemplate();
    return DialogRect(0, 0, page.width, page.height, BaseUnitsOf(font)).size();
}

QFont FittingDialogFont(const QFont& font, QSize chrome, QSize room) {
    const auto fits = [&](const QFont& candidate) {
        const QSize needed = PageSize(candidate) + chrome;
        return needed.width() <= room.width() && needed.height() <= room.height();
    };
    if (fits(font)) return font;
    constexpr int kSmallestPixels = 6;
    QFont smaller = font;
    for (int pixels = QFontInfo(font).pixelSize() - 1; pixels > kSmallestPixels; --pixels) {
        smaller.setPixelSize(pixels);
        if (fits(smaller)) return smaller;
    }
    smaller.setPixelSize(kSmallestPixels);
    return smaller;
}

QColor FromColorRef(std::uint32_t color) {
    return QColor(static_cast<int>(color & 0xFF), static_cast<int>((color >> 8) & 0xFF),
                  static_cast<int>((color >> 16) & 0xFF));
}

std::uint32_t ToColorRef(const QColor& color) {
    return static_cast<std::uint32_t>(color.red()) |
           static_cast<std::uint32_t>(color.green()) << 8 |
           static_cast<std::uint32_t>(color.blue()) << 16;
}

int RunMessageBox(QWidget* owner, std::string_view text, std::string_view caption,
                  std::uint32_t flags, std::vector<QPointer<QMessageBox>>* open) {
    QMessageBox box(IconOf(flags), Latin1(caption), Latin1(text), QMessageBox::Ok, owner);
    box.setTextFormat(Qt::PlainText);
    if (flags & kTopmost) box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    if (open) open->emplace_back(&box);
    box.exec();
    if (open) {
        open->erase(std::remove(open->begin(), open->end(), QPointer<QMessageBox>(&box)),
                    open->end());
    }
    return app::kIdOk;
}

bool QtPageWindow::Mailbox::Post(Item item) {
    std::lock_guard lock(mutex);
    if (!target) return false;
    queue.push_back(item);
    QCoreApplication::postEvent(target, new QEvent(WakeEvent()));
    return true;
}

QtPageWindow::QtPageWindow(const QFont& dialog_font, QWidget* sheet, QWidget* parent)
    : QWidget(parent), sheet_(sheet), mailbox_(std::make_shared<Mailbox>()) {
    mailbox_->target = this;
    if (sheet_) {
        sheet_->installEventFilter(this);
        // However the sheet ends (Escape too), nothing queued is handled after it.
        if (auto* dialog = qobject_cast<QDialog*>(sheet_.data()))
            connect(dialog, &QDialog::finished, this, [this] { closing_ = true; });
    }
    const auto& page = resources::UpdatePageTemplate();
    setFont(dialog_font);
    const DialogBaseUnits units = BaseUnitsOf(dialog_font);
    QFont nominal = dialog_font;
    nominal.setPointSize(page.font_points);
    // The smaller of the two: base units are whole pixels, and a text must not outgrow its
    // label in either direction.
    const DialogBaseUnits full = BaseUnitsOf(nominal);
    font_scale_ = std::min({1.0, static_cast<double>(units.width) / std::max(1, full.width),
                            static_cast<double>(units.height) / std::max(1, full.height)});
    setFixedSize(DialogRect(0, 0, page.width, page.height, units).size());

    for (const auto& control : page.controls) {
        QWidget* widget = nullptr;
        if (control.kind == ControlKind::kProgress) {
            auto* bar = new QProgressBar(this);
            bar->setTextVisible(false);
            bar->setRange(0, 100);  // a new bar's range, as the platform's
            bar->setValue(0);
            if (control.id >= 0) bars_[control.id] = BarState{bar};
            widget = bar;
        } else {
            auto* label = new QLabel(Latin1(control.text), this);
            label->setTextFormat(Qt::PlainText);
            Qt::Alignment align = Qt::AlignLeft | Qt::AlignTop;
            if (control.style & resources::kStyleCentered) {
                align = Qt::AlignHCenter | Qt::AlignVCenter;
                label->setWordWrap(true);
            }
            if (control.style & resources::kStyleRightAligned)
                align = Qt::AlignRight | Qt::AlignTop;
            label->setAlignment(align);
            if (control.style & resources::kStyleSunken) {
                label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
            }
            if (control.id >= 0) labels_[control.id] = label;
            widget = label;
        }
        widget->setGeometry(DialogRect(control.x, control.y, control.width, control.height, units));
        controls_.push_back(widget);
    }
}

QtPageWindow::~QtPageWindow() {
    {
        std::lock_guard lock(mailbox_->mutex);
        mailbox_->target = nullptr;
        mailbox_->queue.clear();
    }
    while (cursor_depth_ > 0) QtPageWindow::EndWaitCursor();
}

bool QtPageWindow::HasControl(int id) const {
    return labels_.contains(id) || bars_.contains(id);
}

QLabel* QtPageWindow::Label(int id) const {
    const auto it = labels_.find(id);
    return it == labels_.end() ? nullptr : it->second;
}

QProgressBar* QtPageWindow::Bar(int id) const {
    const auto it = bars_.find(id);
    return it == bars_.end() ? nullptr : it->second.bar;
}

void QtPageWindow::ShowControl(int id, bool visible) {
    if (QLabel* label = Label(id)) label->setVisible(visible);
    if (QProgressBar* bar = Bar(id)) bar->setVisible(visible);
}

void QtPageWindow::SetLabelTexts(std::span<const app::LabelText> labels) {
    for (const auto& [id, text] : labels) {
        if (QLabel* label = Label(id)) label->setText(Latin1(text));
    }
    LookAtWindowSystem(false);
}

void QtPageWindow::SetBarRange(int id, std::uint16_t low, std::uint16_t high) {
    const auto it = bars_.find(id);
    if (it == bars_.end()) return;
    BarState& state = it->second;
    state.low = low;
    state.high = high;
    // An empty range would turn the bar into a busy indicator; it shows empty instead.
    state.bar->setRange(low, std::max<int>(high, low + 1));
    SetBarPos(id, state.position);
}

void QtPageWindow::SetBarPos(int id, int position) {
    const auto it = bars_.find(id);
    if (it == bars_.end()) return;
    BarState& state = it->second;
    // Positions past the range stick at its ends (Qt would ignore them instead).
    state.position = std::clamp(position, state.low, std::max(state.low, state.high));
    state.bar->setValue(state.position);
}

void QtPageWindow::SetBarStep(int id, int step) {
    const auto it = bars_.find(id);
    if (it != bars_.end()) it->second.step = step;
}

void QtPageWindow::RepaintNow() {
    // Paints only what has changed since the last paint, and flushes it, as the platform's
    // own update of a window does: the pending update request of the window is handled now
    // rather than when the loop next runs. A whole repaint here costs milliseconds a block.
    QCoreApplication::sendPostedEvents(window(), QEvent::UpdateRequest);
    LookAtWindowSystem(false);
}

void QtPageWindow::SetLabelFont(int id, int height) {
    QLabel* label = Label(id);
    if (!label || height == 0) return;
    QFont font = label->font();
    const int pixels = static_cast<int>(std::lround(std::abs(height) * font_scale_));
    font.setPixelSize(std::max(1, pixels));
    label->setFont(font);
}

void QtPageWindow::SetLabelColors(int id, std::uint32_t text, std::uint32_t background) {
    QLabel* label = Label(id);
    if (!label) return;
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, FromColorRef(text));
    palette.setColor(QPalette::Window, FromColorRef(background));
    label->setPalette(palette);
    label->setAutoFillBackground(true);
    label->repaint();
}

void QtPageWindow::SetTitle(std::string_view title) {
    title_ = Latin1(title);
    if (close_pending_) {
        const std::string closing = watch_ ? watch_->ClosingText() : std::string();
        MainWindow()->setWindowTitle(
            title_ + QStringLiteral(" - ") +
            QString::fromUtf8(closing.empty() ? QTC_TR("Closing\u2026") : closing.c_str()));
    } else {
        MainWindow()->setWindowTitle(title_);
    }
}

void QtPageWindow::SetIcons(int icon_resource) {
    if (icon_resource == resources::kProgramIcon) MainWindow()->setWindowIcon(ProgramIcon());
}

bool QtPageWindow::HideSheetControl(int) {
    // The sheet is built without buttons: there is nothing to hide.
    return sheet_ != nullptr;
}

int QtPageWindow::MessageBox(bool owned, std::string_view text, std::string_view caption,
                             std::uint32_t flags) {
    // After the quit request a box closes as it opens.
    if (Ending()) return app::kIdOk;
    // A box's own loop handles everything, also what was kept while its handler ran.
    const int busy = busy_;
    busy_ = 0;
    while (deferred_wakes_ > 0) {
        --deferred_wakes_;
        QCoreApplication::postEvent(this, new QEvent(WakeEvent()));
    }
    for (const unsigned id : missed_ticks_) mailbox_->Post({Item::Kind::kTick, id});
    missed_ticks_.clear();
    ReleaseHeldInput();
    const int result =
        RunMessageBox(owned ? MainWindow() : nullptr, text, caption, flags, &open_boxes_);
    busy_ = busy;
    return result;
}

void QtPageWindow::BeginWaitCursor() {
    ++cursor_depth_;
    QApplication::setOverrideCursor(Qt::WaitCursor);
}

void QtPageWindow::EndWaitCursor() {
    if (cursor_depth_ == 0) return;
    --cursor_depth_;
    QApplication::restoreOverrideCursor();
}

bool QtPageWindow::SetTimer(unsigned id, platform::Millis period) {
    KillTimer(id);
    const auto real = std::chrono::ceil<std::chrono::milliseconds>(platform::RealTime(period));
    const int qt_id = startTimer(std::max(real, std::chrono::milliseconds(1)), Qt::PreciseTimer);
    if (qt_id == 0) return false;
    timers_[id] = qt_id;
    return true;
}

bool QtPageWindow::KillTimer(unsigned id) {
    const auto it = timers_.find(id);
    if (it == timers_.end()) return false;
    killTimer(it->second);
    timers_.erase(it);
    return true;
}

bool QtPageWindow::PostPageMessage(std::uint32_t message) {
    return mailbox_->Post({Item::Kind::kMessage, message});
}

platform::NoticeSink QtPageWindow::NoticeSink() {
    return [mailbox = mailbox_](const platform::DeviceNotice& notice) {
        mailbox->Post({Item::Kind::kNotice, 0, notice});
    };
}

void QtPageWindow::PostQuit(int exit_code) {
    // Not queued behind what was posted: the run ends once the running handler returns.
    std::lock_guard lock(mailbox_->mutex);
    if (!mailbox_->target) return;
    mailbox_->quit = true;
    mailbox_->exit_code = exit_code;
    QCoreApplication::postEvent(mailbox_->target, new QEvent(WakeEvent()));
}

bool QtPageWindow::event(QEvent* event) {
    bool wake = false;
    bool quit = false;
    int exit_code = 0;
    std::optional<Item> item;
    {
        // Wake events are made under the mailbox lock on other threads; looking at them
        // under it too makes the hand-over visible to checkers that cannot see the lock
        // inside the toolkit's own queue.
        std::lock_guard lock(mailbox_->mutex);
        wake = event->type() == WakeEvent();
        quit = mailbox_->quit;
        exit_code = mailbox_->exit_code;
        if (wake && !quit && busy_ == 0 && !mailbox_->queue.empty()) {
            item = mailbox_->queue.front();
            mailbox_->queue.pop_front();
        }
    }
    if (!wake) return QWidget::event(event);
    if (quit) {
        EndRun(exit_code);
    } else if (busy_ > 0) {
        ++deferred_wakes_;  // its item stays queued
    } else if (item) {
        Dispatch(*item);
    }
    return true;
}

bool QtPageWindow::eventFilter(QObject* watched, QEvent* event) {
    if (looking_ && event->spontaneous() && event->isInputEvent()) {
        // Keys and clicks wait for the handler's end, as the toolkit's own exclusion of
        // user input would keep them; that exclusion would keep the window system's close
        // too, which must be seen at once.
        held_input_.emplace_back(watched, event->clone());
        return true;
    }
    if (watched != sheet_.data() || event->type() != QEvent::Close || Ending())
        return QWidget::eventFilter(watched, event);
    if (busy_ > 0) {
        // Said at once; the sheet ends when the handler returns.
        close_pending_ = true;
        SetTitle(title_.toStdString());
        event->ignore();
        return true;
    }
    closing_ = true;
    return QWidget::eventFilter(watched, event);
}

void QtPageWindow::ReleaseHeldInput() {
    for (auto& [target, event] : held_input_) {
        if (target) QCoreApplication::postEvent(target, event.release());
    }
    held_input_.clear();
}

void QtPageWindow::EndRun(int exit_code) {
    if (quit_requested_) return;
    quit_requested_ = true;
    // The quit request ends every open box, then the sheet's run.
    for (auto it = open_boxes_.rbegin(); it != open_boxes_.rend(); ++it) {
        if (*it) (*it)->done(QMessageBox::Ok);
    }
    if (auto* sheet = qobject_cast<QDialog*>(sheet_.data())) sheet->done(exit_code);
}

void QtPageWindow::LookAtWindowSystem(bool now) {
    if (busy_ == 0 || looking_) return;
    const auto at = std::chrono::steady_clock::now();
    if (!now && at - looked_ < platform::RealTime(kLookPeriodMs)) return;
    looked_ = at;
    // Every event of the window system is taken, so that its close (the window manager's,
    // a compositor's, the session's end) is seen now; the input among them is held back by
    // the filter. Timers are left alone: an overdue tick comes once, after the handler.
    looking_ = true;
    qApp->installEventFilter(this);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::X11ExcludeTimers);
    qApp->removeEventFilter(this);
    looking_ = false;
}

template <typename F>
void QtPageWindow::Handle(F handler) {
    if (!handlers_ || Ending()) return;
    ++busy_;
    handler();
    LookAtWindowSystem(true);
    --busy_;
    if (busy_ > 0) return;
    if (close_pending_) {
        close_pending_ = false;
        closing_ = true;
        held_input_.clear();
        if (auto* sheet = qobject_cast<QDialog*>(sheet_.data())) sheet->done(QDialog::Rejected);
        return;
    }
    ReleaseHeldInput();
    for (const unsigned id : missed_ticks_) mailbox_->Post({Item::Kind::kTick, id});
    missed_ticks_.clear();
    for (; deferred_wakes_ > 0; --deferred_wakes_)
        QCoreApplication::postEvent(this, new QEvent(WakeEvent()));
}

void QtPageWindow::Dispatch(const Item& item) {
    switch (item.kind) {
        case Item::Kind::kMessage:
            Handle([&] { handlers_->OnPageMessage(item.message); });
            break;
        case Item::Kind::kNotice:
            Handle([&] { handlers_->OnDeviceChange(item.notice.event, &item.notice); });
            break;
        case Item::Kind::kTick:
            // A tick that fell due while a handler ran, once, if the timer still runs.
            if (timers_.contains(item.message)) Handle([&] { handlers_->OnTimer(item.message); });
            break;
        case Item::Kind::kQuit:
            EndRun(item.exit_code);
            break;
    }
}

void QtPageWindow::timerEvent(QTimerEvent* event) {
    const auto it = std::find_if(timers_.begin(), timers_.end(), [&](const auto& timer) {
        return timer.second == event->timerId();
    });
    if (it == timers_.end()) return QWidget::timerEvent(event);
    // The handler may set or kill timers.
    const unsigned id = it->first;
    if (Ending()) return;
    if (busy_ > 0) {
        if (std::find(missed_ticks_.begin(), missed_ticks_.end(), id) == missed_ticks_.end())
            missed_ticks_.push_back(id);
        return;
    }
    Handle([&] { handlers_->OnTimer(id); });
}

}  // namespace qtc::ui
