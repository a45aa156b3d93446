// The Qt window closed while a handler runs: acknowledged in the title at once, ended
// when the handler returns, with nothing queued behind it handled.
#include "closing_window.h"

namespace qtc::test {
namespace {

using ui::QtPageWindow;

class QtCloseCases : public QtCloseTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(QtCloseCases, AClosedWindowSaysSoAndEndsAfterTheStepInCourse) {
    auto& controller = hid_.Add(Scenario(GetParam().scenario));
    Seen seen;
    ClosingDesktop desktop(GetParam().when, controller, seen);
    ASSERT_TRUE(Run(desktop));
    ExpectClosedAfterTheStep(GetParam(), controller, seen);
}

INSTANTIATE_TEST_SUITE_P(Cases, QtCloseCases, ::testing::ValuesIn(kCloseCases), CloseCaseName);

// The session's end, as the platform delivers it (the session manager's last word, the
// system's end of session): a quit event to the application, which closes its windows. It
// is refused while the download runs, said in the title, and ends the sheet after it.
TEST_F(QtCloseTest, TheSessionsEndDuringTheDownloadIsSaidAtOnceAndEndsTheWindowAfterIt) {
    const CloseCase& during = CloseDuringTheDownload();
    auto& controller = hid_.Add(Scenario(during.scenario));
    Seen seen;
    bool refused = false;
    ClosingDesktop desktop(during.when, controller, seen, [&](QtPageWindow&) {
        QEvent quit(QEvent::Quit);
        QCoreApplication::sendEvent(qApp, &quit);
        refused = !quit.isAccepted();
    });
    ASSERT_TRUE(Run(desktop));
    EXPECT_TRUE(refused);
    ExpectClosedAfterTheStep(during, controller, seen);
    EXPECT_EQ(seen.hidden_at, -1);
}

}  // namespace
}  // namespace qtc::test
