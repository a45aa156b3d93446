// qtc3300-fwupdate-cli --all as a separate process: the place in every line, the summary,
// the exit statuses, the result file of each controller, Ctrl-C.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "cli/process.h"
#include "support/json.h"

namespace qtc::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the command-line program with --all as a child process and judges it by its exit status,
// its output and the files in the record folder. The scenario text after --emulate describes one
// controller between each pair of semicolons, and its place ties together the output lines, the
// summary row, the result file and the history entry. The first tests let the run end by itself;
// the last two send interrupts while output arrives, triggered by texts that show how far the
// pages have come.
const std::string kProgram = QTC_CLI_PROGRAM;

// A record folder of the test's own.
class AllCliTest : public OwnRecordFolderTest {
  protected:
    AllCliTest() : OwnRecordFolderTest("qtc-all-cli") {}
};

TEST_F(AllCliTest, PlainLinesCarryThePlaceAndTheSummaryEndsWithOneWhenOneFailed) {
    const auto r = Cli({"--all", "--yes", "--time-scale", "100", "--emulate",
                        "place=bench/A;version=1.213,place=bench/B;noreturn=@1,place=x/../C"});
    ASSERT_TRUE(r.exited) << Describe(r);
    EXPECT_EQ(r.status, 1) << Describe(r);
    const auto lines = Lines(r.out);
    // Every line of a controller begins with its place; the others are the run's own.
    bool in_summary = false;
    std::size_t marked = 0;
    for (const auto& line : lines) {
        if (line == "Summary:") in_summary = true;
        if (in_summary || line.starts_with("+-") || line.starts_with("| ") ||
            line.starts_with("+--"))
            continue;
        if (line.starts_with("3 controllers:")) continue;
        EXPECT_TRUE(line.starts_with("[bench/A] ") || line.starts_with("[bench/B] ") ||
                    line.starts_with("[x/../C] "))
            << line;
        ++marked;
    }
    EXPECT_GT(marked, 10u);
    std::string missing;
    EXPECT_TRUE(InOrder(lines,
                        {"[bench/A] Erasing...", "[bench/A] Erase Finish!",
                         "  place    before  after    outcome          result file",
                         "  bench/A  1.100   1.213    updated          -",
                         "  bench/B  1.213   1.213    already current  -",
                         "  x/../C   1.100   Unknown  failed           " +
                             (dir_ / "FW_UpdateResult-x_.._C.txt").string(),
                         "A controller whose update failed may be left in its boot loader without "
                         "firmware: its touch does not work until an update succeeds. Running the "
                         "update again is safe: qtc3300-fwupdate-cli starts over from the "
                         "beginning. If it fails again, gather what support needs with "
                         "qtc3300-fwupdate-cli --support-bundle FILE and send FILE to your "
                         "support contact.",
                         "3 controllers: 1 updated, 1 already current, 1 failed."},
                        &missing))
        << missing << "\n"
        << r.out;
    EXPECT_TRUE(std::find(lines.begin(), lines.end(),
                          "[bench/B] Warning: The current firmware version is newer than the "
                          "version in the application.  You do not need to upgrade the firmware "
                          "of the touch device.") != lines.end())
        << r.out;
    EXPECT_TRUE(fs::is_regular_file(dir_ / "FW_UpdateResult-x_.._C.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "FW_UpdateResult.txt"));
    EXPECT_FALSE(fs::exists(dir_.parent_path() / "FW_UpdateResult-C.txt"));
}

// p1 is updated and p2 is current already. With --all both count as success and give 0, while a
// run for one controller that is already current ends with 2.
TEST_F(AllCliTest, JsonLinesCarryThePlaceAndOneSummaryObjectWithZeroWhenAllAreCurrent) {
    const auto r = Cli(
        {"--all", "--json", "--time-scale", "100", "--emulate", "place=p1;version=1.213,place=p2"});
    ASSERT_TRUE(r.exited) << Describe(r);
    EXPECT_EQ(r.status, 0) << Describe(r);
    std::size_t placed = 0;
    std::vector<Json> summaries;
    std::optional<Json> outcome;
    for (const auto& line : Lines(r.out)) {
        auto parsed = ParseJson(line);
        ASSERT_TRUE(parsed && parsed->AsObject()) << line;
        const std::string event = parsed->StringOf("event");
        if (event == "summary") summaries.push_back(*parsed);
        if (event == "outcome") outcome = *parsed;
        // An object without a place belongs to the run as a whole, and only the four events listed
        // below may come that way.
        if (const auto place = parsed->StringOf("place"); !place.empty()) {
            EXPECT_TRUE(place == "p1" || place == "p2") << line;
            // The place has to be the first key, not merely present, so that a reader can sort the
            // lines by their beginning.
            EXPECT_TRUE(line.starts_with("{\"place\":")) << line;
            ++placed;
        } else {
            EXPECT_TRUE(event == "box" || event == "box_closed" || event == "summary" ||
                        event == "outcome")
                << line;
        }
    }
    EXPECT_GT(placed, 10u);
    ASSERT_EQ(summaries.size(), 1u) << r.out;
    const auto* rows = summaries[0].Get("rows");
    ASSERT_TRUE(rows && rows->AsArray()) << r.out;
    ASSERT_EQ(rows->AsArray()->size(), 2u);
    const auto& first = (*rows->AsArray())[0];
    const auto& second = (*rows->AsArray())[1];
    EXPECT_EQ(first.StringOf("place"), "p1");
    EXPECT_EQ(first.StringOf("version_after"), "1.213");
    EXPECT_EQ(first.StringOf("outcome"), "updated");
    EXPECT_EQ(second.StringOf("outcome"), "current");
    // The key must be there with a null value: a controller without a result file still has the
    // same columns as the others.
    EXPECT_TRUE(second.Get("result_file") && second.Get("result_file")->IsNull());
    ASSERT_TRUE(outcome) << r.out;
    EXPECT_EQ(outcome->StringOf("outcome"), "finished");
}

TEST_F(AllCliTest, AllWithAResultFileOrADeviceIsAUsageErrorAndNoneAttachedGivesSix) {
    // Both options speak of a single file or controller, which contradicts --all; each pair must
    // be refused with status 5.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--all", "--result-file", (dir_ / "r.txt").string(), "--emulate", ""},
             {"--all", "--device", "sim-1", "--emulate", ""}}) {
        SCOPED_TRACE(args[1]);
        const auto r = Cli(args);
        ASSERT_TRUE(r.exited) << Describe(r);
        EXPECT_EQ(r.status, 5) << Describe(r);
    }
    // This vendor ID is not in the supported-device table, so the run finds no controller although
    // one is emulated.
    const auto none = Cli({"--all", "--yes", "--time-scale", "100", "--emulate", "vid=1234"});
    ASSERT_TRUE(none.exited) << Describe(none);
    EXPECT_EQ(none.status, 6) << Describe(none);
    EXPECT_EQ(none.out.find("Warning"), std::string::npos) << "no mains check or warning";
}

