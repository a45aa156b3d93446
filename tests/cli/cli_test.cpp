// qtc3300-fwupdate-cli run as a separate process against an emulated controller.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "cli/process.h"
#include "support/logind_mock.h"

namespace qtc::test {
namespace {

using namespace std::chrono_literals;

// Runs the program as a child process and checks what an operator or a script gets from it: exit
// status, plain or JSON lines, result file and history. Cli() puts the program's path before the
// arguments and hands RunProcess an optional callback, which is given the child's process id and
// its output while it runs. Tests that need a running copy wait in that callback for a certain
// text, then start other copies, question logind or send SIGINT. Later tests take the real
// single-instance guard or set the system bus address in this process's environment, so they must
// undo both before they end.
const std::string kProgram = QTC_CLI_PROGRAM;
// Real time for each child. The tests check exited before they trust the status, because a child
// that did not end by itself has no exit status to compare.
constexpr auto kLimit = 60s;

// Without a callback the call simply runs the child to its end. A callback may itself call Cli(),
// which is how a second copy is run while the first is still going.
ProcessResult Cli(std::vector<std::string> args,
                  const std::function<void(pid_t, const std::string&)>& on_output = {}) {
    args.insert(args.begin(), kProgram);
    return RunProcess(args, kLimit, on_output);
}

// Opened as binary so that the CR LF line ends can be compared byte for byte. A missing file reads
// as an empty string, so tests that rely on something being absent from the text check separately
// that the file was there.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class CliTest : public ::testing::Test {
  protected:
    CliTest() {
        dir_ = std::filesystem::temp_directory_path() /
               ("qtc-cli-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    ~CliTest() override { std::filesystem::remove_all(dir_); }
    // Only names the path; nothing creates the file here, so its existence after a run shows that
    // the program wrote it.
    std::string ResultFile() const { return (dir_ / "result.txt").string(); }

    std::filesystem::path dir_;
};

TEST_F(CliTest, WholeUpdateEndsWithZeroAndThePlainLinesOfTheCourseInOrder) {
    // An empty scenario still emulates one controller, with default firmware 1.100, which is older
    // than the built-in 1.213. The update therefore runs in full, ten times faster than real time.
    const auto r = Cli({"--emulate", "", "--time-scale", "10", "--result-file", ResultFile()});
    ASSERT_TRUE(r.exited) << Describe(r);
    EXPECT_EQ(r.status, 0) << Describe(r);
    // "Erase Finish!" and "Download Done!" show only when the presence poll's refresh comes
    // before a wait tick's: not part of every course.
    const auto lines = Lines(r.out);
    std::string missing;
    // Only landmarks are listed, and other lines may stand between them. The first is one line of
    // the box as drawn in plain text, where the message is wrapped after "Do". When a landmark is
    // not found in its turn, missing names it for the failure message.
    EXPECT_TRUE(InOrder(
        lines,
        {"| The software is going to update the firmware of multitouch digitizer. "
         "Do |",
         "Erase : 0 %", "Download : 0 %", "Erasing...", "Eras Finish, Wait for controller reset!",
         "Erase : 100 %", "Download : 1 %", "Download : 50 %", "Download : 100 %",
         "Firmware update finished: the controller reports firmware 1.213."},
        &missing))
        << "missing " << missing << "\n"
        << Describe(r);
    // One line per change of a text, never one per block (the image has 1560).
    std::size_t download_lines = 0;
    // The comparison adds 1 for each line that starts with the prefix and 0 for the others.
    for (const auto& line : lines) download_lines += line.rfind("Download : ", 0) == 0;
    // The percentages from 0 to 100 make 101 different texts. The bound leaves room for nine more
    // lines, yet is far below one line for each block.
    EXPECT_LE(download_lines, 110u);
    EXPECT_EQ(lines.back(), "Firmware update finished: the controller reports firmware 1.213.");
    // A successful update writes no result file.
    EXPECT_FALSE(std::filesystem::exists(ResultFile()));
}

TEST_F(CliTest, ControllerAtTheBuiltInVersionGivesTwoAndTheNewerFirmwareBox) {
    const auto r = Cli({"--emulate", "version=1.213", "--time-scale", "100", "--json"});
    ASSERT_TRUE(r.exited) << Describe(r);
    EXPECT_EQ(r.status, 2) << Describe(r);
    const auto lines = Lines(r.out);
    ASSERT_FALSE(lines.empty());
    // The \n inside the raw string is a backslash and an n, the JSON escape, not a line break. The
    // whole line is compared, including that the box does not wait for an answer, which a script
    // could not give.
    EXPECT_EQ(lines.front(),
              R"({"event":"box","caption":"Warning","text":"The current firmware version is )"
              R"(newer than the version in the application.\n You do not need to upgrade the )"
              R"(firmware of the touch device.","owned":false,"waits":false})");
    // Only the start of the object is pinned; the fields after the outcome are left open.
    EXPECT_EQ(lines.back().rfind(R"({"event":"outcome","status":2,"outcome":"not_older")", 0), 0u)
        << lines.back();
    // The window never opened.
    EXPECT_EQ(r.out.find(R"("event":"status")"), std::string::npos);
}

// The firmware here is newer than the built-in one, where the test before has it equal. Both count
// as not older and give 2, and the last plain line must name the controller's version beside the
// built-in one.
TEST_F(CliTest, NothingToUpdateNamesTheControllersVersion) {
    const auto r = Cli({"--emulate", "version=1.300", "--time-scale", "100"});
    ASSERT_TRUE(r.exited) << Describe(r);
    EXPECT_EQ(r.status, 2) << Describe(r);
    const auto lines = Lines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "Nothing to update: the controller's firmware 1.300 is not older than 1.213.");
}

