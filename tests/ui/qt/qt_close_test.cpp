// The Qt window closed while a handler runs: acknowledged in the title at once, ended
// when the handler returns, with nothing queued behind it handled.
#include "closing_window.h"

namespace qtc::test {
namespace {

using ui::QtPageWindow;

TEST_F(QtCloseTest, AClosedWindowEndsAfterTheAttachWithTheDownloadQueuedAndNoMoreCommands) {
    auto& controller = hid_.Add(Scenario("newversion=1.300,slowreply=44@3,slowby=2500ms"));
    Seen seen;
    ClosingDesktop desktop(
        [](const app::CUpdatePage& p, int bar, int) {
            return bar == kTitleCall && p.EraseDone && p.DeviceHandle != 0 &&
                   p.Watch().Current() == app::StepWatch::Step::kAttach;
        },
        controller, seen);
    ASSERT_TRUE(Run(desktop));
    ASSERT_TRUE(seen.asked);
    EXPECT_EQ(controller.State().commands, seen.commands);
    EXPECT_EQ(controller.State().restarts, 1u);
    EXPECT_EQ(transport::Registry().Size(), 0u);
}

TEST_F(QtCloseTest, AClosedWindowSaysSoInItsTitleWhileTheDownloadRunsThenEndsAfterIt) {
    auto& controller = hid_.Add(Scenario("mode=loader,newversion=1.300"));
    Seen seen;
    ClosingDesktop desktop(
        [](const app::CUpdatePage&, int bar, int position) {
            return bar == firmware::kDownloadBar && position == 100;
        },
        controller, seen);
    ASSERT_TRUE(Run(desktop));
    ASSERT_TRUE(seen.asked);
    EXPECT_EQ(seen.title_after.rfind("QTC3300 FWUpdate v1.0.3.1 for Kestrin - Closing when the "
                                     "current step ends (the download, about ",
                                     0),
              0u)
        << seen.title_after;
    // Said while the blocks still went out.
    EXPECT_GT(seen.acknowledged_at, 100) << ::testing::PrintToString(seen.statuses);
    EXPECT_LT(seen.acknowledged_at, 1500);
    // The download ran to its end, then nothing more: no reset step.
    EXPECT_EQ(controller.State().restarts, 1u);
    EXPECT_EQ(std::find(seen.statuses.begin(), seen.statuses.end(), "Reset Controller Done!"),
              seen.statuses.end());
    EXPECT_EQ(transport::Registry().Size(), 0u);
}

// The session's end, as the platform delivers it (the session manager's last word, the
// system's end of session): a quit event to the application, which closes its windows. It
// is refused while the download runs, said in the title, and ends the sheet after it.
TEST_F(QtCloseTest, TheSessionsEndDuringTheDownloadIsSaidAtOnceAndEndsTheWindowAfterIt) {
    auto& controller = hid_.Add(Scenario("mode=loader,newversion=1.300"));
    Seen seen;
    bool refused = false;
    ClosingDesktop desktop(
        [](const app::CUpdatePage&, int bar, int position) {
            return bar == firmware::kDownloadBar && position == 100;
        },
        controller, seen,
        [&](QtPageWindow&) {
            QEvent quit(QEvent::Quit);
            QCoreApplication::sendEvent(qApp, &quit);
            refused = !quit.isAccepted();
        });
    ASSERT_TRUE(Run(desktop));
    ASSERT_TRUE(seen.asked);
    EXPECT_TRUE(refused);
    EXPECT_EQ(seen.title_after.rfind("QTC3300 FWUpdate v1.0.3.1 for Kestrin - Closing when the "
                                     "current step ends (the download, about ",
                                     0),
              0u)
        << seen.title_after;
    EXPECT_GT(seen.acknowledged_at, 100);
    EXPECT_LT(seen.acknowledged_at, 1500);
    EXPECT_EQ(seen.hidden_at, -1);
    EXPECT_EQ(controller.State().restarts, 1u);
    EXPECT_EQ(std::find(seen.statuses.begin(), seen.statuses.end(), "Reset Controller Done!"),
              seen.statuses.end());
    EXPECT_EQ(transport::Registry().Size(), 0u);
}

}  // namespace
}  // namespace qtc::test
