#include "qt_desktop.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QPalette>
#include <QScreen>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "app/update_app.h"
#include "app/update_page.h"
#include "dialog_template.h"
#include "program_icon.h"

namespace qtc::ui {
namespace {

// What a window manager adds around a window, at most as far as we know: its title bar and
// borders. The real frame is known only once the window is shown.
constexpr QSize kFrameAllowance(16, 40);
// Lines kept free below the page for a note that may come while the update runs.
constexpr int kNoteLines = 3;

// What the sheet needs around a page of the template's size: the tab, the margins, room for
// a note, the window manager's frame.
QSize SheetChrome(QDialog& sheet, QTabWidget& tabs, const QLabel& note, const QFont& font) {
    QWidget probe;
    probe.setFixedSize(PageSize(font));
    tabs.addTab(&probe, QString());
    const QSize around = sheet.sizeHint() - probe.size();
    tabs.removeTab(0);
    const int spacing = std::max(0, sheet.layout()->spacing());
    return around + kFrameAllowance +
           QSize(0, spacing + kNoteLines * QFontMetrics(note.font()).lineSpacing());
}

}  // namespace

QtDesktop::QtDesktop() {
    QApplication::setWindowIcon(ProgramIcon());
    QGuiApplication::setDesktopFileName(QStringLiteral("qtc3300-fwupdate"));
}

QtDesktop::~QtDesktop() = default;

int QtDesktop::MessageBox(std::string_view text, std::string_view caption, std::uint32_t flags) {
    return RunMessageBox(nullptr, text, caption, flags);
}

void QtDesktop::AnotherCopyRunning(std::string_view text) {
    MessageBox(text, app::kWarningCaption, app::kWarningBox);
}

std::uint32_t QtDesktop::ButtonFaceColor() const {
    return ToColorRef(QApplication::palette().color(QPalette::Active, QPalette::Button));
}

QFont QtDesktop::DialogFont() {
    QFont font = QApplication::font();
    font.setPointSize(resources::UpdatePageTemplate().font_points);
    return font;
}

std::unique_ptr<QtPageWindow> QtDesktop::MakeWindow(const QFont& font, QDialog& sheet) {
    return std::make_unique<QtPageWindow>(font, &sheet);
}

void QtDesktop::RunSheet(app::CUpdatePage& page) {
    QDialog sheet;
    // A dialog with no owner still gets a window of its own on the task bar.
    sheet.setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    auto* tabs = new QTabWidget(&sheet);
    auto* layout = new QVBoxLayout(&sheet);
    layout->addWidget(tabs);
    // Below the page, for what its own texts do not say; shown only when there is a note.
    auto* note = new QLabel(&sheet);
    note->setObjectName(QStringLiteral("note"));
    note->setWordWrap(true);
    note->hide();
    layout->addWidget(note);
    page.events.note = [note](const std::string& text) {
        note->setText(note->text().isEmpty() ? QString::fromStdString(text)
                                             : note->text() + '\n' + QString::fromStdString(text));
        note->show();
    };
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // The template's size where it fits the screen; smaller where it does not.
    const QRect room = sheet.screen()->availableGeometry();
    const QSize chrome = SheetChrome(sheet, *tabs, *note, DialogFont());
    const QFont font = FittingDialogFont(DialogFont(), chrome, room.size());
    // In the middle of the screen, frame and room for a note included: placed by the
    // toolkit, a window that nearly fills the screen has its frame pushed past the edge.
    const QSize needed = PageSize(font) + chrome;
    sheet.move(room.x() + std::max(0, (room.width() - needed.width()) / 2),
               room.y() + std::max(0, (room.height() - needed.height()) / 2));
    std::unique_ptr<QtPageWindow> window = MakeWindow(font, sheet);
    tabs->addTab(window.get(),
                 QString::fromLatin1(
                     resources::UpdatePageTemplate().caption.data(),
                     static_cast<qsizetype>(resources::UpdatePageTemplate().caption.size())));
    sheet_ = &sheet;
    window_ = window.get();

    window->SetHandlers(&page);
    window->SetWatch(&page.Watch());
    page.AttachWindow(window.get());
    page.OnInitDialog();
    SheetReady(*window, page);
    sheet.exec();

    window->SetHandlers(nullptr);
    window->SetWatch(nullptr);
    page.events.note = nullptr;
    page.AttachWindow(nullptr);
    window_ = nullptr;
    window.reset();
    sheet_ = nullptr;
}

void QtDesktop::PostQuit(int exit_code) {
    exit_code_ = exit_code;
    // Outside RunSheet() there is no window, and the code is only kept for ExitCode().
    if (window_) window_->PostQuit(exit_code);
}

}  // namespace qtc::ui
