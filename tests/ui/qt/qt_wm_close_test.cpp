// The Qt window closed by a real window system while the download runs: the window
// manager's WM_DELETE_WINDOW (its close command, Alt-F4) under X, the compositor's close
// under Wayland. Run by window_system.sh, which starts the server and sets the platform.
#include <gtest/gtest.h>

#include <QAbstractNativeEventFilter>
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
// come or `limit` has passed: how soon a window manager's close arrives is its own affair,
// and the blocks must not run out meanwhile.
bool AwaitAcknowledgement(QtPageWindow& window, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!Closing(*window.MainWindow()) && std::chrono::steady_clock::now() < end) {
        window.RepaintNow();
        std::this_thread::sleep_for(1ms);
    }
    return Closing(*window.MainWindow());
}

// The window system's own close of the sheet: the window manager's close command and its
// Alt-F4 binding, each ending in WM_DELETE_WINDOW to the sheet, or the compositor's close
// (xdg_toplevel.close) asked for over its control socket.
struct Closer {
    const char* platform;
    const char* name;
    QString program;
    QStringList arguments;  // "%1" stands for the sheet's X window id
};

std::vector<Closer> Closers() {
    const QString pid = QString::number(QCoreApplication::applicationPid());
    return {
        {"xcb", "wmctrl -c", "wmctrl", {"-i", "-c", "%1"}},
        {"xcb", "alt+F4", "xdotool", {"windowactivate", "--sync", "%1", "key", "alt+F4"}},
        {"wayland", "swaymsg kill", "swaymsg", {"[pid=" + pid + "] kill"}},
    };
}

// What went wrong running it, or empty.
std::string RunCloser(const Closer& closer, QWidget& sheet) {
    QStringList arguments = closer.arguments;
    if (QGuiApplication::platformName() == "xcb")
        arguments.replaceInStrings("%1", QString::number(sheet.winId()));
    QProcess process;
    process.start(closer.program, arguments);
    if (!process.waitForFinished(20000))
        return "did not end: " + process.errorString().toStdString();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return "failed: " + process.readAllStandardError().toStdString() +
               process.readAllStandardOutput().toStdString();
    }
    return {};
}

// Closes the sheet and waits for the title to say so. On a loaded machine Alt-F4 through the
// window manager is now and then lost, and the compositor may not know the window yet: the
// close is sent again, a few times, which a window that holds back the close does not pass
// either.
std::string CloseWith(const Closer& closer, QtPageWindow& window) {
    std::string why;
    for (int attempt = 0; attempt < 5; ++attempt) {
        why = RunCloser(closer, *window.MainWindow());
        if (AwaitAcknowledgement(window, why.empty() ? 4s : 1s)) return {};
    }
    return why.empty() ? "the title never said the window closes" : why;
}

class QtWindowSystemCloseTest : public QtCloseTest {};

TEST_F(QtWindowSystemCloseTest, TheWindowSystemsCloseIsSaidAtOnceAndEndsTheWindowAfterTheStep) {
    int run = 0;
    for (const Closer& how : Closers()) {
        if (QGuiApplication::platformName() != how.platform) continue;
        SCOPED_TRACE(how.name);
        ++run;
        hid_.Clear();
        auto& controller = hid_.Add(Scenario("mode=loader,newversion=1.300"));
        Seen seen;
        std::string closed = "not run";
        ClosingDesktop desktop(
            [](const app::CUpdatePage&, int bar, int position) {
                return bar == firmware::kDownloadBar && position == 100;
            },
            controller, seen, [&](QtPageWindow& window) { closed = CloseWith(how, window); });
        const bool ended = Run(desktop);
        ASSERT_TRUE(seen.asked);
        ASSERT_EQ(closed, "");
        ASSERT_TRUE(ended);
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
    if (run == 0)
        GTEST_SKIP() << "no close to send on " << QGuiApplication::platformName().toStdString();
}

// Notes a key press as it comes from the X server, before the toolkit turns it into its
// own event.
class KeyPressSeen : public QAbstractNativeEventFilter {
  public:
    KeyPressSeen() { qApp->installNativeEventFilter(this); }
    ~KeyPressSeen() override { qApp->removeNativeEventFilter(this); }
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        constexpr std::uint8_t kKeyPress = 2;
        if (type == "xcb_generic_event_t" &&
            (*static_cast<const std::uint8_t*>(message) & 0x7F) == kKeyPress)
            seen = true;
        return false;
    }
    bool seen = false;
};

// Input is held back while a step runs, and not lost: Escape pressed during the download
// ends the sheet once the download is over, and not before.
TEST_F(QtWindowSystemCloseTest, AKeyPressedDuringTheDownloadIsHandledAfterIt) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X server";
    auto& controller = hid_.Add(Scenario("mode=loader,newversion=1.300"));
    Seen seen;
    KeyPressSeen keys;
    std::string pressed = "not run";
    const Closer escape{
        "xcb", "Escape", "xdotool", {"windowactivate", "--sync", "%1", "key", "Escape"}};
    ClosingDesktop desktop(
        [](const app::CUpdatePage&, int bar, int position) {
            return bar == firmware::kDownloadBar && position == 100;
        },
        controller, seen,
        [&](QtPageWindow& window) {
            for (int attempt = 0; attempt < 5 && !keys.seen; ++attempt) {
                pressed = RunCloser(escape, *window.MainWindow());
                if (!pressed.empty()) return;
                const auto end = std::chrono::steady_clock::now() + 4s;
                while (!keys.seen && std::chrono::steady_clock::now() < end) {
                    window.RepaintNow();
                    std::this_thread::sleep_for(1ms);
                }
            }
            if (!keys.seen) pressed = "the key never came";
        });
    ASSERT_TRUE(Run(desktop));
    ASSERT_TRUE(seen.asked);
    ASSERT_EQ(pressed, "");
    // Nothing of it during the download: not taken as a close, the sheet still shown.
    EXPECT_EQ(seen.acknowledged_at, -1) << seen.title_after;
    EXPECT_EQ(seen.hidden_at, -1);
    EXPECT_EQ(controller.State().restarts, 1u);
    EXPECT_EQ(std::find(seen.statuses.begin(), seen.statuses.end(), "Reset Controller Done!"),
              seen.statuses.end());
    EXPECT_EQ(transport::Registry().Size(), 0u);
}

}  // namespace
}  // namespace qtc::test
