#pragma once

#include <QDialog>
#include <QFont>
#include <QPointer>
#include <memory>
#include <vector>

#include "app/desktop.h"
#include "page_widget.h"

class QMessageBox;

namespace qtc::ui {

// The desktop of the Qt front end: boxes with no owner on top of every window, the
// palette's button face, and the sheet: a dialog with one tab, "Update", that holds the
// page and no button. Closing the sheet ends its run at once, without a question. Needs a
// QApplication.
class QtDesktop : public app::Desktop {
  public:
    QtDesktop();
    ~QtDesktop() override;

    int MessageBox(std::string_view text, std::string_view caption, std::uint32_t flags) override;
    std::uint32_t ButtonFaceColor() const override;
    void RunSheet(app::CUpdatePage& page) override;
    void PostQuit(int exit_code) override;
    // A warning box, so that a second copy does not end without a word.
    void AnotherCopyRunning(std::string_view text) override;

    // The dialog template's font: the desktop's own family at the template's size.
    static QFont DialogFont();
    // While the sheet runs.
    // cppcheck-suppress CastIntegerToAddressAtReturn ; a QPointer, read as its pointer
    QDialog* Sheet() const { return sheet_; }
    QtPageWindow* Window() const { return window_; }
    int ExitCode() const { return exit_code_; }

  protected:
    virtual std::unique_ptr<QtPageWindow> MakeWindow(const QFont& font, QDialog& sheet);
    // The page has been initialised; its first step is posted, not yet run.
    virtual void SheetReady(QtPageWindow&, app::CUpdatePage&) {}

  private:
    QPointer<QDialog> sheet_;
    QtPageWindow* window_ = nullptr;
    int exit_code_ = 0;
};

}  // namespace qtc::ui
