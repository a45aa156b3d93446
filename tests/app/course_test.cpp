// The course of an update as the window shows it: the timers after each step, the title
// while the controller is away, what the load step resets before a retry, and how long
// each wait counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/page_fixture.h"
#if !defined(_WIN32)
#include "platform/linux/system_linux.h"
#endif

namespace qtc::test {
namespace {

namespace fs = std::filesystem;
using app::kDownloadWaitTimer;
using app::kEraseWaitTimer;
using app::kPresenceTimer;
using Strings = std::vector<std::string>;

const std::string kTitleText(app::kTitle);
const std::string kNoLink = kTitleText + std::string(app::kNoLinkSuffix);

// Hands everything on to the course recorder and notes, after each step, failure and
// attach of the presence poll, which timers run.
class TimerWatch : public app::PageHandlers {
  public:
    TimerWatch(app::CUpdatePage& page, app::MessageLoop& loop, app::PageHandlers& inner)
        : page_(page), loop_(loop), inner_(inner) {}
    struct Entry {
        std::string what;
        bool erase_wait;
        bool download_wait;
        bool operator==(const Entry&) const = default;
    };
    std::intptr_t OnPageMessage(std::uint32_t message) override {
        const std::string what = Name(message);
        const auto result = inner_.OnPageMessage(message);
        // A removal's place among the rest depends on when its notice came.
        if (message != app::UM_DEVICE_REMOVED) Note(what);
        return result;
    }
    void OnTimer(unsigned timer) override {
        const bool held = page_.DeviceHandle != 0;
        inner_.OnTimer(timer);
        if (timer == kPresenceTimer && !held && page_.DeviceHandle != 0) Note("attach");
    }
    bool OnDeviceChange(std::uint32_t event, const platform::DeviceNotice* data) override {
        return inner_.OnDeviceChange(event, data);
    }
    std::vector<Entry> entries;
    bool presence_always_ran = true;