// Ctrl-C closes every page; each controller's row says so, and that an erased controller
// holds no version now.
TEST_F(AllCliTest, CtrlCClosesEveryPage) {
    // The callback runs again and again as output grows. The flag keeps it to one signal, because
    // a second Ctrl-C would end the program at once instead of closing the pages.
    bool sent = false;
    const auto r =
        Cli({"--all", "--yes", "--time-scale", "100", "--emulate",
             "noreturn=@1,place=q1;noreturn=@1,place=q2"},
            [&](pid_t pid, const std::string& out) {
                // Both pages must be waiting before the signal goes out; otherwise one might be
                // closed at another step and its row would read differently.
                if (!sent && out.find("[q1] Wait device response") != std::string::npos &&
                    out.find("[q2] Wait device response") != std::string::npos) {
                    sent = true;
                    ::kill(pid, SIGINT);
                }
            });
    // Without this check a run that ended before the signal would show up only as a puzzling wrong
    // status.
    ASSERT_TRUE(sent) << Describe(r);
    ASSERT_TRUE(r.exited) << Describe(r);
    // 130 is the shell's convention for an end by SIGINT: 128 plus signal number 2.
    EXPECT_EQ(r.status, 130) << Describe(r);
    std::string missing;
    EXPECT_TRUE(InOrder(Lines(r.out),
                        {"  q1     1.100   none   closed   -", "  q2     1.100   none   closed   -",
                         "2 controllers: 0 updated, 0 already current, 0 failed, 2 closed."},
                        &missing))
        << missing << "\n"
        << r.out;
}

// The second Ctrl-C ends at once with the most severe state a controller is left in.
TEST_F(AllCliTest, TheSecondCtrlCEndsAtOnceWithTheMostSevereState) {
    // s1's block writes answered late: its download takes about 15 s; s2 has ended by then.
    bool second = false;
    // No --time-scale here: the download has to last long enough in real time for both interrupts
    // to fall within it. The first text shows s1's download under way, the second is the page's
    // answer to the first interrupt.
    const auto r =
        Cli({"--all", "--yes", "--emulate", "slowreply=3A01,slowby=10ms,place=s1;place=s2"},
            TwoInterrupts("[s1] Download : 5 %",
                          "[s1] Closing when the current step ends (the download", second));
    ASSERT_TRUE(second) << Describe(r);
    ASSERT_TRUE(r.exited) << Describe(r);
    EXPECT_EQ(r.status, 130) << Describe(r);
    const auto lines = Lines(r.out);
    ASSERT_FALSE(lines.empty());
    // s2 has ended by now, so the state reported for the whole run is that of s1, caught in its
    // download.
    EXPECT_EQ(lines.back(),
              "Stopped during the download: the controller is in its boot loader without "
              "application firmware. Run the update again to finish it.")
        << r.out;
    // The stop leaves the stopped update's entry, under its controller's place.
    std::ifstream in(dir_ / "history.jsonl");
    // Place and outcome are looked for in the same line, since each line is one entry; s2's entry
    // must not supply half of the match.
    bool stopped = false;
    for (std::string line; std::getline(in, line);) {
        stopped = stopped || (line.find(R"("place":"s1")") != std::string::npos &&
                              line.find(R"("outcome":"stopped")") != std::string::npos);
    }
    EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace qtc::test
