// The window on a real X server with a window manager, at the screen size window_system.sh
// was given and the scale factor of the environment: while the download runs, the window's
// frame, the status line, the bars and every other control shown lie on the screen.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QWindow>
#include <chrono>
#include <thread>

#include "closing_window.h"

namespace qtc::test {
namespace {

using namespace std::chrono_literals;

QRect OnScreen(const QWidget& widget) {
    return QRect(widget.mapToGlobal(QPoint(0, 0)), widget.size());
}

struct Placed {
    bool framed = false;  // the window manager has framed and placed it
    bool exposed = false;
    QRect geometry;  // the sheet's own, inside its frame
    QRect screen;
    QRect room;  // the screen less what the window manager keeps
    QRect frame;
    QSize page;
    std::vector<std::pair<int, QRect>> shown;  // the template's index, where it is
    std::map<int, QRect> named;                // status line and bars, by id, when shown
    std::string status;
};

// Waits, looking at the window system as the download does between blocks, until the window
// manager has framed the sheet; then notes where everything is.
Placed Look(QtPageWindow& window) {
    QWidget& sheet = *window.MainWindow();
    const auto end = std::chrono::steady_clock::now() + 15s;
    Placed placed;
    QRect last;
    int same = 0;
    while (std::chrono::steady_clock::now() < end && same < 3) {
        window.RepaintNow();
        const QWindow* handle = sheet.windowHandle();
        // The same frame at a few looks in a row: while the window is mapped the toolkit now
        // and then reports it in device pixels for a moment.
        const QRect frame = sheet.frameGeometry();
        const bool framed = handle && handle->isExposed() && frame != sheet.geometry();
        same = framed && frame == last ? same + 1 : 0;
        last = framed ? frame : QRect();
        std::this_thread::sleep_for(20ms);
    }
    placed.framed = same >= 3;
    placed.exposed = sheet.windowHandle() && sheet.windowHandle()->isExposed();
    placed.geometry = sheet.geometry();
    placed.screen = sheet.screen()->geometry();
    placed.room = sheet.screen()->availableGeometry();
    placed.frame = sheet.frameGeometry();
    placed.page = window.size();
    for (std::size_t i = 0; i < window.Controls().size(); ++i) {
        const QWidget* control = window.Controls()[i];
        if (control->isVisible())
            placed.shown.emplace_back(static_cast<int>(i), OnScreen(*control));
    }
    for (const int id :
         {app::kStatusLabel, firmware::kEraseBar, firmware::kDownloadBar, firmware::kWaitBar}) {
        const QWidget* control = window.Label(id);
        if (!control) control = window.Bar(id);
        if (control && control->isVisible()) placed.named[id] = OnScreen(*control);
    }
    placed.status = window.Label(app::kStatusLabel)->text().toStdString();
    return placed;
}

class QtFitTest : public QtCloseTest {};

TEST_F(QtFitTest, TheStatusLineAndTheBarsLieOnTheScreenDuringTheDownload) {
    if (QGuiApplication::platformName() != "xcb")
        GTEST_SKIP() << "where a window lies is known under X only";
    auto& controller = hid_.Add(Scenario("mode=loader,newversion=1.300"));
    Seen seen;
    Placed placed;
    ClosingDesktop desktop(
        [](const app::CUpdatePage&, int bar, int position) {
            return bar == firmware::kDownloadBar && position >= 40;
        },
        controller, seen,
        [&](QtPageWindow& window) {
            placed = Look(window);
            PostCloseEvent(window);
        });
    ASSERT_TRUE(Run(desktop));
    ASSERT_TRUE(seen.asked);
    const QString size = qEnvironmentVariable("QTC_SCREEN_SIZE");
    SCOPED_TRACE("screen " + size.toStdString() + " at scale " +
                 qEnvironmentVariable("QT_SCALE_FACTOR", "1").toStdString());
    ASSERT_TRUE(placed.framed) << "the window manager never framed the window: "
                               << (placed.exposed ? "exposed" : "not exposed") << ", frame "
                               << placed.frame.x() << "," << placed.frame.y() << " "
                               << placed.frame.width() << "x" << placed.frame.height()
                               << ", inside " << placed.geometry.x() << "," << placed.geometry.y()
                               << " " << placed.geometry.width() << "x" << placed.geometry.height();
    EXPECT_TRUE(placed.screen.contains(placed.frame))
        << "frame at " << placed.frame.x() << "," << placed.frame.y() << " " << placed.frame.width()
        << "x" << placed.frame.height() << " on a screen of " << placed.screen.width() << "x"
        << placed.screen.height() << " (room " << placed.room.width() << "x" << placed.room.height()
        << "), page " << placed.page.width() << "x" << placed.page.height();
    EXPECT_FALSE(placed.status.empty());
    for (const int id :
         {app::kStatusLabel, firmware::kEraseBar, firmware::kDownloadBar, firmware::kWaitBar}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(placed.named.contains(id)) << "not shown";
        const QRect where = placed.named[id];
        EXPECT_FALSE(where.isEmpty());
        EXPECT_TRUE(placed.screen.contains(where))
            << where.x() << "," << where.y() << " " << where.width() << "x" << where.height();
    }
    for (const auto& [index, where] : placed.shown) {
        EXPECT_TRUE(placed.screen.contains(where))
            << "control " << index << " at " << where.x() << "," << where.y() << " "
            << where.width() << "x" << where.height();
    }
}

}  // namespace
}  // namespace qtc::test