TEST_F(CliTest, ControllerThatNeverComesBackGivesOneAfterTheRetriesWithTheResultFile) {
    const auto r =
        Cli({"--emulate", "noreturn", "--time-scale", "100", "--result-file", ResultFile()});
    ASSERT_TRUE(r.exited) << Describe(r);
    EXPECT_EQ(r.status, 1) << Describe(r);
    std::string missing;
    // The controller goes away at its first restart and does not come back, so each attempt ends
    // in a timeout. The counter in the retry text runs 2, 1, 0 before the final failure, and the
    // outcome names the result file.
    EXPECT_TRUE(
        InOrder(Lines(r.out),
                {"Error log: Wait Erase PnP timeout!", "Error log: Please try again.",
                 "Firmware Update Error, Wait Retry (2)!", "Firmware Update Error, Wait Retry (1)!",
                 "Firmware Update Error, Wait Retry (0)!", "Error log: Wait Download PnP timeout!",
                 "Firmware update FAIL! Please try again!",
                 "Firmware update failed after its retries; result file: " + ResultFile()},
                &missing))
        << "missing " << missing << "\n"
        << Describe(r);
    const std::string file = ReadFile(ResultFile());
    // The start and the end of the file are compared apart from the middle, so a failure shows at
    // once which part differs.
    EXPECT_EQ(file.rfind("FAIL\r\nWait Erase PnP timeout!\r\nPlease try again.\r\n", 0), 0u)
        << file;
    EXPECT_TRUE(file.ends_with("Wait Download PnP timeout!\r\nPlease try again.\r\n")) << file;
    // Every line of the file's log was shown as it was appended.
    std::string shown = "FAIL\r\n";
    // Rebuilds the file from the screen. The prefix "Error log: " is 11 characters long, so "Error
    // log: Please try again." adds "Please try again." and CR LF. Comparing the whole text makes a
    // lost, doubled or reordered line fail, on either side.
    for (const auto& line : Lines(r.out)) {
        if (line.rfind("Error log: ", 0) == 0) shown += line.substr(11) + "\r\n";
    }
    EXPECT_EQ(file, shown);
}

