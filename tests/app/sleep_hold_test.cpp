// The hold on sleep and shutdown around an update: every command of the update runs under
// it, and it ends with the update however the update ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/history.h"
#include "app/page_fixture.h"

namespace qtc::test {
namespace {

// How a case's update comes to its end, which decides what the test waits for: a message box, the
// loop quitting, the final failure text in the status line, or the page being destroyed partway
// through the download.
enum class End { kFinishBox, kTargetVersion, kFinalFailure, kClosed };
struct Case {
    const char* name;
    const char* scenario;
    End end;
};

class SleepHoldTest : public PageTest, public ::testing::WithParamInterface<Case> {
  protected:
    // The controller's command count at each hold and release; kept by the fixture, since
    // a page that outlives a failed check releases its hold as the fixture ends.
    std::vector<std::uint64_t> at_hold;
    std::vector<std::uint64_t> at_release;
};

TEST_P(SleepHoldTest, EveryCommandOfTheUpdateRunsUnderOneHoldThatEndsWithIt) {
    const Case& c = GetParam();
    auto& controller = AddController(c.scenario);
    // Each change of the hold notes how many commands the controller had received by then, which
    // places the hold and the release within the stream of commands.
    services_.sleep.on_change = [this, &controller](bool held) {
        (held ? at_hold : at_release).push_back(controller.State().commands);
    };
    StartPage();
    // The attach only identifies the controller; the update starts with the first step.
    const auto after_attach = controller.State().commands;
    EXPECT_FALSE(services_.sleep.Held());

    switch (c.end) {
        case End::kFinishBox:
            ASSERT_TRUE(RunUntil([&] { return !window().boxes.empty(); }));
            break;
        case End::kTargetVersion:
            ASSERT_TRUE(RunToQuit());
            break;
        case End::kFinalFailure:
            ASSERT_TRUE(RunUntil(
                [&] { return page().StatusLine == "Firmware update FAIL! Please try again!"; }));
            break;
        case End::kClosed:
            // The percentage leaving " 0 %" shows that the download has begun, and the slowed
            // replies keep it from being over too soon. The loop is not run again after the reset,
            // so the release has to come from the page's own destruction.
            ASSERT_TRUE(RunUntil([&] { return page().DownloadPercent != " 0 %"; }));
            EXPECT_TRUE(services_.sleep.Held());
            page_.reset();
            break;
    }
    EXPECT_FALSE(services_.sleep.Held());
    EXPECT_EQ(services_.sleep.Holds(), 1);
    ASSERT_EQ(at_hold.size(), 1u);
    ASSERT_EQ(at_release.size(), 1u);
    // A count unchanged since the attach means that no command of the update went out before the
    // hold. The next check does the same for the other end, since a command sent after the release
    // would make the final count larger. The third rules out an update that sent nothing, for
    // which both equalities would also hold.
    EXPECT_EQ(at_hold[0], after_attach);
    EXPECT_EQ(at_release[0], controller.State().commands);
    EXPECT_GT(at_release[0], at_hold[0]);
    EXPECT_EQ(services_.sleep.who, "QTC3300 FWUpdate");
    EXPECT_EQ(services_.sleep.why, "Updating the touch controller's firmware");
}

INSTANTIATE_TEST_SUITE_P(
    Ends, SleepHoldTest,
    ::testing::Values(
        Case{"FinishStep", "version=1.100,newversion=1.300", End::kFinishBox},
        Case{"TargetVersionBack", "version=1.100", End::kTargetVersion},
        Case{"FinalFailureAfterTheRetries", "mode=loader,badecho", End::kFinalFailure},
        Case{"ClosedDuringTheDownload", "mode=loader,slowreply=3A01,slowby=5ms", End::kClosed}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

class SleepReplugTest : public PageTest {};

TEST_F(SleepReplugTest, AnUpdateStartedAgainByAReplugAfterTheFinalFailureIsHeldAgain) {
    AddController("mode=loader,badecho");
    StartPage();
    ASSERT_TRUE(
        RunUntil([&] { return page().StatusLine == "Firmware update FAIL! Please try again!"; }));
    ASSERT_FALSE(services_.sleep.Held());
    // Taking the failed controller away and waiting for the handle to drop to 0 makes the next one
    // a fresh attach. The second controller answers properly, though slowly, so the hold can be
    // seen while its download is still running.
    hid_.Clear();
    ASSERT_TRUE(RunUntil([&] { return page().DeviceHandle == 0; }));
    AddController("mode=loader,slowreply=3A01,slowby=5ms");
    ASSERT_TRUE(RunUntil([&] { return page().DownloadPercent != " 0 %"; }));
    EXPECT_TRUE(services_.sleep.Held());
    EXPECT_EQ(services_.sleep.Holds(), 2);
}

class SleepRefusedTest : public PageTest {};

TEST_F(SleepRefusedTest, WithoutAHoldTheUpdateGoesOnAndSaysWhyOnce) {
    services_.sleep.refuse = "no system bus: No such file or directory";
    AddController("version=1.100,newversion=1.300");
    StartPage();
    ASSERT_TRUE(RunUntil([&] { return !window().boxes.empty(); }));
    EXPECT_EQ(window().boxes[0].text, "Firmware Update Finish!");
    int said = 0;
    // Counting exact matches, rather than looking for one, also catches a refusal that is traced
    // again at a later step. The finish box above shows that the refusal did not stop the update.
    for (const auto& line : services_.trace.Lines()) {
        said += line == "Sleep and shutdown not held off: no system bus: No such file or directory";
    }
    EXPECT_EQ(said, 1);
}

// A sleep that the hold could not stop (a closed lid) is kept in the update's entry and
// shown by the history.
TEST_F(SleepRefusedTest, ASleepDuringTheHoldIsKeptInTheHistory) {
    const auto folder =
        std::filesystem::temp_directory_path() / ("qtc-suspends-" + std::to_string(::getpid()));
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    services_.records.folder = folder.string();
    auto& controller = AddController("version=1.100,newversion=1.300");
    StartPage();
    ASSERT_TRUE(RunUntil([&] { return controller.State().blocks_written > 10; }));
    services_.sleep.suspends = 2;
    ASSERT_TRUE(RunUntil([&] { return !window().boxes.empty(); }));
    page_.reset();
    std::ifstream in(folder / "history.jsonl");
    std::string line, last;
    while (std::getline(in, line)) last = line;
    const auto entry = app::ParseHistoryLine(last);
    ASSERT_TRUE(entry) << last;
    EXPECT_EQ(entry->outcome, "finished");
    EXPECT_EQ(entry->suspends, 2u);
    EXPECT_NE(app::HistoryText(*entry).find("the machine went to sleep 2 times during the update"),
              std::string::npos);
    in.close();
    std::filesystem::remove_all(folder, ignored);  // Windows: the stop's file may be open still
}

}  // namespace
}  // namespace qtc::test
