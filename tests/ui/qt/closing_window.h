// A Qt window that closes itself while a handler runs, the way `close` says, and what it saw
// of its own acknowledgement; for the tests of the window's close.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QTimer>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/close_cases.h"
#include "app/page_fixture.h"
#include "app/update_app.h"
#include "qt_desktop.h"

namespace qtc::test {

using ui::QtPageWindow;

struct Seen : CloseSeen {
    int hidden_at = -1;  // the download bar's position when the sheet was first seen hidden
};

using When = std::function<bool(const app::CUpdatePage&, int bar, int position)>;
// How the sheet is closed; by default a close event, as a test can post one.
using CloseWith = std::function<void(QtPageWindow& window)>;
inline void PostCloseEvent(QtPageWindow& window) {
    QCoreApplication::postEvent(window.MainWindow(), new QCloseEvent);
}

// Closes the sheet with `close` when `when` holds.
class ClosingWindow : public QtPageWindow {
  public:
    ClosingWindow(const QFont& font, QWidget* sheet, When when, CloseWith close,
                  sim::Controller& controller, Seen& seen)
        : QtPageWindow(font, sheet),
          when_(std::move(when)),
          close_(std::move(close)),
          controller_(controller),
          seen_(seen) {}
    void SetBarPos(int id, int position) override {
        QtPageWindow::SetBarPos(id, position);
        Check(id, position);
    }
    void SetTitle(std::string_view title) override {
        QtPageWindow::SetTitle(title);
        Check(kTitleCall, 0);
    }
    void SetLabelTexts(std::span<const app::LabelText> labels) override {
        QtPageWindow::SetLabelTexts(labels);
        for (const auto& l : labels) {
            if (l.id == app::kStatusLabel &&
                (seen_.statuses.empty() || seen_.statuses.back() != l.text))
                seen_.statuses.emplace_back(l.text);
        }
    }
    app::CUpdatePage* page = nullptr;

  private:
    void Check(int bar, int position) {
        if (bar == firmware::kDownloadBar && seen_.hidden_at < 0 && !MainWindow()->isVisible())
            seen_.hidden_at = position;
        if (seen_.asked && seen_.acknowledged_at < 0 && bar == firmware::kDownloadBar) {
            const std::string title = MainWindow()->windowTitle().toStdString();
            if (title.find("Closing") != std::string::npos) {
                seen_.title_after = title;
                seen_.acknowledged_at = position;
            }
        }
        if (seen_.asked || !page || !when_(*page, bar, position)) return;
        seen_.asked = true;
        seen_.commands = controller_.State().commands;
        close_(*this);
    }
    When when_;
    CloseWith close_;
    sim::Controller& controller_;
    Seen& seen_;
};

class ClosingDesktop : public ui::QtDesktop {
  public:
    ClosingDesktop(When when, sim::Controller& controller, Seen& seen,
                   CloseWith close = PostCloseEvent)
        : when_(std::move(when)), close_(std::move(close)), controller_(controller), seen_(seen) {}
    int MessageBox(std::string_view, std::string_view, std::uint32_t) override {
        return app::kIdOk;
    }

  protected:
    std::unique_ptr<QtPageWindow> MakeWindow(const QFont& font, QDialog& sheet) override {
        auto made =
            std::make_unique<ClosingWindow>(font, &sheet, when_, close_, controller_, seen_);
        window_ = made.get();
        return made;
    }
    void SheetReady(QtPageWindow&, app::CUpdatePage& page) override { window_->page = &page; }

  private:
    When when_;
    CloseWith close_;
    sim::Controller& controller_;
    Seen& seen_;
    ClosingWindow* window_ = nullptr;
};

class QtCloseTest : public ::testing::Test {
  protected:
    QtCloseTest() : services_(&hid_, 100) {
        auto installed = platform::Current();
        installed.resources = &resources::ProgramResources();
        installed.system = &system_;
        scope_.emplace(installed);
    }
    ~QtCloseTest() override {
        transport::Registry().RemoveAllChannels();
        hid_.Clear();
    }
    // Runs the program's window to its end; false when it did not end in time.
    bool Run(ClosingDesktop& desktop) {
        bool timed_out = false;
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [&] {
            timed_out = true;
            // The quit request ends a box that the page opened too.
            desktop.PostQuit(0);
        });
        watchdog.start(30000);
        app::CUpdateApp app(desktop);
        app.StartUp();
        return !timed_out;
    }
    sim::SimHid hid_;
    TestServices services_;
    TestSystemInfo system_;
    std::optional<platform::ScopedServices> scope_;
};

}  // namespace qtc::test
