/*
 * Drives the update page through whole firmware updates against an emulated controller, and checks
 * what it shows, logs, writes to disk and tells the journal. A page test adds a controller from a
 * scenario string, starts the page and runs the loop until a condition holds, then reads the
 * page's fields, the recorded course of events and the controller's state. Faults are planted
 * through the scenario, and tables of them cover failed attempts, retries and recoveries. The
 * result file and the history share one folder per test, so the page has to be closed before that
 * folder is removed. A few tests of history lines and of the Linux system information need no
 * page.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/page_fixture.h"
#include "protocol/commands.h"
#if !defined(_WIN32)
#include "platform/linux/system_linux.h"
#endif

namespace qtc::test {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// A file that is missing or cannot be opened reads as an empty string, not as an error. Binary
// mode keeps each "\r\n" as it is on disk, which the comparisons with the log rely on.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A program folder of its own for each test, for the result file.
class SequenceTest : public PageTest {
  protected:
    SequenceTest() {
        // The process id keeps parallel runs apart and the test's name keeps tests apart. The name
        // of a parameterized test holds a slash, so its folder lies one level deeper and needs
        // create_directories, not create_directory.
        folder_ = fs::temp_directory_path() /
                  ("qtc-seq-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
        fs::create_directories(folder_);
        system_.program_path = (folder_ / "qtc3300-fwupdate").string();
        services_.records.folder = folder_.string();
    }
    // Windows' plain paths cannot reach the deepest folders of one test: no throw for them.
    ~SequenceTest() override {
        page_.reset();  // a close writes its history entry
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    // Holds only while the record folder is folder_. A test that points services_.records.folder
    // elsewhere has to build the path itself.
    fs::path ResultFile() const { return folder_ / "FW_UpdateResult.txt"; }

    // Runs until the final failure has been shown.
    bool RunToFinalFailure() {
        // Matches the whole text, so the "Wait Retry" lines of earlier failures do not end the
        // run. The text stays after a final failure, so a test that expects a second one must
        // first wait for something else that is new.
        return RunUntil(
            [&] { return page().StatusLine == "Firmware update FAIL! Please try again!"; });
    }
    // Any box ends the run, whatever it says; a test that depends on which box it is checks
    // boxes[0] afterwards.
    bool RunToFinishBox() {
        return RunUntil([&] { return !window().boxes.empty(); });
    }

    fs::path folder_;
};

// The controller comes back as 1.300 and not as the built-in 1.213, so the sequence goes on
// through the reset step to the finish box. With 1.213 it would quit the program before that step.
TEST_F(SequenceTest, AControllerInItsApplicationIsUpdatedToTheEnd) {
    auto& controller = AddController("version=1.100,newversion=1.300");
    StartPage();
    ASSERT_TRUE(RunToFinishBox());

    EXPECT_EQ(window().boxes[0].text, "Firmware Update Finish!");
    EXPECT_EQ(window().boxes[0].caption, "QERI Firmware Update Tool");
    EXPECT_TRUE(window().boxes[0].owned);
    EXPECT_EQ(StatusCourse(),
              (Strings{"", "Erasing...", "Eras Finish, Wait for controller reset!", "Erase Finish!",
                       "Download Done!", "Firmware Update Success!"}));
    // The erase restart came as a removal notice; after the download the page has let the
    // controller go already, so its notice changes nothing.
    EXPECT_GE(course_->Count("notice"), 1u);
    EXPECT_EQ(course_->Count("removed"), 1u);
    EXPECT_EQ(course_->Count("failed"), 0u);
    EXPECT_EQ(page().ErrorLog, "");
    // The step flags are 0 or 1, so a sum of 0 shows that all four were cleared at the end.
    EXPECT_EQ(page().ImageLoaded + page().EraseDone + page().DownloadDone + page().ResetDone, 0);
    EXPECT_EQ(page().RetryPending, 0);
    EXPECT_EQ(page().FirmwareVersion, "1.300");
    EXPECT_NE(page().DeviceHandle, 0);
    const auto state = controller.State();
    EXPECT_EQ(state.mode, sim::Mode::kApplication);
    EXPECT_EQ(state.version, "1.300");
    // One restart follows the erase and one the download. A controller that starts in its boot
    // loader makes only the second.
    EXPECT_EQ(state.restarts, 2u);
    EXPECT_EQ(window().LabelOf(app::kDownloadPercentLabel).text, " 100 %");
    EXPECT_EQ(window().LabelOf(app::kErasePercentLabel).text, " 100 %");
    EXPECT_FALSE(fs::exists(ResultFile()));
    EXPECT_FALSE(loop_.QuitPending());
}

TEST_F(SequenceTest, AControllerInItsBootLoaderSkipsTheEraseAndItsWait) {
    auto& controller = AddController("mode=loader,newversion=1.300");
    StartPage();
    ASSERT_TRUE(RunToFinishBox());
    EXPECT_EQ(StatusCourse(),
              (Strings{"", "Loader Ready!", "Download Done!", "Firmware Update Success!"}));
    // "tick 1" is the recorder's name for a second of the wait after the erase; a wait that times
    // out leaves 61 of them.
    EXPECT_EQ(course_->Count("tick 1"), 0u);
    EXPECT_EQ(controller.State().restarts, 1u);
    EXPECT_EQ(page().ErrorLog, "");
}

// The version is compared once the controller is back from the download, so DownloadDone is set
// while ResetDone is still 0, and the program quits with code 0 without showing a box.
TEST_F(SequenceTest, TheBuiltInVersionComingBackEndsTheProgramBeforeTheReset) {
    auto& controller = AddController("version=1.100");  // comes back as 1.213
    StartPage();
    ASSERT_TRUE(RunToQuit());
    EXPECT_EQ(loop_.ExitCode(), 0);
    EXPECT_EQ(page().FirmwareVersion, "1.213");
    EXPECT_EQ(page().DownloadDone, 1);
    EXPECT_EQ(page().ResetDone, 0);
    EXPECT_TRUE(window().boxes.empty());
    EXPECT_EQ(controller.State().restarts, 2u);
}

// The comparison takes the version string as it is: "1.213 " with its trailing space is not
// "1.213", so the update runs on to the finish box instead of quitting.
TEST_F(SequenceTest, AVersionThatIsNotExactlyTheTargetDoesNotEndIt) {
    auto scenario = Scenario("version=1.100");
    scenario.new_version = "1.213 ";  // the text form trims spaces
    hid_.Add(scenario);
    StartPage();
    ASSERT_TRUE(RunToFinishBox());
    EXPECT_FALSE(loop_.QuitPending());
    EXPECT_EQ(page().FirmwareVersion, "1.213 ");
}

// The page never attached, so its handle is 0. ImageLoaded is set beforehand to show that such a
// step neither clears a flag nor advances to the next, and the empty queue shows that it posts no
// follow-up.
TEST_F(SequenceTest, AStepWithNoControllerHeldChangesNothing) {
    page().ImageLoaded = 1;
    EXPECT_EQ(page().OnUpdateStep(), 0);
    EXPECT_EQ(page().ImageLoaded, 1);
    EXPECT_EQ(page().EraseDone, 0);
    EXPECT_EQ(loop_.Queued(), 0u);
}

TEST_F(SequenceTest, AControllerAttachedLaterIsOnlyIdentified) {
    StartPage();
    EXPECT_EQ(window().Title(), "QTC3300 FWUpdate v1.0.3.1 for Kestrin - No Link");
    // The step posted at the start runs without a controller. Waiting for it here means that the
    // count of 1 further down proves the later arrival posted no second one.
    ASSERT_TRUE(RunUntil([&] { return course_->Count("step") == 1; }));
    AddController();
    ASSERT_TRUE(RunUntil([&] { return page().DeviceHandle != 0; }));
    RunUntil([] { return false; }, std::chrono::milliseconds(100));  // ten polls
    EXPECT_EQ(course_->Count("step"), 1u);
    EXPECT_EQ(page().ImageLoaded, 0);
    EXPECT_EQ(page().FirmwareVersion, "1.100");
    EXPECT_EQ(window().Title(), "QTC3300 FWUpdate v1.0.3.1 for Kestrin");
    EXPECT_EQ(page().ErrorLog, "");
}

TEST_F(SequenceTest, NoticesAboutAnythingButTheHeldHandleUnderItsRegistrationAreIgnored) {
    AddController();
    ASSERT_EQ(page().AttachController(), 1);
    const auto handle = page().DeviceHandle;
    const auto registration = page().HandleNotice;
    using platform::DeviceNotice;
    // Each notice differs from the real removal in a single field: the handle, the registration,
    // the type, then the event. A check dropped from OnDeviceChange would let one of them through.
    const DeviceNotice ignored[] = {
        {platform::kDeviceRemoveComplete, platform::kDeviceTypeHandle, handle + 1, registration},
        {platform::kDeviceRemoveComplete, platform::kDeviceTypeHandle, handle, registration + 1},
        {platform::kDeviceRemoveComplete, platform::kDeviceTypeInterface, handle, registration},
        {platform::kDeviceArrival, platform::kDeviceTypeHandle, handle, registration},
    };
    for (const auto& notice : ignored) {
        EXPECT_TRUE(page().OnDeviceChange(notice.event, &notice));
        EXPECT_TRUE(page().OnDeviceChange(notice.event, nullptr));
    }
    EXPECT_EQ(loop_.Queued(), 0u);
    EXPECT_EQ(page().HandleNotice, registration);
    // The notice for the held handle under its registration ends it and posts the removal.
    const DeviceNotice removal{platform::kDeviceRemoveComplete, platform::kDeviceTypeHandle, handle,
                               registration};
    page().OnDeviceChange(removal.event, &removal);
    EXPECT_EQ(page().HandleNotice, 0u);
    EXPECT_EQ(loop_.Queued(), 1u);
    // A second one, after the registration ended, changes nothing.
    page().OnDeviceChange(removal.event, &removal);
    EXPECT_EQ(loop_.Queued(), 1u);
    ASSERT_TRUE(RunUntil([&] { return page().DeviceHandle == 0; }));
}

// One fault and what its first attempt leaves. The log is compared whole; a log with a % in it is
// a format, filled in with a checksum that depends on the page's image and so cannot be written
// out here.
struct FailureCase {
    const char* name;
    const char* scenario;
    const char* status;  // shown when the failure is posted
    const char* log;     // the first attempt's lines
};

class FailureRowTest : public SequenceTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureRowTest, FailsWithItsStatusAndLogThenRetries) {
    const auto& c = GetParam();
    AddController(c.scenario);
    StartPage();
    std::string status_at_failure;
    // The failure's handling replaces the status line with the retry text. The condition therefore
    // samples the line on each call until "failed" is recorded, and keeps the last text seen
    // before it.
    ASSERT_TRUE(RunUntil([&] {
        if (course_->Count("failed") == 0) {
            status_at_failure = page().StatusLine;
            return false;
        }
        return page().StatusLine.rfind("Firmware Update Error, Wait Retry (2)!", 0) == 0;
    }));
    EXPECT_EQ(status_at_failure, c.status);
    std::string log = c.log;
    if (log.find('%') != std::string::npos) {
        // The wrong echo hits the 17th block: page 21, block 0.
        char text[128];
        // The scenario's @17 counts blocks from 1 and main_blocks from 0, so the 17th block is
        // index 16.
        std::snprintf(text, sizeof text, c.log, page().Image().main_blocks[16].ComputedSum());
        log = text;
    }
    EXPECT_EQ(page().ErrorLog, log);
    EXPECT_EQ(page().RetryCnt, 2);
    EXPECT_EQ(page().RetryPending, 1);
    // A failure with retries left lets the controller go, so the next attempt has to attach again.
    // After the final failure the handle is kept instead.
    EXPECT_EQ(page().DeviceHandle, 0);
}

// GoogleTest finds this by argument-dependent lookup and prints a row by its name in place of its
// raw bytes, so it must stay in the namespace of FailureCase.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

// With mode=loader the erase stage is skipped, so the same fault meets a later stage: noreturn=@1
// hits the wait after the erase in EraseWait and the wait after the download in DownloadWait.
// ResetStep needs newversion=1.300, as the built-in version would end the program before the
// reset. The names become parts of test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, FailureRowTest,
    ::testing::Values(
        FailureCase{"EraseStage", "drop=3AFE", "Erase Fail!", "DevIAPInvalidAppInfo Fail!\r\n"},
        FailureCase{"EraseWait", "noreturn=@1", "Wait device response: 60 secs",
                    "Wait Erase PnP timeout!\r\nPlease try again.\r\n"},
        FailureCase{"ResetIgnored", "drop=3AFF", "Wait device response: 60 secs",
                    "Wait Erase PnP timeout!\r\nPlease try again.\r\n"},
        FailureCase{"DownloadStage", "mode=loader,erasefail", "Downloading Fail!",
                    "Erase Firmware Fail!\r\n"},
        FailureCase{"WrongEcho", "mode=loader,badecho=@17*4", "Downloading Fail!",
                    "Downalod Fail: Page: 21, Block: 0, CRC: %02X\r\n"},
        FailureCase{"ImageCheck", "mode=loader,checkfail", "Downloading Fail!", "Erase Fail!\r\n"},
        FailureCase{"DownloadWait", "mode=loader,noreturn=@1", "Wait device response: 60 secs",
                    "Wait Download PnP timeout!\r\nPlease try again.\r\n"},
        FailureCase{"ResetStep", "mode=loader,newversion=1.300,drop=67", "Firmware Update Error!",
                    "Reset parameters Fail!\r\nFirmware Update Error!\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SequenceTest, AWaitCountsSixtySecondsAndTimesOutOnTheNextTick) {
    AddController("noreturn=@1");
    StartPage();
    ASSERT_TRUE(RunUntil([&] { return course_->Count("failed") == 1; }));
    std::vector<int> expected(60);
    for (int i = 0; i < 60; ++i) expected[i] = i + 1;
    EXPECT_EQ(WaitCounts(), expected);
    // Ticks 1 to 60 each show their count, and the 61st finds the limit reached and fails the
    // attempt without showing a 61. The bar therefore stays at its upper end of 60.
    EXPECT_EQ(course_->Count("tick 1"), 61u);
    EXPECT_EQ(window().BarOf(firmware::kWaitBar).position, 60);
    EXPECT_EQ(window().BarOf(firmware::kWaitBar).high, 60);
}

TEST_F(SequenceTest, FourFailuresEndInTheResultFileAndOnlyAReplugStartsAgain) {
    {
        std::ofstream old(ResultFile(), std::ios::binary);
        old << std::string(5000, 'x');  // must be cut away
    }
    auto& controller = AddController("mode=loader,erasefail,drop=3900@2*4");
    StartPage();
    Strings retries;
    ASSERT_TRUE(RunUntil([&] {
        // The condition runs many times while one status is shown, so a text is kept only when it
        // differs from the last one kept.
        if (page().StatusLine.rfind("Firmware Update Error, Wait Retry", 0) == 0 &&
            (retries.empty() || retries.back() != page().StatusLine)) {
            retries.push_back(page().StatusLine);
        }
        return page().StatusLine == "Firmware update FAIL! Please try again!";
    }));
    EXPECT_EQ(retries, (Strings{"Firmware Update Error, Wait Retry (2)!",
                                "Firmware Update Error, Wait Retry (1)!",
                                "Firmware Update Error, Wait Retry (0)!"}));
    // Four erase failures are four failed attempts: three leave 2, 1 and 0 retries and the fourth
    // is final. The query that fails between the first two adds its lines but uses up no retry.
    const std::string log =
        "Erase Firmware Fail!\r\n"
        "Query Loader status Fail!\r\nPlease try again.\r\n"
        "Erase Firmware Fail!\r\n"
        "Erase Firmware Fail!\r\n"
        "Erase Firmware Fail!\r\n";
    EXPECT_EQ(page().ErrorLog, log);
    EXPECT_EQ(ReadFile(ResultFile()), "FAIL\r\n" + log);
    EXPECT_EQ(page().RetryCnt, 0);
    EXPECT_EQ(page().RetryPending, 1);
    EXPECT_NE(page().DeviceHandle, 0);  // still held
    EXPECT_EQ(page().ImageLoaded + page().EraseDone + page().DownloadDone + page().ResetDone, 0);

    // Nothing happens while the controller stays.
    const auto steps = course_->Count("step");
    RunUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(course_->Count("step"), steps);

    // Removed and back: one attempt, whose first failure is final; the file is rewritten.
    hid_.Clear();
    // The page must notice the removal before the new controller is added; the return counts as a
    // replug only when the old handle has been let go.
    ASSERT_TRUE(RunUntil([&] { return page().DeviceHandle == 0; }));
    AddController("mode=loader,erasefail");
    // RetryCnt is still 0, so this fifth failure is final at once. It is awaited by its count,
    // because the status line may still hold the text of the first final failure.
    ASSERT_TRUE(RunUntil([&] { return course_->Count("failed") == 5; }));
    ASSERT_TRUE(RunToFinalFailure());
    // The error log is not cleared by the replug, so the rewritten file holds the first four
    // attempts' lines and then the new one.
    EXPECT_EQ(ReadFile(ResultFile()), "FAIL\r\n" + log + "Erase Firmware Fail!\r\n");
    (void)controller;
}

TEST_F(SequenceTest, ASuccessfulUpdateLeavesAnOldResultFileAlone) {
    {
        std::ofstream old(ResultFile(), std::ios::binary);
        old << "FAIL\r\nold";
    }
    AddController("newversion=1.300");
    StartPage();
    ASSERT_TRUE(RunToFinishBox());
    // A finished update neither removes nor rewrites the file, so a FAIL found in it need not be
    // about the latest update.
    EXPECT_EQ(ReadFile(ResultFile()), "FAIL\r\nold");
}

TEST_F(SequenceTest, AResultFileThatCannotBeWrittenIsTracedAndTheSequenceGoesOn) {
    // The record folder cannot be made: a file stands where its parent would be.
    { std::ofstream(folder_ / "taken") << "x"; }
    // A regular file in the middle of the path makes creating the folder fail for every user,
    // while missing permissions would not stop root.
    services_.records.folder = (folder_ / "taken" / "records").string();
    AddController("mode=loader,erasefail");
    // With no retries left the first failure is the final one, which is when the result file is
    // written.
    page().RetryCnt = 0;
    StartPage();
    ASSERT_TRUE(RunToFinalFailure());
    bool traced = false;
    for (const auto& line : services_.trace.Lines()) {
        traced |= line.rfind("result file not written: ", 0) == 0 &&
                  line.find((folder_ / "taken").string()) != std::string::npos;
    }
    EXPECT_TRUE(traced);
    // The attempt to write is kept even when it failed: the optional has a value, `written` is
    // false and `why` names the path.
    ASSERT_TRUE(page().ResultFile().has_value());
    EXPECT_FALSE(page().ResultFile()->written);
    EXPECT_NE(page().ResultFile()->why.find((folder_ / "taken").string()), std::string::npos);
}

TEST_F(SequenceTest, TheResultFileGoesIntoAFolderWithALongPath) {
    fs::path deep = folder_;
    // Twenty names of 30 or 31 characters, each with its separator, add 630 characters to folder_.
    // The path gets past 512 while each single name stays short enough for the file system.
    for (int i = 0; i < 20; ++i) deep /= "a-folder-name-of-some-length-" + std::to_string(i);
    fs::create_directories(deep);
    ASSERT_GT(deep.string().size(), 512u);
    services_.records.folder = deep.string();
    AddController("mode=loader,erasefail");
    StartPage();
    page().RetryCnt = 0;
    ASSERT_TRUE(RunToFinalFailure());
    EXPECT_EQ(ReadFile(deep / "FW_UpdateResult.txt"), "FAIL\r\nErase Firmware Fail!\r\n");
}

// The entries as --history pairs them: each update's end, or its last line of course.
std::vector<app::HistoryEntry> History(const fs::path& folder) {
    std::vector<app::HistoryEntry> entries;
    const std::string text = ReadFile(folder / "history.jsonl");
    for (const auto& record : app::ReadHistory(text)) {
        // An unreadable line fails the test but is left out of the result, so it cannot pass for
        // an entry. This has to be EXPECT, as GoogleTest's ASSERT macros do not compile in a
        // function that returns a value.
        EXPECT_TRUE(record.entry) << record.line;
        if (record.entry) entries.push_back(*record.entry);
    }
    return entries;
}

// Checks the shape of a time such as 2026-12-18T19:49:24Z. The length is tested first, which keeps
// the indexes up to 19 in range.
bool IsTimestamp(const std::string& text) {
    return text.size() == 20 && text[4] == '-' && text[10] == 'T' && text[19] == 'Z';
}

TEST_F(SequenceTest, AnUpdateIsOneHistoryEntryWithItsAttemptsWrittenBeforeTheFinishBox) {
    AddController("newversion=1.300,drop=3A04*4");
    StartPage();
    ASSERT_TRUE(RunToFinishBox());
    // Read while the finish box is up and the page still open, so the entry cannot come from the
    // close. The check after page_.reset() then shows that the close adds no second one.
    const auto entries = History(folder_);
    ASSERT_EQ(entries.size(), 1u);
    const auto& e = entries[0];
    EXPECT_EQ(e.outcome, "finished");
    EXPECT_TRUE(IsTimestamp(e.start)) << e.start;
    EXPECT_TRUE(IsTimestamp(e.end)) << e.end;
    // The times have a fixed width and run from year to second, so comparing them as strings
    // compares them in time.
    EXPECT_LE(e.start, e.end);
    EXPECT_EQ(e.path.rfind("/dev/hidraw0#0003:F1E3:1501#col02", 0), 0u) << e.path;
    EXPECT_EQ(e.vendor_id, 0xF1E3);
    EXPECT_EQ(e.product_id, 0x1501);
    EXPECT_EQ(e.string_e, "QTC3300");
    EXPECT_EQ(e.string_f, "TC-A2 SIM");
    EXPECT_EQ(e.version_before, "1.100");
    EXPECT_EQ(e.version_after, "1.300");
    ASSERT_EQ(e.attempts.size(), 2u);
    EXPECT_EQ(e.attempts[0].status, "Downloading Fail!");
    EXPECT_EQ(e.attempts[0].log, (Strings{"Erase Firmware Fail!"}));
    EXPECT_EQ(e.attempts[1].status, "Firmware Update Success!");
    EXPECT_TRUE(e.attempts[1].log.empty());
    EXPECT_FALSE(e.result_file || e.result_file_error || e.exit_status || e.left);
    // Dismissed, then gone: still the one entry.
    page_.reset();
    EXPECT_EQ(History(folder_).size(), 1u);
}

TEST_F(SequenceTest, AClosedUpdateIsRecordedWithWhatTheFrontEndNotedAndNothingElseIs) {
    AddController("restart=600s");  // away for long after the erase
    StartPage();
    // Closing is only of interest in the middle of an update: the erase is done and at least one
    // second of the wait has been counted, while the controller stays away far longer than the
    // test needs.
    ASSERT_TRUE(RunUntil([&] { return page().EraseDone && page().WaitSeconds >= 1; }));
    page().NoteExitStatus(130);
    page().NoteLeft("Stopped while waiting for the controller.");
    page_.reset();
    auto entries = History(folder_);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].outcome, "closed");
    EXPECT_EQ(entries[0].exit_status, 130);
    EXPECT_EQ(entries[0].left, "Stopped while waiting for the controller.");
    ASSERT_EQ(entries[0].attempts.size(), 1u);
    EXPECT_EQ(entries[0].attempts[0].status.rfind("Wait device response: ", 0), 0u);

    // A controller at the target version: no update began, so nothing is recorded.
    hid_.Clear();
    // The old recorder was made for the page just destroyed. The window, a new recorder and the
    // loop's handlers must all be tied to the new page before the loop runs again.
    page_ = std::make_unique<app::CUpdatePage>();
    page_->AttachWindow(window_.get());
    course_ = std::make_unique<CourseRecorder>(*page_);
    loop_.SetHandlers(course_.get());
    AddController("version=1.213");
    StartPage();
    ASSERT_TRUE(RunToQuit());
    page_.reset();
    EXPECT_EQ(History(folder_).size(), 1u);
}

// The outcome also picks how the test drives the update. The branch for "closed" reads exit_status
// without checking it, so such a row must give one.
struct JournalCase {
    const char* scenario;
    const char* outcome;
    int priority;
    std::optional<int> exit_status;  // noted by the front end before a close
};

void PrintTo(const JournalCase& c, std::ostream* out) {
    *out << c.outcome;
}

class JournalTest : public SequenceTest, public ::testing::WithParamInterface<JournalCase> {};

// Each update tells the system journal of its start and of its end, once each, in fields a
// fleet's log collection matches on; the end's agree with the history entry.
TEST_P(JournalTest, AnUpdatesStartAndEndEachGoToTheJournalWithTheHistorysFacts) {
    const auto& c = GetParam();
    AddController(c.scenario);
    StartPage();
    const std::string outcome = c.outcome;
    if (outcome == "finished") {
        ASSERT_TRUE(RunToFinishBox());
    } else if (outcome == "failed") {
        ASSERT_TRUE(RunToFinalFailure());
    } else {
        ASSERT_TRUE(RunUntil([&] { return page().EraseDone && page().WaitSeconds >= 1; }));
        page().NoteExitStatus(*c.exit_status);
    }
    // The close writes the end of an update still under way. For one that finished or failed, the
    // count of two below shows that closing adds nothing.
    page_.reset();
    const auto all = services_.journal.Entries();
    ASSERT_EQ(all.size(), 2u);
    const auto& start = all[0];
    const auto& end = all[1];
    const auto history = History(folder_);
    ASSERT_EQ(history.size(), 1u);
    const auto& e = history[0];
    EXPECT_EQ(e.host, "kiosk-17");
    EXPECT_EQ(e.image_sha256, resources::BuiltInImageSha256());
    for (const auto* entry : {&start, &end}) {
        EXPECT_EQ(entry->Field("MESSAGE_ID"), "e1964b91eabf4143a46798c3763fd49d");
        EXPECT_EQ(entry->Field("QTC_RUN"), e.run);
        EXPECT_EQ(entry->Field("QTC_PLACE"), e.place);
        EXPECT_EQ(entry->Field("QTC_PATH"), e.path);
        EXPECT_EQ(entry->Field("QTC_VERSION_BEFORE"), e.version_before);
        EXPECT_EQ(entry->Field("QTC_BUILT_IN_VERSION"), "1.213");
        EXPECT_EQ(entry->Field("QTC_IMAGE_SHA256"), e.image_sha256);
        // A field that is absent reads as an empty string, so Field alone cannot tell a controller
        // without a serial from one with an empty serial. Has makes that difference; the exit
        // status below is checked the same way.
        EXPECT_EQ(entry->Has("QTC_SERIAL"), e.serial.has_value());
        EXPECT_EQ(entry->Field("QTC_SERIAL"), e.serial.value_or(""));
    }
    EXPECT_EQ(start.Field("QTC_EVENT"), "start");
    EXPECT_EQ(start.priority, 6);
    EXPECT_FALSE(start.Has("QTC_OUTCOME"));
    EXPECT_EQ(start.message.find("Firmware update of the controller at "), 0u) << start.message;
    EXPECT_EQ(end.Field("QTC_EVENT"), "end");
    EXPECT_EQ(end.Field("QTC_OUTCOME"), outcome);
    EXPECT_EQ(end.Field("QTC_VERSION_AFTER"), e.version_after);
    EXPECT_EQ(end.priority, c.priority);
    EXPECT_EQ(end.Has("QTC_EXIT_STATUS"), c.exit_status.has_value());
    EXPECT_EQ(end.Field("QTC_EXIT_STATUS"),
              c.exit_status ? std::to_string(*c.exit_status) : std::string());
    EXPECT_NE(end.message.find(" " + outcome + ": "), std::string::npos) << end.message;
}

// Priorities are syslog levels, where a smaller number is more severe: a finished update is a
// notice (5), a closed one a warning (4) and a failed one an error (3). Only the first row gives
// the controller a serial, so both cases of QTC_SERIAL are covered.
INSTANTIATE_TEST_SUITE_P(
    Ends, JournalTest,
    ::testing::Values(JournalCase{"uniq=SN-9,newversion=1.300", "finished", 5, std::nullopt},
                      JournalCase{"mode=loader,erasefail", "failed", 3, std::nullopt},
                      JournalCase{"restart=600s", "closed", 4, 130}),
    [](const auto& info) { return std::string(info.param.outcome); });

// Texts are UTF-8 throughout: written as their code points, read back whole, and lines of
// earlier versions (each byte of a UTF-8 text escaped alone) read as they were meant.
TEST(History, TextsAreUtf8ThroughoutAndNumbersInRange) {
    app::HistoryEntry e;
    e.start = "2026-12-18T19:49:24Z";
    e.end = "2026-12-18T19:50:00Z";
    e.outcome = "finished";
    // The literal is split because a hex escape takes all the hex digits that follow: in
    // "\xBCfung" the f would become part of the escape.
    e.path =
        "/home/t/Pr\xC3\xBC"
        "fung/\xF0\x9F\x98\x80";
    const std::string line = app::HistoryLine(e);
    // A character above U+FFFF takes two escapes in JSON. U+1F600 less 0x10000 is 0xF600; its
    // upper ten bits, 0x3D, give d83d and its lower ten, 0x200, give de00.
    EXPECT_NE(line.find(R"(Pr\u00fcfung/\ud83d\ude00)"), std::string::npos) << line;
    ASSERT_TRUE(app::ParseHistoryLine(line));
    EXPECT_EQ(app::ParseHistoryLine(line)->path, e.path);

    const std::string head = R"({"start":"s","end":"e","outcome":"finished","path":")";
    // The code points c3 and bc, taken as bytes, are the UTF-8 of one character and are read as
    // that character. A lone e9 is not valid UTF-8 as a byte, so it stays the code point U+00E9
    // and becomes C3 A9.
    const struct {
        std::string path_json;  // as a line holds it
        std::string path;       // as read
    } texts[] = {
        {R"(Pr\u00c3\u00bcfung)",
         "Pr\xC3\xBC"
         "fung"},                         // an earlier version's line
        {R"(caf\u00e9)", "caf\xC3\xA9"},  // Latin-1's code point
        {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
    };
    for (const auto& t : texts) {
        const auto read = app::ParseHistoryLine(head + t.path_json + "\"}");
        ASSERT_TRUE(read) << t.path_json;
        EXPECT_EQ(read->path, t.path) << t.path_json;
    }
    EXPECT_FALSE(app::ParseHistoryLine(head + R"(\ud83d"})"));  // half a pair

    // A number that is no int costs only its field, and the entry is still read. 2147483648 is one
    // more than a 32-bit int can hold.
    for (const char* status : {"1e300", "-1e300", "1.5", "2147483648"}) {
        const auto read =
            app::ParseHistoryLine(head + R"(x","exit_status":)" + std::string(status) + "}");
        ASSERT_TRUE(read) << status;
        EXPECT_FALSE(read->exit_status) << status;
    }

    // Shown to a person, nothing of a text moves the terminal.
    e.string_e =
        "\x1b[2J\xC2\x9B"
        "5m\x7F";
    e.path = "\xFF";
    const std::string shown = app::HistoryText(e);
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
    // C2 9B is valid UTF-8 for U+009B, a control character that a terminal may take for the start
    // of an escape sequence. It is shown byte by byte like ESC and DEL, while the printable
    // characters around it stay as they are.
    EXPECT_NE(shown.find(R"(\x1b[2J\xc2\x9b5m\x7f)"), std::string::npos) << shown;
    EXPECT_NE(shown.find(R"(controller \xff)"), std::string::npos) << shown;
}

TEST(History, ALineReadsBackAsWrittenAndATornOneIsNoEntry) {
    app::HistoryEntry e;
    e.start = "2026-12-18T19:49:24Z";
    e.end = "2026-12-18T19:50:00Z";
    e.path = "/dev/hidraw3#0003:F1E3:1501#col02";
    e.vendor_id = 0xF1E3;
    e.product_id = 0x0A00;
    e.string_e = "say \"\xE9t\xE9\"\\\x01";  // Latin-1, a quote, a backslash, a control byte
    e.version_before = "1.100";
    e.version_after = " Unknown ";
    e.attempts = {{"Erase Fail!", {"Erase Firmware Fail!", "tab\there"}}, {"ok", {}}};
    e.outcome = "closed";
    e.exit_status = 143;
    e.left = "Stopped during the download.";
    e.result_file_error = "the folder /x/ does not exist";
    const std::string line = app::HistoryLine(e);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // The loop variable is unsigned because plain char may be signed; a byte such as 0xE9 would
    // then be negative and pass the comparison.
    for (unsigned char c : line) EXPECT_LT(c, 0x80);  // UTF-8 whatever the texts hold
    const auto back = app::ParseHistoryLine(line);
    ASSERT_TRUE(back);
    // Writing the entry again and comparing the lines covers all that a line holds in one check.
    // It works although the Latin-1 texts come back as UTF-8, since both forms are written as the
    // same code points.
    EXPECT_EQ(app::HistoryLine(*back), line);
    // Read back as UTF-8: the Latin-1 bytes as their characters.
    EXPECT_EQ(back->string_e, "say \"\xC3\xA9t\xC3\xA9\"\\\x01");
    EXPECT_EQ(back->attempts[0].log[1], "tab\there");
    EXPECT_EQ(back->product_id, 0x0A00);
    EXPECT_EQ(back->exit_status, 143);
    // Besides lines cut short, this covers valid JSON that is still no entry: an object without
    // the needed fields, and an array.
    for (const std::string& torn : {line.substr(0, line.size() - 1), line.substr(0, 40),
                                    std::string("{}"), std::string("[]"), std::string("")}) {
        EXPECT_FALSE(app::ParseHistoryLine(torn)) << torn;
    }
}

TEST_F(SequenceTest, AControllerBackInItsApplicationAfterTheEraseIsDrivenIntoTheDownload) {
    AddController("wrongmode=@1");
    StartPage();
    ASSERT_TRUE(RunUntil([&] { return course_->Count("failed") == 1; }));
    // The download step ran on it: the application refuses the erase.
    EXPECT_EQ(page().ErrorLog, "Erase Firmware Fail!\r\n");
}

TEST_F(SequenceTest, AnIgnoredResetTimesOutTheEraseWaitWithTheControllerStillHeld) {
    AddController("drop=3AFF");
    StartPage();
    // Stops as soon as the timeout is logged. The failure's handling lets the controller go soon
    // after, so a later look would find the handle 0.
    ASSERT_TRUE(RunUntil([&] { return !page().ErrorLog.empty(); }));
    EXPECT_EQ(page().ErrorLog, "Wait Erase PnP timeout!\r\nPlease try again.\r\n");
    EXPECT_NE(page().DeviceHandle, 0);
    EXPECT_EQ(course_->Count("removed"), 0u);
}

struct RecoveryCase {
    const char* name;
    const char* scenario;
    const char* log;  // what the failed attempt left
};

class RecoveryTest : public SequenceTest, public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(RecoveryTest, TheRetrySucceeds) {
    AddController(GetParam().scenario);
    StartPage();
    ASSERT_TRUE(RunToFinishBox());
    EXPECT_EQ(window().boxes[0].text, "Firmware Update Finish!");
    EXPECT_EQ(page().ErrorLog.rfind(GetParam().log, 0), 0u) << page().ErrorLog;
    EXPECT_EQ(page().FirmwareVersion, "1.300");
    // An empty expected log matches any log in the prefix check above, so for those rows the
    // untouched count of 3 is what shows that no attempt failed. One failed attempt leaves 2.
    EXPECT_EQ(page().RetryCnt, std::string(GetParam().log).empty() ? 3 : 2);
}

void PrintTo(const RecoveryCase& c, std::ostream* os) {
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RecoveryTest,
    ::testing::Values(
        // Gone in the middle of the download, back in its boot loader.
        RecoveryCase{"LeaveMidDownload", "newversion=1.300,leave=3A01@300",
                     "Downalod Fail: Page: "},
        RecoveryCase{"UnplugMidDownload", "newversion=1.300,unplug=3A01@300,replug=2s",
                     "Downalod Fail: Page: "},
        // Answered after 5 s of the image check's 10 s: no failure at all.
        RecoveryCase{"SlowImageCheck", "newversion=1.300,slowreply=3A05", ""},
        RecoveryCase{"LostBlockEcho", "newversion=1.300,drop=3A01@17", ""},
        RecoveryCase{"ResetLeavesLater", "newversion=1.300,resetleave=200ms", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The reset step finds the controller in its boot loader: it is restarted, and let go
// without a refresh. A restart refused for a handle that is no longer open is logged and
// ends the attempt: the attach that led to the step has stopped the download wait, so
// nothing else would.
TEST_F(SequenceTest, TheResetStepRestartsAControllerStillInItsBootLoader) {
    for (const bool closed : {false, true}) {
        SCOPED_TRACE(closed);
        // Both passes use the same page, so the controller, the handle, the log and the step flags
        // of the first must be gone before the second begins.
        hid_.Clear();
        page().ReleaseController();
        page().ErrorLog.clear();
        page().ClearStepFlags();
        AddController("mode=loader");
        ASSERT_EQ(page().AttachController(), 1);
        if (closed) transport::CloseHIDDevice(page().DeviceHandle);
        // With these three flags set, the next step goes straight to the reset. The test attaches
        // and calls the step itself, without StartPage, so no other step is in the queue.
        page().ImageLoaded = page().EraseDone = page().DownloadDone = 1;
        const auto refreshes = window().snapshots.size();
        const auto events = course_->events.size();
        page().OnUpdateStep();
        EXPECT_EQ(page().ResetDone, 0);
        EXPECT_EQ(window().WaitCursorDepth(), 0);
        if (closed) {
            EXPECT_EQ(page().ErrorLog, "MCU Reset Fail!\r\n");
            ASSERT_EQ(loop_.Queued(), 1u);
            ASSERT_TRUE(RunUntil([&] { return course_->events.size() > events; }));
            // `events` is the number recorded before the step, and so the index of the first event
            // after it.
            EXPECT_EQ(course_->events[events], "failed");
            EXPECT_EQ(page().StatusLine, "Firmware Update Error, Wait Retry (2)!");
            EXPECT_TRUE(loop_.TimerRunning(app::kDownloadWaitTimer));
            EXPECT_EQ(page().DeviceHandle, 0);
            continue;
        }
        // The condition is never true, so the loop runs for the full 30 ms and anything the step
        // had posted would be delivered and recorded.
        RunUntil([] { return false; }, std::chrono::milliseconds(30));
        // Nothing posted: only the restart's own removal notice, if any.
        for (std::size_t i = events; i < course_->events.size(); ++i) {
            EXPECT_EQ(course_->events[i], "notice");
        }
        EXPECT_EQ(page().ErrorLog, "");
        EXPECT_EQ(page().DeviceHandle, 0);
        EXPECT_EQ(page().DeviceRecord.DevicePath[0], '\0');
        EXPECT_EQ(window().snapshots.size(), refreshes);  // let go without a refresh
    }
}

struct VersionCase {
    std::optional<platform::OsVersion> version;
    std::uint8_t mode;
};

class ReportModeTest : public SequenceTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(ReportModeTest, TheFinishStepSelectsTheModeByTheWindowsVersion) {
    system_.version = GetParam().version;
    EXPECT_EQ(app::CUpdatePage::IsOsVersion61(), GetParam().mode == 4);
    auto& controller = AddController("mode=loader,newversion=1.300,setting=81:02");
    StartPage();
    ASSERT_TRUE(RunToFinishBox());
    // Bit 7 and the second byte kept, the mode replaced.
    EXPECT_EQ(controller.State().setting[0], 0x80 | GetParam().mode);
    EXPECT_EQ(controller.State().setting[1], 0x02);
}

// 6.0 and 6.2 lie on either side of 6.1 and show that only the exact version selects mode 4. No
// version at all, which is what Linux reports, selects mode 1.
INSTANTIATE_TEST_SUITE_P(Versions, ReportModeTest,
                         ::testing::Values(VersionCase{platform::OsVersion{6, 1}, 4},
                                           VersionCase{platform::OsVersion{6, 0}, 1},
                                           VersionCase{platform::OsVersion{6, 2}, 1},
                                           VersionCase{platform::OsVersion{5, 1}, 1},
                                           VersionCase{std::nullopt, 1}));

#if !defined(_WIN32)
TEST(LinuxSystem, LinuxReportsNoWindowsVersionAndTheProgramsOwnPath) {
    platform::LinuxSystemInfo linux;
    EXPECT_FALSE(linux.WindowsVersion().has_value());
    const auto path = linux.ProgramPath();
    ASSERT_TRUE(path.has_value());
    // This is the file name of the test program itself, so renaming its build target means
    // changing it here too.
    EXPECT_EQ(fs::path(*path).filename(), "app_test");
}
#endif

}  // namespace
}  // namespace qtc::test