TEST_F(CliTest, NoControllerOnceThePageIsInitialisedGivesSixAndNamesHidlist) {
    // A vendor ID outside the supported-device table: discovery takes nothing.
    const auto r = Cli({"--emulate", "vid=1234", "--time-scale", "100"});
    ASSERT_TRUE(r.exited) << Describe(r);
    EXPECT_EQ(r.status, 6) << Describe(r);
    EXPECT_NE(r.out.find("No controller is held"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("qtc3300-hidlist"), std::string::npos) << r.out;
}

// Two controllers and none chosen: the list of their places, nothing updated. A third,
// outside the supported-device table, is no controller of ours.
TEST_F(CliTest, SeveralControllersGiveEightAndTheirPlaces) {
    // The second controller is in loader mode and so has another product number in its path, 15FF
    // instead of 1501. It still counts as one of the controllers to choose from.
    const auto r = Cli({"--emulate", "place=1-1;mode=loader,place=1-2.3;vid=1234,place=1-4",
                        "--time-scale", "100"});
    ASSERT_TRUE(r.exited) << Describe(r);
    EXPECT_EQ(r.status, 8) << Describe(r);
    EXPECT_NE(r.out.find("More than one controller is attached; none was touched:\n  1-1  "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n  1-2.3  /dev/hidraw1#0003:F1E3:15FF#col02"), std::string::npos)
        << r.out;
    // The ignored device's place must not turn up anywhere in the output, not even in the list of
    // choices.
    EXPECT_EQ(r.out.find("1-4"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Erasing"), std::string::npos) << r.out;
}

// The listing names every supported controller by its place, with what it says of itself;
// a device outside the table is left out. Nothing is updated.
TEST_F(CliTest, ListShowsEveryControllerWithItsVersionsAndWhetherTheBuiltInIsNewer) {
    // Three controllers to list and a fourth that must be left out: one with the default version
    // and its own E text, one in loader mode with its own loader version, one already at the
    // built-in version, and at 1-5 a vendor outside the table.
    const std::string three =
        "place=1-1,e=PANEL-A;mode=loader,place=1-2.3,loaderversion=2.9;"
        "version=1.213,place=1-4;vid=1234,place=1-5";
    const auto plain = Cli({"--emulate", three, "--time-scale", "100", "--list"});
    ASSERT_TRUE(plain.exited) << Describe(plain);
    EXPECT_EQ(plain.status, 0) << Describe(plain);
    // The whole block is matched in one piece, so the order of its rows and the width of the label
    // column are pinned too.
    EXPECT_NE(
        plain.out.find("1-1\n  path        /dev/hidraw0#0003:F1E3:1501#col02\n"
                       "  device      F1E3:1501 \"QTC3300 Touch Controller (emulated)\"\n"
                       "  serial      none\n"
                       "  mode        application\n  firmware    1.100\n"
                       "  texts       E \"PANEL-A\", F \"TC-A2 SIM\"\n"
                       "  loader      1.7\n  built-in    1.213, newer: an update would run\n"),
        std::string::npos)
        << plain.out;
    EXPECT_NE(plain.out.find("1-2.3\n  path        /dev/hidraw1#0003:F1E3:15FF#col02\n"),
              std::string::npos)
        << plain.out;
    EXPECT_NE(plain.out.find("  mode        loader\n"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("  loader      2.9\n"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("1-4\n"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("1.213, not newer: nothing to update"), std::string::npos)
        << plain.out;
    EXPECT_EQ(plain.out.find("1-5"), std::string::npos) << plain.out;

    const auto json = Cli({"--emulate", three, "--time-scale", "100", "--list", "--json"});
    EXPECT_EQ(json.status, 0) << Describe(json);
    // Firmware and built-in version are both 1.213 here, so built_in_newer must be false. The
    // match stops at the opening quote of program_version, which leaves that value free to change.
    EXPECT_NE(
        json.out.find(
            "{\"place\":\"1-4\",\"path\":\"/dev/hidraw2#0003:F1E3:1501#col02\","
            "\"serial\":null,\"vendor\":\"F1E3\",\"product\":\"1501\",\"mode\":\"application\","
            "\"answered\":true,\"firmware_version\":\"1.213\",\"string_e\":"
            "\"QTC3300\",\"string_f\":\"TC-A2 SIM\",\"loader_version\":\"1.7\","
            "\"built_in_version\":\"1.213\",\"built_in_newer\":false,"
            "\"program_version\":\""),
        std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"place\":\"1-2.3\""), std::string::npos) << json.out;

    // An empty listing is not a success: it ends with the status for no controller.
    const auto none = Cli({"--emulate", "vid=1234", "--time-scale", "100", "--list"});
    EXPECT_EQ(none.status, 6) << Describe(none);
    EXPECT_NE(none.out.find("No supported controller is attached"), std::string::npos) << none.out;
}

// The bystander at 1-1 already runs the built-in version: had the gate asked it, the run
// would end with 2; had the page taken it, nothing would be updated.
TEST_F(CliTest, DeviceUpdatesOnlyTheNamedControllerByPlaceOrPath) {
    const std::string two = "version=1.213,place=1-1;place=1-2";
    // The path given ends in col01, while the listings show the same device under col02. Either
    // collection must lead to the controller that owns it.
    for (const std::string device : {"1-2", "/dev/hidraw1#0003:F1E3:1501#col01"}) {
        SCOPED_TRACE(device);
        const auto r = Cli({"--emulate", two, "--time-scale", "100", "--device", device});
        ASSERT_TRUE(r.exited) << Describe(r);
        EXPECT_EQ(r.status, 0) << Describe(r);
        EXPECT_NE(r.out.find("the controller reports firmware 1.213."), std::string::npos) << r.out;
    }
    // A place with nothing attached must not fall back to another controller. The answer lists
    // what is attached, so that the operator can choose again.
    const auto missing = Cli({"--emulate", two, "--time-scale", "100", "--device", "3-9"});
    ASSERT_TRUE(missing.exited) << Describe(missing);
    EXPECT_EQ(missing.status, 6) << Describe(missing);
    EXPECT_NE(missing.out.find("No controller at '3-9'. Controllers attached:\n"
                               "  1-1  /dev/hidraw0#0003:F1E3:1501#col02\n"
                               "  1-2  /dev/hidraw1#0003:F1E3:1501#col02\n"),
              std::string::npos)
        << missing.out;
}

TEST_F(CliTest, BadArgumentsAndBadScenariosGiveFiveAndNameTheBadPart) {
    // Each case needs only the telling part of its message. A scenario of 1999 semicolons stands
    // for 2000 controllers, far over the limit of 64. The \x9b and the 5 are two literals because
    // a hex escape would otherwise take the 5 as one more digit.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"stray"}, "unexpected argument 'stray'"},
        {{"--emulate"}, "option '--emulate' needs a value"},
        {{"--json=1"}, "option '--json' takes no value"},
        {{"--emulate", "", "--time-scale", "0"}, "--time-scale '0'"},
        {{"--emulate", "", "--time-scale", "ten"}, "--time-scale 'ten'"},
        {{"--time-scale", "10"}, "--time-scale needs --emulate"},
        {{"--result-file="}, "--result-file: the path is empty"},
        {{"--emulate", "restart=abc"},
         "--emulate: bad scenario item 'restart=abc': expected a duration like 800ms"},
        {{"--emulate", "version=1.100,frobnicate"}, "'frobnicate'"},
        {{"--emulate", ";restart=abc"}, "--emulate: scenario 2: bad scenario item 'restart=abc'"},
        {{"--emulate", "place=1-1;place=1-1"}, "--emulate: scenario 2: place '1-1' is taken"},
        // The second one's own place, were none given.
        {{"--emulate", "place=sim-2;"}, "--emulate: scenario 2: place 'sim-2' is taken"},
        {{"--emulate", ";place=sim-1"}, "--emulate: scenario 2: place 'sim-1' is taken"},
        {{"--emulate", "place=bt,sharedplace;place=bt"}, "scenario 2: place 'bt' is taken"},
        {{"--emulate", "sharedplace=yes"}, "bad scenario item 'sharedplace=yes': takes no value"},
        {{"--list", "--device", "1-1"}, "--list lists every controller: no --device"},
        {{"--device", ""}, "--device: the place or path is empty"},
        // One value is meant: the last one does not win silently.
        {{"--device", "a", "--device", "b"}, "--device is given twice ('a' and 'b')"},
        {{"--emulate", "", "--emulate", "x"}, "--emulate is given twice"},
        {{"--emulate", "", "--time-scale", "2", "--time-scale=3"}, "--time-scale is given twice"},
        {{"--record-folder", "/tmp", "--record-folder", "/tmp"}, "--record-folder is given twice"},
        // Combinations whose extra option would be ignored.
        {{"--history", "--list"}, "--history takes no other option"},
        {{"--history", "--device", "x"}, "--history takes no other option"},
        {{"--history", "--record", "f"}, ": no --record"},
        {{"--history", "--check"}, "--check changes nothing already: no --history"},
        {{"--list", "--result-file", "F"}, "--list writes no result file: no --result-file"},
        {{"--check", "--result-file", "F"}, "--check writes no result file: no --result-file"},
        {{"--all", "--list"}, "--all updates every controller: no --list"},
        {{"--all", "--result-file", "F"}, "--all writes one result file per controller"},
        // A value from outside is echoed escaped, never as the terminal's own command.
        {{"--device", "\x1b[2J\xff", "--device", "b"}, "('\\x1b[2J\\xff' and 'b')"},
        {{"--\x1b[31mred"}, "unknown option '--\\x1b[31mred'"},
        {{"--emulate", "", "--time-scale",
          "\x9b"
          "5"},
         "--time-scale '\\x9b5'"},
        {{"--emulate", "frob\x1b[2J"}, "'frob\\x1b[2J'"},
        {{"--emulate", std::string(1999, ';')}, "2000 controllers: at most 64 are emulated"},
    };
    for (const auto& c : cases) {
        const auto r = Cli(c.args);
        SCOPED_TRACE(c.message);
        ASSERT_TRUE(r.exited) << Describe(r);
        EXPECT_EQ(r.status, 5) << Describe(r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The bad value is quoted in the message, so a raw escape byte here would mean that it
        // reached the operator's terminal unescaped.
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
        // Without --json the message belongs on standard error alone, which leaves nothing for a
        // script to mistake for output.
        EXPECT_EQ(r.out, "");
    }
}

// With --json a script reads why no update ran from the one object it gets, wherever the
// usage error is found: in the arguments, the scenario, or the records.
TEST_F(CliTest, UsageErrorsUnderJsonEndWithOneOutcomeObject) {
    // An ordinary file where a folder is expected, so the record folder cannot be used. This error
    // is found later than those in the arguments or the scenario.
    const std::string file = (dir_ / "file").string();
    std::ofstream(file) << "x";
    // --json stands before the bad option in one case and after it in another: the error must come
    // out as JSON even when parsing meets the bad option first.
    const struct {
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        {{"--json", "--bogus"}, "unknown option '--bogus'"},
        {{"--bogus", "--json"}, "unknown option '--bogus'"},
        {{"--json", "--device", "a", "--device", "\x1b[2J"}, "--device is given twice"},
        {{"--json", "--emulate", "restart=abc"}, "--emulate: bad scenario item 'restart=abc'"},
        {{"--json", "--emulate", "", "--record-folder", file}, "the record folder: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = Cli(c.args);
        ASSERT_TRUE(r.exited) << Describe(r);
        EXPECT_EQ(r.status, 5) << Describe(r);
        const auto lines = Lines(r.out);
        // Exactly one line, so a script can parse the whole output as a single object. The same
        // text still goes to standard error for a person to read.
        ASSERT_EQ(lines.size(), 1u) << r.out;
        EXPECT_EQ(lines[0].rfind(R"({"event":"outcome","status":5,"outcome":"usage","text":")", 0),
                  0u)
            << lines[0];
        EXPECT_NE(lines[0].find(c.text), std::string::npos) << lines[0];
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    }
    // Its standard output a pipe that no one reads any more: still the usage error's status,
    // not SIGPIPE's.
    const auto gone =
        RunProcess({"/usr/bin/python3", "-c",
                    "import os, subprocess, sys\n"
                    "r, w = os.pipe()\n"
                    "os.close(r)\n"
                    "sys.exit(subprocess.call([sys.argv[1], '--json', '--bogus'], stdout=w))",
                    kProgram},
                   kLimit);
    EXPECT_EQ(gone.status, 5) << Describe(gone);
    EXPECT_NE(gone.err.find("unknown option '--bogus'"), std::string::npos) << Describe(gone);
    // --json as another option's value is no request for JSON.
    const auto value = Cli({"--device", "--json", "--bogus"});
    EXPECT_EQ(value.status, 5) << Describe(value);
    EXPECT_EQ(value.out, "");
}

// A --device that names nothing attached, or a --record that cannot be made, is echoed
// escaped.
TEST_F(CliTest, ADeviceNamedWithControlCharactersIsEchoedEscaped) {
    for (const char* run : {"update", "check"}) {
        SCOPED_TRACE(run);
        std::vector<std::string> args = {"--emulate", "",         "--time-scale",
                                         "100",       "--device", "\x1b[2J\xff"};
        if (std::string(run) == "check") args.push_back("--check");
        const auto r = Cli(args);
        ASSERT_TRUE(r.exited) << Describe(r);
        EXPECT_EQ(r.status, 6) << Describe(r);
        // An update reports a missing controller on standard output and --check on standard error,
        // so both streams are joined before the search.
        EXPECT_NE((r.out + r.err).find("No controller at '\\x1b[2J\\xff'."), std::string::npos)
            << Describe(r);
        EXPECT_EQ((r.out + r.err).find('\x1b'), std::string::npos) << Describe(r);
    }
    // A recording that cannot be opened does not stop the run: the listing still ends with 0, and
    // only standard error tells of it.
    const auto r = Cli({"--emulate", "", "--list", "--record", "/nonexistent/\x1b[2J.jsonl"});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.err.find("no recording: /nonexistent/\\x1b[2J.jsonl"), std::string::npos)
        << Describe(r);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << Describe(r);
}

TEST_F(CliTest, HelpListsTheExitStatuses) {
    const auto r = Cli({"--help"});
    ASSERT_TRUE(r.exited) << Describe(r);
    EXPECT_EQ(r.status, 0);
    // The two leading spaces and the padding are part of the match, so the table's columns are
    // pinned. The last three statuses follow the shell's custom of 128 plus the signal: 2 for
    // SIGINT gives 130, 3 for SIGQUIT gives 131 and 15 for SIGTERM gives 143.
    for (const char* line :
         {"  0    the update finished", "  1    final failure", "  2    start-up refused",
          "  3    another copy", "  4    start-up ended: no mains power", "  5    usage error",
          "  6    no controller is held", "  130  closed with Ctrl-C",
          "  131  closed with SIGQUIT (Ctrl-\\)", "  143  closed with SIGTERM",
          "qtc3300-hidlist"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line;
    }
}

TEST_F(CliTest, CtrlCClosesAsTheOperatorDoes) {
    // The controller stays away for a long while after the erase: the page waits.
    bool sent = false;
    const auto r =
        Cli({"--emulate", "restart=600s", "--time-scale", "10", "--json"},
            [&](pid_t pid, const std::string& out) {
                // The callback sees the output again as it grows, and the text stays in it once it
                // has come. The flag makes sure that only one SIGINT is sent.
                if (!sent && out.find("Wait device response: 1 secs") != std::string::npos) {
                    sent = true;
                    ::kill(pid, SIGINT);
                }
            });
    // Checked first: if the page never reached its wait, no signal was sent and the other checks
    // would say nothing about closing.
    ASSERT_TRUE(sent) << Describe(r);
    ASSERT_TRUE(r.exited) << Describe(r);
    EXPECT_EQ(r.status, 130) << Describe(r);
    const auto lines = Lines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind(R"({"event":"outcome","status":130,"outcome":"closed")", 0), 0u)
        << lines.back();
    // Closed while waiting: no wait ran out.
    EXPECT_EQ(r.out.find("timeout"), std::string::npos);
}

TEST_F(CliTest, SecondCopyGivesThree) {
    std::optional<ProcessResult> second;
    std::optional<ProcessResult> second_json;
    std::vector<ProcessResult> guarded_json;  // --list and --check, which take the guard too
    pid_t holder = 0;
    const auto first =
        Cli({"--emulate", "restart=600s", "--time-scale", "10", "--json"},
            [&](pid_t pid, const std::string& out) {
                // The text shows that the first copy is past start-up, so it holds the guard, and
                // that it is waiting for its controller. Testing second keeps the other copies
                // from being started again on later output.
                if (!second && out.find("Wait device response: 1 secs") != std::string::npos) {
                    holder = pid;
                    // The other copies run to their end inside the callback, and only then is the
                    // first one interrupted. If SIGINT went first, the guard could be free again
                    // before they asked for it.
                    second = Cli({"--emulate", "", "--time-scale", "100"});
                    second_json = Cli({"--emulate", "", "--time-scale", "100", "--json"});
                    for (const char* kind : {"--list", "--check"})
                        guarded_json.push_back(Cli({"--emulate", "", "--json", kind}));
                    ::kill(pid, SIGINT);
                }
            });
    ASSERT_TRUE(second) << Describe(first);
    ASSERT_TRUE(second->exited) << Describe(*second);
    EXPECT_EQ(second->status, 3) << Describe(*second);
    // The refusal names the holder's user. The first copy was started by this process, so the
    // effective user here is the one expected.
    const passwd* user = ::getpwuid(::geteuid());
    ASSERT_NE(user, nullptr);
    const std::string text = "Another copy of the program is running (process " +
                             std::to_string(holder) + ", user " + user->pw_name + ")";
    // Plain text is this one line and nothing else: the refused copy shows no box and no other
    // line before it.
    EXPECT_EQ(second->out, text + "\n") << Describe(*second);
    ASSERT_TRUE(second_json->exited) << Describe(*second_json);
    EXPECT_EQ(second_json->status, 3) << Describe(*second_json);
    EXPECT_NE(second_json->out.find(R"("outcome":"another_copy","text":")" + text + "\""),
              std::string::npos)
        << second_json->out;
    ASSERT_EQ(guarded_json.size(), 2u);
    for (const auto& r : guarded_json) {
        EXPECT_EQ(r.status, 3) << Describe(r);
        // The complete object is compared, with null for both result file fields, since a refused
        // listing or check has none.
        EXPECT_EQ(r.out, R"({"event":"outcome","status":3,"outcome":"another_copy","text":")" +
                             text + R"(","result_file":null,"result_file_error":null})" + "\n")
            << Describe(r);
    }
    // The first copy ends by the signal, which shows that the refused copies did not disturb it.
    EXPECT_EQ(first.status, 130) << Describe(first);
}

// While one copy updates, others are refused before they open anything: one in another
// network namespace (the guard's lock is the machine's), one with --device (whose place is
// resolved under the guard: its recording has no open).
TEST_F(CliTest, ASecondCopyIsRefusedBeforeItOpensAControllerWhereverItRuns) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
    // One refused copy each. Its result stays empty until the callback has run it, so a copy that
    // was never started is told from one that failed.
    struct Second {
        const char* name;
        std::vector<std::string> command;
        bool on_stderr;  // where the refusal is said
        std::optional<ProcessResult> result;
    };
    const std::string record = (dir_ / "second.record").string();
    // An abstract socket name is private to a network namespace, so copies started through unshare
    // could not see a guard made of that alone. The --device case also records its traffic, to
    // show what it opened before it was refused.
    std::vector<Second> seconds = {
        {"another network namespace",
         {"/usr/bin/unshare", "-n", "--", kProgram, "--emulate", "", "--time-scale", "100"},
         false,
         std::nullopt},
        {"--device",
         {kProgram, "--emulate", "", "--time-scale", "100", "--device", "sim-1", "--record",
          record},
         false,
         std::nullopt},
        {"--list in another network namespace",
         {"/usr/bin/unshare", "-n", "--", kProgram, "--emulate", "", "--list"},
         true,
         std::nullopt},
    };
    pid_t holder = 0;
    bool asked = false;
    const auto first =
        Cli({"--emulate", "restart=600s", "--time-scale", "10", "--json"},
            [&](pid_t pid, const std::string& out) {
                if (!asked && out.find("Wait device response: 1 secs") != std::string::npos) {
                    asked = true;
                    holder = pid;
                    // Run one after another while the first copy still waits for its controller
                    // and so holds the guard.
                    for (auto& second : seconds) second.result = RunProcess(second.command, kLimit);
                    ::kill(pid, SIGINT);
                }
            });
    ASSERT_TRUE(asked) << Describe(first);
    const passwd* user = ::getpwuid(::geteuid());
    ASSERT_NE(user, nullptr);
    const std::string text = "Another copy of the program is running (process " +
                             std::to_string(holder) + ", user " + user->pw_name + ")";
    for (const auto& second : seconds) {
        SCOPED_TRACE(second.name);
        ASSERT_TRUE(second.result && second.result->exited);
        EXPECT_EQ(second.result->status, 3) << Describe(*second.result);
        EXPECT_EQ(second.on_stderr ? second.result->err : second.result->out, text + "\n")
            << Describe(*second.result);
    }
    // An empty or missing recording would also lack an open event, so the recording must first be
    // shown to have content.
    ASSERT_FALSE(ReadFile(record).empty());
    EXPECT_EQ(ReadFile(record).find(R"("ev":"open")"), std::string::npos) << ReadFile(record);
    EXPECT_EQ(first.status, 130) << Describe(first);
}

// The guard held by something that is no copy of the program: refused all the same (it
// may be driving a controller), and the message says what holds it.
TEST_F(CliTest, AGuardHeldByWhatIsNoCopyIsNamedAsSuch) {
    // The cases below take the guard's real socket name and its real lock file path, so the test
    // goes on only once it has namespaces of its own.
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs root for namespaces of its own";
    struct Case {
        const char* name;
        std::function<int()> squat;  // returns a descriptor to close after, or -1
        std::string text;
    };
    const std::string lock = "/run/lock/QTC3300_FW_UPDATE.lock";
    const std::vector<Case> cases = {
        {"a socket that does not listen",
         [] {
             // Bound but never set to listen, so the name is taken while any attempt to connect is
             // refused.
             const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             // Zeroed, which also leaves the zero byte at the front of sun_path that marks an
             // abstract name. The name itself is copied in behind it.
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             const std::string name = "QTC3300_FW_UPDATE";
             std::memcpy(address.sun_path + 1, name.data(), name.size());
             // In an abstract address every byte within the length belongs to the name. The length
             // therefore counts the leading zero and the 17 characters and stops there; the size
             // of the whole structure would bind a different name.
             const auto length =
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
             EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), length), 0);
             return fd;
         },
         "The single-instance guard's name is taken by a socket that does not answer, not by a "
         "copy of the program.\n"},
        {"a link in the lock file's place",
         [&] {
             // The link points to a file that exists, so a program that followed it would open
             // that file as its lock. It must name the link and its owner instead.
             EXPECT_EQ(::symlink("/etc/passwd", lock.c_str()), 0);
             return -1;
         },
         "The single-instance guard's lock file cannot be used (" + lock +
             ": it is a symbolic link, owner root).\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = c.squat();
        const auto r = Cli({"--emulate", "", "--time-scale", "100"});
        // Both leftovers go before the first ASSERT, which would leave the test on failure. The
        // next case also needs the name and the path free again. Removing the lock takes away the
        // link, not the file it points to, and a missing file is no error.
        if (fd >= 0) ::close(fd);
        std::filesystem::remove(lock);
        ASSERT_TRUE(r.exited) << Describe(r);
        EXPECT_EQ(r.status, 3) << Describe(r);
        EXPECT_EQ(r.out, c.text) << Describe(r);
    }
}

// Sleep not held off (a bus without logind, no bus at all) is told to the operator once and
// kept in the history, which --history shows; a hold that logind gives is neither.
TEST_F(CliTest, SleepNotHeldOffIsToldAndKeptInTheHistory) {
    // The optional has three states: true for a bus with logind, false for a bus without it, and
    // empty for no bus at all. Only the first can give a hold.
    struct Case {
        const char* name;
        std::optional<bool> logind;  // nullopt: no bus
        bool held;
    };
    const Case cases[] = {
        {"logind holds it", true, true},
        {"a bus without logind", false, false},
        {"no bus", std::nullopt, false},
    };
    const std::string note = R"({"event":"note","text":"Sleep and shutdown could not be held off)";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<LogindMock> bus;
        // The program is led to the test's bus through the environment. For the case with no bus
        // the variable still gets a value, a path where nothing listens, so that the machine's own
        // system bus is not used instead.
        if (c.logind) {
            bus.emplace(*c.logind);
            if (!bus->Unavailable().empty())
                GTEST_SKIP() << "logind's mock: " << bus->Unavailable();
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->Address().c_str(), 1);
        } else {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str(),
                     1);
        }
        const auto r = Cli({"--emulate", "", "--time-scale", "100", "--json"});
        // No record folder is given to any of these runs, so the entries of the cases gather in
        // the same history. This case's entry is the last one, which is why only the last line is
        // looked at.
        const auto history = Cli({"--history", "--json"});
        const auto shown = Cli({"--history"});
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        // The first check that can leave the test comes after the variable is unset, so a failure
        // does not pass this case's bus address on to later tests.
        ASSERT_TRUE(r.exited) << Describe(r);
        EXPECT_EQ(r.status, 0) << Describe(r);
        const std::size_t at = r.out.find(note);
        if (c.held) {
            EXPECT_EQ(at, std::string::npos) << r.out;
        } else {
            ASSERT_NE(at, std::string::npos) << r.out;
            // Searching on from just behind the first note finds a second one if the operator was
            // told twice.
            EXPECT_EQ(r.out.find(note, at + 1), std::string::npos) << "told twice: " << r.out;
        }
        const auto lines = Lines(history.out);
        ASSERT_FALSE(lines.empty()) << Describe(history);
        EXPECT_NE(lines.back().find(std::string(R"("sleep_held":)") + (c.held ? "true" : "false")),
                  std::string::npos)
            << lines.back();
        const std::size_t last = shown.out.rfind("\n20");  // the last entry's first line
        ASSERT_NE(last, std::string::npos) << shown.out;
        // The search starts at the last entry, so a remark on an earlier case's entry does not
        // count. The two sides must be equal: the remark is there exactly when sleep was not held.
        EXPECT_EQ(shown.out.find("sleep and shutdown were not held off", last) != std::string::npos,
                  !c.held)
            << shown.out;
    }
}

