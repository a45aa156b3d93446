// The Qt window closed by a real window system while the download runs: the window
// manager's WM_DELETE_WINDOW (its close command, Alt-F4) under X, a compositor's close under
// Wayland. Run by window_system.sh, which starts the server and sets the platform.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QProcess>
#include <chrono>
#include <thread>

#include "closing_window.h"

namespace qtc::test {
namespace {

using namespace std::chrono_literals;

bool Closing(const QWidget& sheet) {
    return sheet.windowTitle().contains("Closing");
}

// Looks at the window system, as the download does between its blocks, until the close has
// come or the limit has passed: how soon a window manager's close arrives is its own affair,
// and the blocks must not run out meanwhile.
void AwaitAcknowledgement(QtPageWindow& window) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!Closing(*window.MainWindow()) && std::chrono::steady_clock::now() < end) {
        window.RepaintNow();
        std::this_thread::sleep_for(1ms);
    }
}

// The window manager's own commands, each ending in WM_DELETE_WINDOW to the sheet; what
// went wrong, or empty.
std::string CloseWithWindowManager(const char* how, QWidget& sheet) {
    const QString id = QString::number(sheet.winId());
    QProcess process;
    if (std::string_view(how) == "wmctrl -c") {
        process.start("wmctrl", {"-i", "-c", id});
    } else {
        process.start("xdotool", {"windowactivate", "--sync", id, "key", "alt+F4"});
    }
    if (!process.waitForFinished(20000))
        return "did not end: " + process.errorString().toStdString();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return "failed: " + process.readAllStandardError().toStdString();
    return {};
}

class QtWindowSystemCloseTest : public QtCloseTest {};

TEST_F(QtWindowSystemCloseTest, TheWindowManagersCloseIsSaidAtOnceAndEndsTheWindowAfterTheStep) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X server";
    for (const char* how : {"wmctrl -c", "alt+F4"}) {
        SCOPED_TRACE(how);
        hid_.Clear();
        auto& controller = hid_.Add(Scenario("mode=loader,newversion=1.300"));
        Seen seen;
        std::string closer = "not run";
        ClosingDesktop desktop(
            [](const app::CUpdatePage&, int bar, int position) {
                return bar == firmware::kDownloadBar && position == 100;
            },
            controller, seen,
            [&](QtPageWindow& window) {
                closer = CloseWithWindowManager(how, *window.MainWindow());
                if (closer.empty()) AwaitAcknowledgement(window);
            });
        ASSERT_TRUE(Run(desktop));
        ASSERT_TRUE(seen.asked);
        ASSERT_EQ(closer, "");
        EXPECT_EQ(seen.title_after.rfind("QTC3300 FWUpdate v1.0.3.1 for Kestrin - Closing when "
                                         "the current step ends (the download, about ",
                                         0),
                  0u)
            << seen.title_after;
        // Said while the blocks still went out; the download ran to its end, then nothing
        // more: no reset step.
        EXPECT_GT(seen.acknowledged_at, 100);
        EXPECT_LT(seen.acknowledged_at, 1500);
        EXPECT_EQ(controller.State().restarts, 1u);
        EXPECT_EQ(std::find(seen.statuses.begin(), seen.statuses.end(), "Reset Controller Done!"),
                  seen.statuses.end());
        EXPECT_EQ(transport::Registry().Size(), 0u);
    }
}

}  // namespace
}  // namespace qtc::test
