/*
 * Checks the update page's parts directly, without running its loop: title, label texts, warning
 * colours, image parsing and above all attaching to a controller and releasing it. Emulated
 * controllers are described by scenario strings that set a version, a mode or replies to drop, and
 * a test then compares the page's fields, its log and the channel registry with what that
 * controller should lead to. A successful attach leaves a handle, a notice registration and one
 * open channel; a failed one leaves none of the three.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "app/page_fixture.h"
#include "firmware/stage_host.h"

namespace qtc::test {
namespace {

using app::CUpdatePage;

// The labels of the identification fields, which an attach fills in but must leave hidden.
const int kIdentification[] = {app::kFieldFirmwareVersion, app::kFieldLoaderMajor,
                               app::kFieldLoaderMinor,     app::kFieldStringE,
                               app::kFieldStringF,         app::kFieldLoaderStatus};

TEST_F(PageTest, TheTitleSaysWhenNoControllerIsHeld) {
    page().UpdateTitle();
    EXPECT_EQ(window().Title(), "QTC3300 FWUpdate v1.0.3.1 for Kestrin - No Link");
    EXPECT_EQ(window().Icon(), 128);
    page().DeviceHandle = 1;
    page().UpdateTitle();
    EXPECT_EQ(window().Title(), "QTC3300 FWUpdate v1.0.3.1 for Kestrin");
    // The handle was set by hand and has no channel behind it, so it is put back to zero before
    // the page is torn down.
    page().DeviceHandle = 0;
}

TEST(PageTexts, PercentTextsAndExactComparison) {
    EXPECT_EQ(firmware::PercentText(0), " 0 %");
    EXPECT_EQ(firmware::PercentText(25), " 25 %");
    EXPECT_EQ(firmware::PercentText(100), " 100 %");
    EXPECT_TRUE(CUpdatePage::StringsEqual("1.213", "1.213"));
    EXPECT_FALSE(CUpdatePage::StringsEqual("1.213", "1.213 "));
    // A text that is merely a prefix of the other must not count as equal.
    EXPECT_FALSE(CUpdatePage::StringsEqual("1.213", "1.2130"));
}

TEST_F(PageTest, RefreshPushesEveryBoundTextIntoItsLabel) {
    // Each field gets a different text, so two labels swapped by the refresh would show.
    page().StatusLine = "status";
    page().ErasePercent = " 5 %";
    page().DownloadPercent = " 6 %";
    page().FirmwareVersion = "v";
    page().StringE = "e";
    page().StringF = "f";
    page().LoaderStatus = "s";
    page().LoaderMajor = "1";
    page().LoaderMinor = "2";
    EXPECT_EQ(window().LabelOf(app::kStatusLabel).text, "-");  // nothing shows before a refresh
    page().UpdateData();
    const auto& shot = window().snapshots.back();
    EXPECT_EQ(shot.Text(app::kStatusLabel), "status");
    EXPECT_EQ(shot.Text(app::kErasePercentLabel), " 5 %");
    EXPECT_EQ(shot.Text(app::kDownloadPercentLabel), " 6 %");
    EXPECT_EQ(shot.Text(app::kFieldFirmwareVersion), "v");
    EXPECT_EQ(shot.Text(app::kFieldStringE), "e");
    EXPECT_EQ(shot.Text(app::kFieldStringF), "f");
    EXPECT_EQ(shot.Text(app::kFieldLoaderStatus), "s");
    EXPECT_EQ(shot.Text(app::kFieldLoaderMajor), "1");
    EXPECT_EQ(shot.Text(app::kFieldLoaderMinor), "2");
    // The warning label is not a bound text: it keeps the template's.
    EXPECT_NE(shot.Text(app::kWarningLabel).find("Do not touch the screen"), std::string::npos);
}

TEST_F(PageTest, TheColourLabelPaintsItsTextColourOnTheButtonFace) {
    // A separate page, since the button face colour is given at construction; it shares the
    // fixture's window.
    CUpdatePage page(0x00C8D0D4);
    page.AttachWindow(&window());
    EXPECT_EQ(page.WarningLabel.OnCtlColor().background, 0x00C8D0D4u);
    EXPECT_EQ(page.WarningLabel.OnCtlColor().text, 0u);
    EXPECT_EQ(page.WarningLabel.OnCtlColor().brush->color, 0x00C8D0D4u);
    page.WarningLabel.SetLabelTextColor(app::kRed);
    // The colours hold red in the lowest byte, so red is 0xFF. Changing the text colour leaves the
    // background as it was.
    EXPECT_EQ(window().Colors(app::kWarningLabel),
              (std::pair<std::uint32_t, std::uint32_t>{0xFF, 0x00C8D0D4}));
    EXPECT_EQ(page.WarningLabel.OnCtlColor().text, 0xFFu);
}

TEST_F(PageTest, TheBuiltInImageParsesAndLogsNothing) {
    EXPECT_EQ(page().ParseFirmwareImage(), 1);
    EXPECT_EQ(page().Image().main_block_count, 1560u);
    EXPECT_EQ(page().Image().group_count, 6u);
    EXPECT_TRUE(page().ErrorLog.empty());
    // Without the resource the parse fails, still silently.
    auto installed = platform::Current();
    installed.resources = nullptr;
    // Replaces the services until the end of the test, when the fixture's own come back.
    platform::ScopedServices none(installed);
    EXPECT_EQ(page().ParseFirmwareImage(), 0);
    EXPECT_TRUE(page().ErrorLog.empty());
}

// ---- attach ----

struct AttachCase {
    const char* name;
    const char* scenario;  // nullptr: no controller
    // Set on the page before the attach; it decides whether a controller in loader mode is
    // accepted.
    bool download_done;
    bool open_fails;
    // What the attach returns, 1 when the controller is held and 0 otherwise.
    int result;
    const char* string_e;
    const char* version;
    const char* status;
    const char* major;
    const char* minor;
    // Only what the attach adds; the test puts an earlier line in front to show that the log is
    // appended to, not replaced.
    const char* log;
};

// GoogleTest finds this by argument lookup and prints the row's name instead of its raw bytes.
void PrintTo(const AttachCase& c, std::ostream* os) {
    *os << c.name;
}

class AttachTest : public PageTest, public ::testing::WithParamInterface<AttachCase> {};

// Runs one attach per row. The handle, the notice registration and the open channel must agree
// with the result, so a failure at a late query has to undo what was opened earlier.
TEST_P(AttachTest, FieldsLogAndHandle) {
    const AttachCase& c = GetParam();
    if (c.scenario) AddController(c.scenario);
    page().DownloadDone = c.download_done;
    page().ErrorLog = "before\r\n";
    if (c.open_fails) services_.events.FailFrom(1);  // the channel cannot make its stop event
    const auto refreshes = window().snapshots.size();

    EXPECT_EQ(page().AttachController(), c.result);

    EXPECT_EQ(page().StringE, c.string_e);
    EXPECT_EQ(page().FirmwareVersion, c.version);
    EXPECT_EQ(page().LoaderStatus, c.status);
    EXPECT_EQ(page().LoaderMajor, c.major);
    EXPECT_EQ(page().LoaderMinor, c.minor);
    EXPECT_EQ(page().ErrorLog, std::string("before\r\n") + c.log);
    EXPECT_EQ(page().DeviceHandle != 0, c.result == 1);
    EXPECT_EQ(page().HandleNotice != 0, c.result == 1);
    // The row whose channel cannot be opened is left out: the device record is checked for being
    // cleared only when no controller was found or a later step failed.
    if (c.result == 0 && !c.open_fails) {
        EXPECT_EQ(page().DeviceRecord.DevicePath[0], '\0');
    }
    if (c.scenario && !c.open_fails) {
        EXPECT_GT(window().snapshots.size(), refreshes);
    }
    EXPECT_EQ(transport::Registry().Size(), c.result == 1 ? 1u : 0u);
    for (const int id : kIdentification) EXPECT_FALSE(window().LabelOf(id).visible) << id;
}

// The text a field keeps when the attach stops before reaching it. A string query that was sent
// and not answered leaves an empty text instead, as the row with unanswered strings shows. The
// rows also show how far each attach came: with the loader version unanswered, the status already
// reads enabled while major and minor are still unknown.
constexpr const char* U = " Unknown ";

INSTANTIATE_TEST_SUITE_P(
    Rows, AttachTest,
    ::testing::Values(AttachCase{"NoController", nullptr, false, false, 0, U, U, U, U, U, ""},
                      AttachCase{"OpenFails", "", false, true, 0, U, U, U, U, U, ""},
                      AttachCase{"Identified", "version=1.100", false, false, 1, "QTC3300", "1.100",
                                 " Enable ", " 1 ", " 7 ", ""},
                      AttachCase{"StringQueriesUnanswered", "drop=45,drop=46,drop=44", false, false,
                                 1, "", "", " Enable ", " 1 ", " 7 ", ""},
                      AttachCase{"LoaderAfterTheDownload", "mode=loader", true, false, 0, "QTC3300",
                                 "1.100", U, U, U, ""},
                      AttachCase{"LoaderBeforeTheDownload", "mode=loader", false, false, 1,
                                 "QTC3300", "1.100", " Enable ", " 1 ", " 7 ", ""},
                      AttachCase{"LoaderStatusFails", "drop=3900", false, false, 0, "QTC3300",
                                 "1.100", " Disable ", U, U,
                                 "Query Loader status Fail!\r\nPlease try again.\r\n"},
                      AttachCase{"LoaderVersionFails", "drop=3902", false, false, 0, "QTC3300",
                                 "1.100", " Enable ", U, U, "Query Loader Version Fail!\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PageTest, ASilentControllerHoldsTheAttachForThirteenReplyWaits) {
    AddController("drop=45,drop=46,drop=44,drop=3900");
    // Forgets earlier waits, so that the sum covers this attach alone.
    services_.events.ClearWaits();
    EXPECT_EQ(page().AttachController(), 0);
    const auto waits = services_.events.WaitLimits();
    // Three strings of three attempts and four loader-status attempts, 3 s each: about 40 s.
    EXPECT_EQ(std::accumulate(waits.begin(), waits.end(), 0u), 39000u);
    EXPECT_EQ(page().LoaderStatus, " Disable ");
    EXPECT_EQ(page().ErrorLog, "Query Loader status Fail!\r\nPlease try again.\r\n");
    EXPECT_EQ(page().DeviceHandle, 0);
}

TEST_F(PageTest, EveryAttachRegistersForTheNewHandleAndDropsTheOldRegistration) {
    AddController();
    ASSERT_EQ(page().AttachController(), 1);
    const auto first_handle = page().DeviceHandle;
    const auto first = page().HandleNotice;
    ASSERT_NE(first, 0u);
    EXPECT_FALSE(window().LabelOf(app::kFieldFirmwareVersion).visible);
    // Attaches again with the first controller still held. The page must close the old channel and
    // drop its registration itself, or the registry would hold two channels at the end.
    ASSERT_EQ(page().AttachController(), 1);
    EXPECT_NE(page().DeviceHandle, first_handle);
    EXPECT_NE(page().HandleNotice, first);
    // The old registration is gone.
    EXPECT_FALSE(platform::Current().hid->UnregisterNotice(first));
    EXPECT_EQ(transport::Registry().Size(), 1u);
}

TEST_F(PageTest, TheCallbackKeepsTheLastControllerAndCutsALongPath) {
    const std::string long_path(600, 'x');
    // The page is passed as the context pointer, as a device scan would do. Of the 600 characters
    // 511 are kept, followed by the terminator.
    CUpdatePage::OnHidDeviceFound(&page(), long_path.c_str(), "name", 64, 65);
    EXPECT_EQ(std::string(page().DeviceRecord.DevicePath), std::string(511, 'x'));
    // A second device overwrites the first, so after a scan that finds several the last one
    // reported is the one in the record.
    CUpdatePage::OnHidDeviceFound(&page(), "/dev/b", "name", 64, 65);
    EXPECT_STREQ(page().DeviceRecord.DevicePath, "/dev/b");
    EXPECT_EQ(page().DeviceRecord.InputReportLength, 64);
    EXPECT_EQ(page().DeviceRecord.OutputReportLength, 65);
    const auto trace = services_.trace.Lines();
    ASSERT_GE(trace.size(), 2u);
    // The last call leaves two trace lines, the fixed text and then the path.
    EXPECT_EQ(trace[trace.size() - 2], "Find HID Device");
    EXPECT_EQ(trace.back(), "/dev/b");
}

TEST_F(PageTest, ReleaseClosesTheHandleZeroesTheRecordAndRefreshes) {
    AddController();
    ASSERT_EQ(page().AttachController(), 1);
    const auto refreshes = window().snapshots.size();
    page().ReleaseController();
    EXPECT_EQ(page().DeviceHandle, 0);
    EXPECT_EQ(page().DeviceRecord.DevicePath[0], '\0');
    EXPECT_EQ(page().DeviceRecord.InputReportLength, 0);
    EXPECT_EQ(transport::Registry().Size(), 0u);
    // A release refreshes the window exactly once, and does so even with nothing to close, as the
    // second call shows.
    EXPECT_EQ(window().snapshots.size(), refreshes + 1);
    page().ReleaseController();  // nothing held: only the refresh
    EXPECT_EQ(window().snapshots.size(), refreshes + 2);
}

}  // namespace
}  // namespace qtc::test