// The hold on sleep as logind sees it, on a system bus of the test's own: listed while the
// update runs (between its attempts too), gone once the program has ended.
TEST_F(CliTest, LogindListsTheHoldDuringTheUpdateAndNotAfterIt) {
    LogindMock logind;
    if (!logind.Unavailable().empty()) GTEST_SKIP() << "logind's mock: " << logind.Unavailable();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.Address().c_str(), 1);
    // What logind should list for the program: the actions held off, who holds them, why, and the
    // mode. Comparing the whole list also rejects a second hold beside this one.
    const std::vector<Inhibitor> held = {
        {"sleep:shutdown:idle:handle-lid-switch:handle-suspend-key:handle-hibernate-key:"
         "handle-power-key",
         "QTC3300 FWUpdate", "Updating the touch controller's firmware", "block"}};
    struct Case {
        const char* name;
        const char* scenario;
        const char* when;  // the output at which logind is asked
        bool interrupt;
        int status;
    };
    // Three ways to end: success, failure after the retries, and a close by SIGINT. The slowed
    // replies stretch the download so that it is still going on when logind is asked. The failing
    // case asks at a retry text, between two attempts.
    const Case cases[] = {
        {"success", "mode=loader,slowreply=3A01,slowby=20ms", R"("label":"download","text":" 1 %")",
         false, 0},
        {"final failure", "mode=loader,badecho", "Wait Retry (1)!", false, 1},
        {"close", "mode=loader,slowreply=3A01,slowby=20ms", R"("label":"download","text":" 1 %")",
         true, 130},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The outer optional tells whether logind was asked at all, the inner one is what
        // ListInhibitors gave back. An empty inner value does not equal the expected list, so it
        // fails the comparison.
        std::optional<std::optional<std::vector<Inhibitor>>> during;
        // Scaled by 4 only: logind's answer is awaited on the program's clock.
        const auto r = Cli({"--emulate", c.scenario, "--time-scale", "4", "--json"},
                           [&](pid_t pid, const std::string& out) {
                               if (during || out.find(c.when) == std::string::npos) return;
                               // Asked before the signal is sent, because the program gives up its
                               // hold as it closes.
                               during = logind.ListInhibitors();
                               if (c.interrupt) ::kill(pid, SIGINT);
                           });
        ASSERT_TRUE(r.exited) << Describe(r);
        EXPECT_EQ(r.status, c.status) << Describe(r);
        ASSERT_TRUE(during) << Describe(r);
        EXPECT_EQ(*during, held);
        // Whichever way the program ended, no hold may be left. The next case uses the same mock
        // and would otherwise find this one's entry in its list.
        EXPECT_EQ(logind.AwaitInhibitors({}), std::vector<Inhibitor>{});
    }
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace qtc::test
