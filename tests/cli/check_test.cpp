// --check: whether an update would run, as a script sees it (exit status, objects), and
// that it never sends a controller more than identification questions.
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/process.h"
#include "program_resources.h"

namespace qtc::test {
namespace {

using namespace std::chrono_literals;

// Runs the command-line program as a child process on emulated controllers and judges it from
// outside: exit status, both output streams, and the files it leaves. Each test has a temporary
// folder of its own. Check() points the record folder and the traffic recording into it, and
// CommandsWritten() reads the recording back to see which commands went out. The tests that need
// no recording call RunProcess directly. The expected host name comes from uname and the expected
// image hash from the resources linked into this test, so program and test must be built with the
// same image.
const std::string kProgram = QTC_CLI_PROGRAM;
constexpr auto kLimit = 60s;

class CheckTest : public ::testing::Test {
  protected:
    // The process id and the test's name keep apart tests that run at the same time in different
    // processes. GoogleTest builds the fixture anew for each test, so the running test's info is
    // already set here.
    CheckTest() {
        dir_ = std::filesystem::temp_directory_path() /
               ("qtc-check-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    ~CheckTest() override { std::filesystem::remove_all(dir_); }

    // The extra arguments go last, after --check and the two record options, so each case can add
    // a mode or a choice of controller to the same base command.
    ProcessResult Check(const std::string& scenario, std::vector<std::string> extra) {
        std::vector<std::string> args = {kProgram,   "--emulate",       scenario,
                                         "--check",  "--record-folder", (dir_ / "records").string(),
                                         "--record", Recording()};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunProcess(args, kLimit);
    }
    // One path for the whole test: a test that calls Check() more than once has to remove the file
    // between runs.
    std::string Recording() const { return (dir_ / "traffic.jsonl").string(); }
    // The command bytes of the reports written, in order.
    std::string CommandsWritten() const {
        // A recording that does not exist simply yields no lines, so the result is then an empty
        // string and not an error.
        std::ifstream in(Recording());
        std::string commands;
        for (std::string line; std::getline(in, line);) {
            if (line.find("\"ev\":\"write\"") == std::string::npos) continue;
            const auto at = line.find("\"data\":\"");
            // The 8 skips the text "data":" itself and the 4 skips two bytes of two hex digits
            // each, so the third byte is taken. Data that starts 010245 adds "45 ". Each command
            // thus takes exactly three characters, which the loop over the result relies on.
            if (at != std::string::npos) commands += line.substr(at + 8 + 4, 2) + " ";
        }
        return commands;
    }

    static std::string HostName() {
        // Zeroed first, so that nodename is a terminated string even if uname fills nothing in.
        struct utsname name {};
        ::uname(&name);
        return name.nodename;
    }
    static std::string HostField() { return "\"host\":\"" + HostName() + "\""; }
    static std::string ImageField() {
        return "\"image_sha256\":\"" + std::string(resources::BuiltInImageSha256()) + "\"";
    }

    std::filesystem::path dir_;
};

TEST_F(CheckTest, ExitStatusAndObjectsSayWhetherAnUpdateIsDue) {
    // The fragments are searched for separately, in no set order. An empty err means that standard
    // error is not looked at.
    struct Case {
        std::string scenario;
        std::vector<std::string> extra;
        int status;
        std::vector<std::string> out;  // each must be in the standard output
        std::string err;               // must be in the standard error
    };
    // A semicolon separates controllers and an empty scenario is a controller with the defaults,
    // so ";version=1.213" is an older one, sim-1, beside a current one, sim-2. One controller due
    // is enough for 0, none due gives 2, several with none chosen give 8, and a place that is not
    // there gives 6. The closing brace after update_due pins it as the object's last field.
    const std::vector<Case> cases = {
        {"uniq=S-1", {"--json"}, 0, {"\"serial\":\"S-1\"", "\"update_due\":true}"}, ""},
        {"version=1.213",
         {"--json"},
         2,
         {"\"firmware_version\":\"1.213\"", "\"update_due\":false}"},
         ""},
        {"mode=loader", {}, 0, {"An update is due: 1 of 1 controllers."}, ""},
        {"version=1.213", {}, 2, {"Nothing to update: 0 of 1 controllers are due."}, ""},
        {";version=1.213",
         {"--all", "--json"},
         0,
         {"\"place\":\"sim-1\"", "\"update_due\":true", "\"place\":\"sim-2\""},
         ""},
        {"version=1.300;version=1.213", {"--all"}, 2, {"0 of 2 controllers"}, ""},
        {";version=1.213", {"--device", "sim-2"}, 2, {"sim-2\n", "0 of 1"}, ""},
        {";version=1.213", {}, 8, {}, "give --device or --all"},
        {"", {"--device", "1-9"}, 6, {}, "No controller at '1-9'."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario + (c.extra.empty() ? "" : " " + c.extra.front()));
        // Without this, commands recorded for the case before could be counted as this one's.
        std::filesystem::remove(Recording());
        const auto r = Check(c.scenario, c.extra);
        ASSERT_TRUE(r.exited) << Describe(r);
        EXPECT_EQ(r.status, c.status) << Describe(r);
        for (const auto& text : c.out) EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
        if (!c.err.empty()) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
        // Only 'E', 'F', 'D' and the loader questions; no history, no result file.
        if (c.status == 0 || c.status == 2) {
            // The loop below passes on an empty list without checking anything, so a run that
            // reached a verdict must have asked something. Runs that end with 6 or 8 may have sent
            // nothing.
            EXPECT_FALSE(CommandsWritten().empty());
        }
        // Steps over two digits and a space: "45 46 " has six characters and gives i = 0 and i =
        // 3. The bytes 45, 46 and 44 are the ASCII codes of E, F and D.
        for (std::size_t i = 0; i + 2 < CommandsWritten().size(); i += 3) {
            const std::string command = CommandsWritten().substr(i, 2);
            EXPECT_TRUE(command == "45" || command == "46" || command == "44" || command == "39")
                << CommandsWritten();
        }
        EXPECT_FALSE(std::filesystem::exists(dir_ / "records" / "history.jsonl"));
    }
}

// Each of these options contradicts --check, so the usage status 5 is expected even though the
// rest of the command is valid.
TEST_F(CheckTest, TakesNoResultFileListOrHistory) {
    for (const auto& extra : std::vector<std::vector<std::string>>{
             {"--list"}, {"--history"}, {"--result-file", (dir_ / "r.txt").string()}}) {
        SCOPED_TRACE(extra.front());
        const auto r = Check("", extra);
        ASSERT_TRUE(r.exited) << Describe(r);
        EXPECT_EQ(r.status, 5) << Describe(r);
    }
}

// A fleet's records gathered in one place must still say which machine, which controller,
// which program and which image each entry is of: the host name, the serial number (null
// for none), the program's version and the built-in image's hash.
TEST_F(CheckTest, EachHistoryEntryNamesTheHostControllersSerialProgramAndImage) {
    // The trailing semicolon adds a second controller with the defaults, which has no serial
    // number. That one has to be recorded with null.
    const auto r = RunProcess({kProgram, "--emulate", "uniq=SN-7;", "--all", "--time-scale", "100",
                               "--json", "--record-folder", (dir_ / "records").string()},
                              kLimit);
    ASSERT_TRUE(r.exited) << Describe(r);
    ASSERT_EQ(r.status, 0) << Describe(r);
    std::ifstream in(dir_ / "records" / "history.jsonl");
    std::size_t ends = 0;
    for (std::string line; std::getline(in, line);) {
        // Lines with any other outcome, or with none, are passed over. The count afterwards proves
        // that both updates were seen, since a missing file would not enter the loop at all.
        if (line.find("\"outcome\":\"finished\"") == std::string::npos) continue;
        ++ends;
        const bool first = line.find("\"place\":\"sim-1\"") != std::string::npos;
        EXPECT_NE(line.find(first ? "\"serial\":\"SN-7\"" : "\"serial\":null"), std::string::npos)
            << line;
        // Only the start is matched, so any 1.x version of the program passes.
        EXPECT_NE(line.find("\"program_version\":\"1."), std::string::npos) << line;
        EXPECT_NE(line.find(HostField()), std::string::npos) << line;
        EXPECT_NE(line.find(ImageField()), std::string::npos) << line;
    }
    EXPECT_EQ(ends, 2u);
    const auto shown =
        RunProcess({kProgram, "--history", "--record-folder", (dir_ / "records").string()}, kLimit);
    ASSERT_TRUE(shown.exited) << Describe(shown);
    // The newlines on both sides make this match a whole line of the listing, not a part of a
    // longer one.
    EXPECT_NE(shown.out.find("\n  host " + HostName() + "\n"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("\n  built-in image sha256 " +
                             std::string(resources::BuiltInImageSha256()) + "\n"),
              std::string::npos)
        << shown.out;
}

// Every object of --list and --check, and every block of their plain text, says which
// machine and which image it is of, so that listings gathered from a fleet stand alone.
TEST_F(CheckTest, ListingsAndChecksNameTheHostAndTheImage) {
    const std::string plain_host = "\n  host        " + HostName() + "\n";
    const std::string plain_image =
        "\n  image       sha256 " + std::string(resources::BuiltInImageSha256()) + "\n";
    const struct {
        std::vector<std::string> mode;
        std::vector<std::string> expected;
    } cases[] = {
        {{"--list", "--json"}, {HostField(), ImageField()}},
        {{"--check", "--all", "--json"}, {HostField(), ImageField()}},
        {{"--list"}, {plain_host, plain_image}},
        {{"--check", "--all"}, {plain_host, plain_image}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode.front() + " " + c.mode.back());
        std::vector<std::string> args = {kProgram, "--emulate", "place=1-1;place=1-2"};
        args.insert(args.end(), c.mode.begin(), c.mode.end());
        const auto r = RunProcess(args, kLimit);
        ASSERT_TRUE(r.exited) << Describe(r);
        // --check also gives 0 here, because both controllers have the default firmware, which is
        // older than the built-in one.
        EXPECT_EQ(r.status, 0) << Describe(r);
        for (const auto& text : c.expected) {
            // Once for each of the two controllers.
            const auto first = r.out.find(text);
            ASSERT_NE(first, std::string::npos) << text << "\n" << r.out;
            // Searching on from first + 1 demands a second occurrence. More than two would pass as
            // well.
            EXPECT_NE(r.out.find(text, first + 1), std::string::npos) << text << "\n" << r.out;
        }
    }
}

}  // namespace
}  // namespace qtc::test