  private:
    std::string Name(std::uint32_t message) const {
        if (message == app::UM_UPDATE_FAILED) return "failed";
        if (message != app::UM_UPDATE_STEP) return "other";
        if (page_.DeviceHandle == 0) return "no controller";
        if (!page_.ImageLoaded) return "load";
        if (!page_.EraseDone) return "erase";
        if (!page_.DownloadDone) return "download";
        if (!page_.ResetDone) return "reset";
        return "finish";
    }
    void Note(const std::string& what) {
        presence_always_ran = presence_always_ran && loop_.TimerRunning(kPresenceTimer);
        entries.push_back(
            {what, loop_.TimerRunning(kEraseWaitTimer), loop_.TimerRunning(kDownloadWaitTimer)});
    }
    app::CUpdatePage& page_;
    app::MessageLoop& loop_;
    app::PageHandlers& inner_;
};

class CourseTest : public PageTest {
  protected:
    CourseTest() : watch_(*page_, loop_, *course_) { loop_.SetHandlers(&watch_); }
    ~CourseTest() override { loop_.SetHandlers(course_.get()); }
    bool RunToFinishBox() {
        return RunUntil([&] { return !window().boxes.empty(); });
    }
    TimerWatch watch_;
};

struct TimerCase {
    const char* name;
    const char* scenario;
    std::vector<TimerWatch::Entry> course;  // (what, erase wait runs, download wait runs)
};

void PrintTo(const TimerCase& c, std::ostream* os) {
    *os << c.name;
}

class TimerCourseTest : public CourseTest, public ::testing::WithParamInterface<TimerCase> {};

// A wait timer left running after its wait has ended would time out later and start a
// spurious retry; one not started would leave a controller that never comes back waited
// for without end.
TEST_P(TimerCourseTest, EachStepLeavesTheWaitTimersAsItsWaitNeeds) {
    AddController(GetParam().scenario);
    StartPage();
    ASSERT_TRUE(RunToFinishBox());
    EXPECT_EQ(watch_.entries, GetParam().course);
    EXPECT_TRUE(watch_.presence_always_ran);
    EXPECT_FALSE(loop_.TimerRunning(kEraseWaitTimer));
    EXPECT_FALSE(loop_.TimerRunning(kDownloadWaitTimer));
}

INSTANTIATE_TEST_SUITE_P(
    Courses, TimerCourseTest,
    ::testing::Values(TimerCase{"Application",
                                "newversion=1.300",
                                {{"load", false, false},
                                 {"erase", true, false},
                                 {"attach", true, false},
                                 {"download", false, true},
                                 {"attach", false, false},
                                 {"reset", false, false},
                                 {"finish", false, false}}},
                      // Gone at block 300, back in its boot loader.
                      TimerCase{"RetryAfterADownloadFailure",
                                "mode=loader,newversion=1.300,leave=3A01@300",
                                {{"load", false, false},
                                 {"erase", false, false},
                                 {"download", false, false},
                                 {"failed", false, true},
                                 {"attach", false, false},
                                 {"load", false, false},
                                 {"erase", false, false},
                                 {"download", false, true},
                                 {"attach", false, false},
                                 {"reset", false, false},
                                 {"finish", false, false}}},
                      // Back only after the erase wait has run out: the retry waits on.
                      TimerCase{"RetryAfterTheEraseWait",
                                "newversion=1.300,slow=70s@1",
                                {{"load", false, false},
                                 {"erase", true, false},
                                 {"failed", false, true},
                                 {"attach", false, false},
                                 {"load", false, false},
                                 {"erase", false, false},
                                 {"download", false, true},
                                 {"attach", false, false},
                                 {"reset", false, false},
                                 {"finish", false, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CourseTest, TheTitleSaysNoLinkWhileTheControllerIsAwayAfterEachRestart) {
    // Away for three presence polls after each restart.
    AddController("restart=3s,newversion=1.300");
    StartPage();
    Strings titles;
    ASSERT_TRUE(RunUntil([&] {
        if (titles.empty() || titles.back() != window().Title()) titles.push_back(window().Title());
        return !window().boxes.empty();
    }));
    EXPECT_EQ(titles, (Strings{kTitleText, kNoLink, kTitleText, kNoLink, kTitleText}));
}

TEST_F(CourseTest, TheLoadStepOfARetryStartsTheBarsAndPercentagesAgain) {
    // Back in its boot loader after leaving at block 300: the retry skips the erase.
    AddController("newversion=1.300,leave=3A01@300");
    StartPage();
    ASSERT_TRUE(RunUntil([&] { return course_->Count("failed") == 1; }));
    EXPECT_EQ(page().DownloadPercent, " 19 %");  // what the failed attempt left
    ASSERT_TRUE(RunUntil([&] { return page().ImageLoaded && page().RetryCnt == 2; }));
    // Right after the load step, before anything else has run.
    EXPECT_EQ(page().ErasePercent, " 0 %");
    EXPECT_EQ(page().DownloadPercent, " 0 %");
    EXPECT_EQ(window().BarOf(firmware::kEraseBar).position, 0);
    EXPECT_EQ(window().BarOf(firmware::kDownloadBar), (RecordingWindow::Bar{0, 1560, 0, 1}));
    // The first refresh of the retry's download shows no stale percentage.
    const std::size_t seen = window().snapshots.size();
    ASSERT_TRUE(RunUntil([&] { return window().snapshots.size() > seen; }));
    const auto& shot = window().snapshots[seen];
    EXPECT_EQ(shot.bars.at(firmware::kEraseBar).position, 4);
    EXPECT_EQ(shot.Text(app::kDownloadPercentLabel), " 0 %");
    EXPECT_EQ(shot.bars.at(firmware::kDownloadBar).position, 0);
    ASSERT_TRUE(RunToFinishBox());
}

TEST_F(CourseTest, AnImageThatDoesNotLoadFailsEachAttemptBeforeTheController) {
    const fs::path folder =
        fs::temp_directory_path() / ("qtc-course-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    services_.records.folder = folder.string();
    auto installed = platform::Current();
    installed.resources = nullptr;  // no built-in image to be found
    platform::ScopedServices no_image(installed);
    auto& controller = AddController();
    StartPage();
    ASSERT_TRUE(
        RunUntil([&] { return page().StatusLine == "Firmware update FAIL! Please try again!"; }));
    std::string log;
    for (int i = 0; i < 4; ++i) log += "Load frimware file error!\r\n";
    EXPECT_EQ(page().ErrorLog, log);
    const auto course = StatusCourse();
    EXPECT_NE(std::find(course.begin(), course.end(), "Load frimware file error!\r\n"),
              course.end());
    std::ifstream in(folder / "FW_UpdateResult.txt", std::ios::binary);
    std::stringstream file;
    file << in.rdbuf();
    EXPECT_EQ(file.str(), "FAIL\r\n" + log);
    // The controller was only identified: never erased, never restarted.
    EXPECT_EQ(controller.State().restarts, 0u);
    EXPECT_EQ(controller.State().mode, sim::Mode::kApplication);
    EXPECT_EQ(window().LabelOf(app::kErasePercentLabel).text, " 0 %");
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

struct WaitCase {
    const char* name;
    const char* scenario;
    std::size_t failure;  // the failure that ends the wait
    const char* log;      // its line
};

void PrintTo(const WaitCase& c, std::ostream* os) {
    *os << c.name;
}

class WaitTicksTest : public CourseTest, public ::testing::WithParamInterface<WaitCase> {};

// Sixty ticks count the seconds, the sixty-first ends the wait: not one early, not one late.
TEST_P(WaitTicksTest, TheDownloadTimerCountsSixtySecondsAndTimesOutOnTheNextTick) {
    const auto& c = GetParam();
    AddController(c.scenario);
    StartPage();
    std::vector<int> shown;
    ASSERT_TRUE(RunUntil([&] {
        int n = 0;
        if (course_->Count("failed") == c.failure - 1 &&
            std::sscanf(page().StatusLine.c_str(), "Wait device response: %d secs", &n) == 1 &&
            (shown.empty() || shown.back() != n)) {
            shown.push_back(n);
        }
        return course_->Count("failed") == c.failure;
    }));
    const auto& events = course_->events;
    std::size_t from = 0;
    for (std::size_t i = 0, failed = 0; i < events.size(); ++i) {
        if (events[i] == "failed" && ++failed == c.failure - 1) from = i + 1;
    }
    std::size_t ticks = 0;
    for (std::size_t i = from; i < events.size(); ++i) ticks += events[i] == "tick 2";
    EXPECT_EQ(ticks, 61u);
    std::vector<int> seconds(60);
    for (int i = 0; i < 60; ++i) seconds[i] = i + 1;
    EXPECT_EQ(shown, seconds);
    EXPECT_EQ(window().BarOf(firmware::kWaitBar).position, 60);
    EXPECT_TRUE(page().ErrorLog.ends_with(c.log)) << page().ErrorLog;
    EXPECT_EQ(course_->Count("tick 1"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, WaitTicksTest,
    ::testing::Values(WaitCase{"AfterTheDownload", "mode=loader,noreturn=@1", 1,
                               "Wait Download PnP timeout!\r\nPlease try again.\r\n"},
                      // Gone mid-download and never back: the retry's wait runs out.
                      WaitCase{"AfterARetry", "mode=loader,leave=3A01@300,noreturn=@1", 2,
                               "Wait Download PnP timeout!\r\nPlease try again.\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Still on the bus after the download's restart command, answering: each presence poll
// finds it, identifies it and lets it go, and asks it nothing else.
TEST_F(CourseTest, ABootLoaderLingeringAfterTheDownloadIsOnlyIdentified) {
    // Ten seconds, so that several polls find it however loaded the machine is.
    auto& controller = AddController("mode=loader,newversion=1.300,linger=10s");
    StartPage();
    ASSERT_TRUE(RunToFinishBox());
    // Only the identification queries: 'E', 'F' and the version, each attach in that order
    // (a slow machine may see a query sent again, or the last attach cut short).
    const auto lingering = controller.State().lingering_commands;
    ASSERT_FALSE(lingering.empty());
    EXPECT_EQ(lingering.front(), 0x45);
    for (const std::uint8_t command : lingering) {
        EXPECT_TRUE(command == 0x45 || command == 0x46 || command == 0x44)
            << "command " << static_cast<int>(command);
    }
    EXPECT_EQ(controller.State().restarts, 1u);
    EXPECT_EQ(page().ErrorLog, "");
    EXPECT_EQ(course_->Count("failed"), 0u);
}

#if !defined(_WIN32)
// Equal to the built-in version in value but not in text: the update is not over until
// the finish step, which on Linux (no Windows version) selects report mode 1.
TEST_F(CourseTest, AControllerBackReporting12130IsFinishedInReportModeOne) {
    platform::LinuxSystemInfo linux_system;
    auto installed = platform::Current();
    installed.system = &linux_system;
    platform::ScopedServices on_linux(installed);
    auto& controller = AddController("mode=loader,newversion=1.2130,setting=84:02");
    StartPage();
    ASSERT_TRUE(RunUntil([&] { return !window().boxes.empty() || loop_.QuitPending(); }));
    EXPECT_FALSE(loop_.QuitPending());
    ASSERT_FALSE(window().boxes.empty());
    EXPECT_EQ(window().boxes[0].text, "Firmware Update Finish!");
    EXPECT_EQ(page().FirmwareVersion, "1.2130");
    EXPECT_EQ(controller.State().setting, (std::array<std::uint8_t, 2>{0x81, 0x02}));
}
#endif

TEST_F(PageTest, AttachFillsEachIdentificationFieldFromItsOwnQuery) {
    AddController("e=TEXT-OF-E,f=TEXT-OF-F,version=1.150,loaderversion=2.9");
    ASSERT_EQ(page().AttachController(), 1);
    const auto& shot = window().snapshots.back();
    EXPECT_EQ(shot.Text(app::kFieldStringF), "TEXT-OF-F");
    EXPECT_EQ(shot.Text(app::kFieldStringE), "TEXT-OF-E");
    EXPECT_EQ(shot.Text(app::kFieldFirmwareVersion), "1.150");
    EXPECT_EQ(shot.Text(app::kFieldLoaderStatus), " Enable ");
    EXPECT_EQ(shot.Text(app::kFieldLoaderMajor), " 2 ");
    EXPECT_EQ(shot.Text(app::kFieldLoaderMinor), " 9 ");
}

}  // namespace
}  // namespace qtc::test
