// Where qtc3300-fwupdate-cli keeps its records, checked before it sends anything, and what
// it says about them: the result file, exit status 7, the history and --history.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "cli/process.h"

namespace qtc::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = QTC_CLI_PROGRAM;

// Binary mode keeps the CR LF ends of the result file as they are on the disk. A file that is
// missing or cannot be opened reads as an empty string, so a test that cares looks for content and
// not just for a successful read.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The hidraw numbers as "N": as with the kernel's, the boot loader's node takes the next number
// when the program still holds the application's open as the boot loader joins, and that
// depends on the machine's load.
std::string AnyNode(std::string text) {
    static const std::string node = "/dev/hidraw";
    // The search goes on behind each replaced number, so a text with several nodes is covered in
    // one pass: "/dev/hidraw12#0003" becomes "/dev/hidrawN#0003".
    for (auto at = text.find(node); at != std::string::npos; at = text.find(node, at)) {
        at += node.size();
        // When the digits run to the end of the text the search gives npos; the minimum turns that
        // into the text's size, so that end - at is a true length.
        const auto end = std::min(text.find_first_not_of("0123456789", at), text.size());
        // A node without digits is left alone. That also makes a second pass harmless: a text that
        // already says "/dev/hidrawN" comes out the same, which lets the tests write their wanted
        // lines in that form.
        if (end > at) text.replace(at, end - at, "N");
    }
    return text;
}
// The same for a list of lines, so that a whole trace or history can be compared line by line
// whatever numbers the nodes got.
std::vector<std::string> AnyNode(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(AnyNode(line));
    return out;
}

// A folder of the test's own, which is also the record folder of the programs it runs.
class RecordsTest : public OwnRecordFolderTest {
  protected:
    RecordsTest() : OwnRecordFolderTest("qtc-records-test", "records") {}
    // The ends of the updates, without the lines of their course.
    std::vector<std::string> History() const {
        // history.jsonl holds lines written in the course of an update beside the line of its end.
        // The former are told by their outcome and dropped, the order of the rest is kept, and a
        // history that does not exist gives an empty list.
        std::vector<std::string> ends;
        for (auto& line : Lines(ReadFile(std::filesystem::path(Records()) / "history.jsonl")))
            if (line.find(R"("outcome":"in_progress")") == std::string::npos)
                ends.push_back(std::move(line));
        return ends;
    }
};

// Each path is refused for a reason of its own, and the run has to end with status 5 and that
// reason on stderr before the emulated controller is touched.
TEST_F(RecordsTest, ABadResultFileIsAUsageErrorBeforeAnythingIsSent) {
    { std::ofstream(dir_ / "victim") << "keep"; }
    // The link has a real target with known content, so a program that followed it would be found
    // out by the check of "victim" at the end.
    fs::create_symlink(dir_ / "victim", dir_ / "link");
    ::mkfifo((dir_ / "fifo").c_str(), 0644);
    // The reasons are looked for as parts of stderr, so a fragment such as the fifo's is enough. A
    // missing folder is named with a slash behind it.
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {dir_.string(), dir_.string() + " is a folder"},
        {(dir_ / "missing" / "r.txt").string(),
         "the folder " + (dir_ / "missing").string() + "/ does not exist"},
        {"/proc/r.txt", "the folder /proc/ takes no new files"},
        {(dir_ / "link").string(), (dir_ / "link").string() + " is a symbolic link"},
        {(dir_ / "fifo").string(), " is not a regular file"},
        {"/dev/null", "/dev/null is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto r =
            Cli({"--emulate", "", "--time-scale", "100", "--json", "--result-file", c.path});
        // Opening a fifo to write waits until somebody reads from it, so a program that opened
        // first and checked afterwards would hang on that case instead of exiting.
        ASSERT_TRUE(r.exited) << Describe(r);
        EXPECT_EQ(r.status, 5) << Describe(r);
        // The message has to name the option with its path as well as the reason, so that the
        // operator sees which argument to change.
        EXPECT_NE(r.err.find("--result-file " + c.path + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        // Not even the first box: the one object that says why.
        EXPECT_EQ(Lines(r.out).size(), 1u) << r.out;
        // rfind with position 0 can match at the start only, so this asks whether the output
        // begins with the text, without fixing the rest of the object.
        EXPECT_EQ(r.out.rfind(R"({"event":"outcome","status":5,"outcome":"usage")", 0), 0u)
            << r.out;
    }
    EXPECT_EQ(ReadFile(dir_ / "victim"), "keep");
}

// Two refusals without --result-file: a record folder that cannot come into being, and a link in a
// good record folder under the default name of the result file.
TEST_F(RecordsTest, ARecordFolderThatCannotBeMadeOrALinkInItIsAUsageError) {
    { std::ofstream(dir_ / "taken") << "x"; }
    ::setenv("QTC_TEST_RECORD_FOLDER", (dir_ / "taken" / "records").c_str(), 1);
    // The folder would have to be made below a regular file, which fails for root too; a folder
    // closed by its permissions would not stop a test run as root.
    auto r = Cli({"--emulate", "", "--time-scale", "100"});
    ASSERT_TRUE(r.exited) << Describe(r);
    EXPECT_EQ(r.status, 5) << Describe(r);
    EXPECT_NE(r.err.find("the record folder: the folder " + (dir_ / "taken").string()),
              std::string::npos)
        << r.err;
    // Without --json a usage error speaks on stderr alone and leaves stdout empty.
    EXPECT_EQ(r.out, "");

    // A link planted where the result file goes by default.
    ::setenv("QTC_TEST_RECORD_FOLDER", Records().c_str(), 1);
    fs::create_directory(Records());
    // The mode is set outright because the umask decides what create_directory leaves. A folder
    // that others may write is refused for that, and the run would then stop before it came to the
    // link.
    fs::permissions(Records(), fs::perms::owner_all);
    fs::create_symlink(dir_ / "taken", fs::path(Records()) / "FW_UpdateResult.txt");
    r = Cli({"--emulate", "", "--time-scale", "100"});
    EXPECT_EQ(r.status, 5) << Describe(r);
    // Here the file is called "the result file" and not by an option, since none was given.
    EXPECT_NE(
        r.err.find("the result file: " + Records() + "/FW_UpdateResult.txt is a symbolic link"),
        std::string::npos)
        << r.err;
    // The target of the link still has its one letter: the default result file was not written
    // through it.
    EXPECT_EQ(ReadFile(dir_ / "taken"), "x");
}

// An update that fails for good leaves its account in three places, which have to agree: the last
// line on the screen, the result file and one entry in the history.
TEST_F(RecordsTest, AFinalFailureGoesIntoTheRecordFolderAndTheHistory) {
    const auto r = Cli({"--emulate", "noreturn", "--time-scale", "100"});
    ASSERT_TRUE(r.exited) << Describe(r);
    EXPECT_EQ(r.status, 1) << Describe(r);
    const std::string file = Records() + "/FW_UpdateResult.txt";
    EXPECT_EQ(Lines(r.out).back(),
              "Firmware update failed after its retries; result file: " + file);
    EXPECT_EQ(ReadFile(file).rfind("FAIL\r\nWait Erase PnP timeout!\r\n", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(Records().c_str(), &st), 0);
    // The program made this folder itself, and nobody but its owner may enter it. The mask takes
    // away the bits of the file type, which st_mode holds as well.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const auto history = History();
    ASSERT_EQ(history.size(), 1u);
    // The entry is looked at in parts because its times differ from run to run. Each part spans
    // neighbouring fields, so their order is held fixed too.
    for (
        const char* part :
        {R"("path":"/dev/hidraw0#0003:F1E3:1501#col02","vendor_id":"F1E3","product_id":"1501")",
         R"("string_e":"QTC3300","string_f":"TC-A2 SIM","version_before":"1.100")",
         R"({"status":"Wait device response: 60 secs","log":["Wait Erase PnP timeout!","Please try again."]})",
         R"("outcome":"failed","exit_status":1,"left":null)"}) {
        EXPECT_NE(history[0].find(part), std::string::npos) << part << "\n" << history[0];
    }
    // The closing brace straight after null also shows that this entry ends without a "reason"
    // field, unlike those of a failed write.
    EXPECT_NE(history[0].find(R"("result_file":")" + file + R"(","result_file_error":null})"),
              std::string::npos)
        << history[0];
}

// Why a step failed, as its channel told, in the history and the trace beside the texts of
// the error log, which stay as they are, and in the result file nothing of it.
TEST_F(RecordsTest, AFailedWriteOrAVanishedDeviceGivesItsReasonInTheHistoryAndTheTrace) {
    // The channel's reason ends with the path of the boot loader's node, which has another product
    // number (15FF) than the application's (1501). The node's number is already written as N to
    // match what AnyNode gives.
    const std::string loader = " (/dev/hidrawN#0003:F1E3:15FF#col02)";
    const struct {
        const char* scenario;
        std::string reason;
    } cases[] = {
        {"writefail=3A01",
         "write report 3A01: the emulated controller failed the write (writefail)" + loader},
        {"unplug=3A01@30,replug=600s", "write report 3A01: the device has gone" + loader},
    };
    const std::string history_file = Records() + "/history.jsonl";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        // Each case begins without a history, so the single entry asked for below is its own and
        // not the one of the case before.
        std::filesystem::remove(history_file);
        const auto r = Cli({"--emulate", c.scenario, "--time-scale", "100", "--trace"});
        ASSERT_TRUE(r.exited) << Describe(r);
        EXPECT_EQ(r.status, 1) << Describe(r);
        const auto traced = AnyNode(Lines(r.err));
        // The reason has to be a whole line of the trace, equal from end to end, and not just a
        // part of one.
        EXPECT_NE(std::find(traced.begin(), traced.end(), c.reason), traced.end()) << r.err;
        const auto history = AnyNode(History());
        ASSERT_EQ(history.size(), 1u);
        const std::string json_reason = "\"reason\":\"" + c.reason + "\"";
        // "Downalod" is the text the program writes, here and in the result file. It is compared
        // letter by letter, so a change of spelling on one side alone breaks the test.
        EXPECT_NE(history[0].find(R"({"status":"Downloading Fail!","log":["Downalod Fail: )"),
                  std::string::npos)
            << history[0];
        // The reason is kept twice: here as the last field of an attempt, behind its log, and
        // below as the last field of the whole entry.
        EXPECT_NE(history[0].find("\"]," + json_reason + "}"), std::string::npos) << history[0];
        EXPECT_NE(history[0].find(R"("result_file_error":null,)" + json_reason + "}"),
                  std::string::npos)
            << history[0];
        const std::string result = ReadFile(Records() + "/FW_UpdateResult.txt");
        EXPECT_EQ(result.rfind("FAIL\r\nDownalod Fail: Page: ", 0), 0u) << result;
        // The result file keeps its plain form: neither the name of the field nor the words of the
        // reason may slip into it.
        EXPECT_EQ(result.find("reason"), std::string::npos) << result;
        EXPECT_EQ(result.find("write report"), std::string::npos) << result;

        const auto plain = Cli({"--history"});
        EXPECT_TRUE(InOrder(AnyNode(Lines(plain.out)),
                            {"  attempt 1: Downloading Fail!", "    reason: " + c.reason}))
            << plain.out;
    }
}

// --trace=AREA[:LEVEL],... and QTC3300_TRACE choose the trace's lines; without either the
// program traces nothing, as it always did.
TEST_F(RecordsTest, TheTraceTakesTheAreasAndLevelsNamed) {
    // The four sample lines differ in area or level: this one belongs to the page area, the next
    // three to transport. Of those, the reason is shown at the error level, the leaving at info
    // and the exchange at detail only.
    const std::string page_info = "ZORA : EnumerateHidDevices...OK";
    const std::string reason =
        "write report 3A01: the emulated controller failed the write (writefail) "
        "(/dev/hidrawN#0003:F1E3:15FF#col02)";
    const std::string detail = "exchange of report 45: reply (/dev/hidraw0#0003:F1E3:1501#col02)";
    // The application's leaving for its boot loader: an expected end of the reads.
    const std::string left = "read report: the device has gone (/dev/hidraw0#0003:F1E3:1501#col02)";
    // A bare --trace shows page and transport lines although the variable names just platform, so
    // the variable does not narrow the option. It stops short of detail, while "transport:error"
    // keeps the failed write and drops the leaving, and "page" in the variable works without any
    // option.
    const struct {
        std::vector<std::string> args;
        const char* variable;  // QTC3300_TRACE; nullptr: unset
        std::vector<std::string> traced;
        std::vector<std::string> not_traced;
    } cases[] = {
        {{"--emulate", "writefail=3A01"}, nullptr, {}, {page_info, reason}},
        {{"--emulate", "writefail=3A01", "--trace"},
         "platform",
         {page_info, reason, left},
         {detail}},
        {{"--emulate", "writefail=3A01", "--trace=transport:error"},
         nullptr,
         {reason},
         {page_info, left}},
        {{"--emulate", "writefail=3A01"}, "page", {page_info}, {reason}},
        {{"--emulate", "", "--trace=transport:detail"}, nullptr, {detail}, {page_info}},
        {{"--emulate", "", "--trace=all:detail"}, "", {detail, page_info}, {}},
    };
    for (const auto& c : cases) {
        // The variable may be a null pointer, which must not be added to a string, hence the
        // choice of an empty text.
        SCOPED_TRACE(testing::PrintToString(c.args) + (c.variable ? c.variable : ""));
        // The program takes its environment from this process. The variable is therefore set or
        // cleared before each run, whatever the caller of the tests had in it, and cleared after
        // it so that it does not reach the next case.
        if (c.variable) {
            ::setenv("QTC3300_TRACE", c.variable, 1);
        } else {
            ::unsetenv("QTC3300_TRACE");
        }
        auto args = c.args;
        args.insert(args.end(), {"--time-scale", "100"});
        const auto r = Cli(args);
        ::unsetenv("QTC3300_TRACE");
        ASSERT_TRUE(r.exited) << Describe(r);
        // Both sides go through AnyNode, so a wanted line written with hidraw0 also matches when
        // the machine gave the node another number.
        const auto lines = AnyNode(Lines(r.err));
        for (const auto& line : c.traced)
            EXPECT_NE(std::find(lines.begin(), lines.end(), AnyNode(line)), lines.end())
                << line << "\n"
                << r.err;
        for (const auto& line : c.not_traced)
            EXPECT_EQ(std::find(lines.begin(), lines.end(), AnyNode(line)), lines.end())
                << line << "\n"
                << r.err;
    }

    // The message names where the bad value came from, the option or the variable, and lists the
    // words that would have been accepted where one was not known.
    const struct {
        const char* option;
        const char* variable;
        std::string error;
    } refused[] = {
        {"--trace=usb", nullptr, "--trace: unknown area 'usb' (transport, page, platform, all)"},
        {"--trace=", nullptr, "--trace: no area named"},
        {"--json", "page:loud", "QTC3300_TRACE: unknown level 'loud' (off, error, info, detail)"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.option);
        // No branch to clear the variable is needed: the loop above and each round here end with
        // unsetenv.
        if (c.variable) ::setenv("QTC3300_TRACE", c.variable, 1);
        const auto r = Cli({"--emulate", "", c.option});
        ::unsetenv("QTC3300_TRACE");
        ASSERT_TRUE(r.exited) << Describe(r);
        EXPECT_EQ(r.status, 5) << Describe(r);
        const auto lines = Lines(r.err);
        ASSERT_FALSE(lines.empty()) << Describe(r);
        // The refusal has to be the first line on stderr; what may follow it is left open.
        EXPECT_EQ(lines.front(), "qtc3300-fwupdate-cli: " + c.error) << r.err;
        // Under --json the refusal is the one usage outcome, and nothing else.
        if (std::string(c.option) == "--json") {
            EXPECT_EQ(Lines(r.out).size(), 1u) << r.out;
            EXPECT_NE(r.out.find("\"outcome\":\"usage\""), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.out, "");
        }
    }
}

// The result file is looked at twice, before the update and again when it is written. The path is
// free at the start and passes the first look; the link is put there in the middle, so the second
// one has to catch it.
TEST_F(RecordsTest, AResultFileTurnedIntoALinkDuringTheUpdateIsRefusedAndGivesSeven) {
    const fs::path result = dir_ / "result.txt";
    { std::ofstream(dir_ / "victim") << "keep"; }
    bool planted = false;
    const auto r = Cli({"--emulate", "noreturn", "--time-scale", "100", "--json", "--result-file",
                        result.string()},
                       [&](pid_t, const std::string& out) {
                           // The flag lets this happen once. The text may still be in the output
                           // at a later call, and create_symlink throws when the name is already
                           // taken.
                           if (!planted && out.find("Wait Retry (0)") != std::string::npos) {
                               planted = true;
                               fs::create_symlink(dir_ / "victim", result);
                           }
                       });
    // Without this a run in which the awaited text did not come would fail further down with a
    // misleading message about its status.
    ASSERT_TRUE(planted) << Describe(r);
    ASSERT_TRUE(r.exited) << Describe(r);
    // The same failure gives 1 when its result file can be written; 7 tells the caller that there
    // is no file to read.
    EXPECT_EQ(r.status, 7) << Describe(r);
    EXPECT_EQ(ReadFile(dir_ / "victim"), "keep");
    // The link is still there: it was neither followed nor replaced by a file.
    EXPECT_TRUE(fs::is_symlink(result));
    const std::string reason = result.string() + " is a symbolic link";
    // The outcome stays "failed" although the status is 7, and the reason is given both in the
    // sentence for people and in a field of its own, with result_file null.
    EXPECT_EQ(Lines(r.out).back(),
              R"({"event":"outcome","status":7,"outcome":"failed","text":"Firmware update failed )"
              R"(after its retries, and the result file could not be written: )" +
                  reason + R"(.","result_file":null,"result_file_error":")" + reason + R"("})");
    // The history is written even though the result file was not, and carries the same reason.
    const auto history = History();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_NE(history[0].find(R"("exit_status":7,"left":null,"result_file":null,)"
                              R"("result_file_error":")" +
                              reason + "\"}"),
              std::string::npos)
        << history[0];
}

// Four runs, of which three leave an entry: one that finishes, one that fails and one that is
// closed with Ctrl-C. The entries are then read back as JSON and as text.
TEST_F(RecordsTest, HistoryListsSuccessesFailuresAndClosesNewestLast) {
    ASSERT_EQ(Cli({"--emulate", "newversion=1.300", "--time-scale", "100"}).status, 0);
    ASSERT_EQ(Cli({"--emulate", "mode=loader,erasefail", "--time-scale", "100"}).status, 1);
    bool sent = false;
    const auto closed =
        Cli({"--emulate", "restart=600s", "--time-scale", "10", "--json"},
            [&](pid_t pid, const std::string& out) {
                // Exactly one signal may be sent: a second Ctrl-C has a meaning of its own and
                // would end the update as "stopped" instead of "closed".
                if (!sent && out.find("Wait device response: 1 secs") != std::string::npos) {
                    sent = true;
                    ::kill(pid, SIGINT);
                }
            });
    // 130 is 128 plus 2, the number of SIGINT, as shells report it. Here the program exits with it
    // by itself.
    ASSERT_EQ(closed.status, 130) << Describe(closed);
    // Nothing to update: no entry.
    ASSERT_EQ(Cli({"--emulate", "version=1.213", "--time-scale", "100"}).status, 2);

    const auto json = Cli({"--history", "--json"});
    ASSERT_TRUE(json.exited) << Describe(json);
    EXPECT_EQ(json.status, 0) << Describe(json);
    const auto lines = Lines(json.out);
    // With --json the history is passed on line by line as it stands in the file, without the
    // lines of the course of updates that have an end.
    ASSERT_EQ(lines, History());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(R"("version_before":"1.100","version_after":"1.300")"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(R"("outcome":"finished")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(R"({"status":"Downloading Fail!","log":["Erase Firmware Fail!"]})"),
              std::string::npos)
        << lines[1];
    EXPECT_NE(lines[1].find(R"("outcome":"failed","exit_status":1)"), std::string::npos);
    EXPECT_NE(lines[2].find(R"("outcome":"closed","exit_status":130)"), std::string::npos)
        << lines[2];

    const auto plain = Cli({"--history"});
    EXPECT_EQ(plain.status, 0) << Describe(plain);
    std::string missing;
    // The list leaves out lines between its members, such as attempts 2 and 3. The firmware line
    // comes from the first run, the attempts and the result file from the second, which shows that
    // older entries come first.
    EXPECT_TRUE(InOrder(
        Lines(plain.out),
        {"History of updates: " + Records() + "/history.jsonl",
         "  firmware 1.100 -> 1.300, identification \"QTC3300\" \"TC-A2 SIM\"",
         "  attempt 1: Downloading Fail!", "    Erase Firmware Fail!",
         "  attempt 4: Downloading Fail!", "  result file: " + Records() + "/FW_UpdateResult.txt"},
        &missing))
        << missing << "\n"
        << plain.out;
    const auto outcomes = Lines(plain.out);
    std::vector<std::string> heads;
    // An entry's head begins with its date and so with "20", while its details are indented. What
    // follows the first two spaces in a row is the outcome, as in "failed (exit status 1)".
    for (const auto& line : outcomes)
        if (line.starts_with("20")) heads.push_back(line.substr(line.find("  ") + 2));
    EXPECT_EQ(heads, (std::vector<std::string>{"finished", "failed (exit status 1)",
                                               "closed (exit status 130)"}));
    // Emulated runs say so, in the file and on the screen.
    for (const auto& line : lines) EXPECT_NE(line.find(R"("emulated":true)"), std::string::npos);
    EXPECT_NE(plain.out.find("  controller /dev/hidraw0#0003:F1E3:1501#col02 at sim-1 "
                             "(F1E3:1501), emulated\n"),
              std::string::npos)
        << plain.out;
}

TEST_F(RecordsTest, TheSecondCtrlCRecordsTheUpdateInCourseAsStopped) {
    // Block writes answered late: the download takes about 15 s.
    bool second = false;
    const auto stopped =
        Cli({"--emulate", "slowreply=3A01,slowby=10ms"},
            TwoInterrupts("Download : 5 %", "Closing when the current step ends (the download",
                          second));
    // Both interrupts must have gone out; status 130 alone would not tell, since an update closed
    // by a single one ends with it too.
    ASSERT_TRUE(second) << Describe(stopped);
    ASSERT_EQ(stopped.status, 130) << Describe(stopped);

    const auto json = Cli({"--history", "--json"});
    ASSERT_EQ(json.status, 0) << Describe(json);
    const auto lines = Lines(json.out);
    ASSERT_EQ(lines.size(), 1u) << json.out;
    // The entry has an empty version_after and no result file, and its "left" field tells in what
    // state the controller was left and how to go on.
    for (
        const char* part :
        {R"("version_before":"1.100","version_after":"","attempts":[{"status":"Erase Finish!","log":[]}])",
         R"("outcome":"stopped","exit_status":130,"left":"Stopped during the download: the )"
         R"(controller is in its boot loader without application firmware. Run the update )"
         R"(again to finish it.","result_file":null,"result_file_error":null})"}) {
        EXPECT_NE(lines[0].find(part), std::string::npos) << part << "\n" << lines[0];
    }
    // The end, written by the signal handler, is a time like the start and not before it.
    const auto start_at = lines[0].find(R"({"start":")");
    const auto end_at = lines[0].find(R"(","end":")");
    ASSERT_EQ(start_at, 0u) << lines[0];
    ASSERT_NE(end_at, std::string::npos) << lines[0];
    // The opening {"start":" is 10 characters long and the piece between the two times 9, which
    // gives the offsets here and in the next line. The end is cut to the length of the start.
    const std::string start = lines[0].substr(10, end_at - 10);
    const std::string end = lines[0].substr(end_at + 9, start.size());
    ASSERT_EQ(start.size(), 20u) << lines[0];
    // The closing quote and comma right behind the cut prove that the end is exactly as long as
    // the start.
    EXPECT_EQ(lines[0].substr(end_at + 9 + start.size(), 2), "\",") << lines[0];
    // Both times have the same width and begin with the year, so comparing them as strings
    // compares them in time. The check of the year below catches a wrong number that is too large,
    // which this one would let through.
    EXPECT_GE(end, start);
    EXPECT_LT(end.substr(0, 4), "2100");
    // Erased and not written again: the version read before is not claimed as the one after.
    const auto plain = Cli({"--history"});
    EXPECT_NE(plain.out.find("  firmware 1.100 -> none (in its boot loader)"), std::string::npos)
        << plain.out;
}

TEST_F(RecordsTest, HistoryWithNothingRecordedOrATornLine) {
    const auto empty = Cli({"--history"});
    EXPECT_EQ(empty.status, 0) << Describe(empty);
    EXPECT_EQ(Lines(empty.out),
              (std::vector<std::string>{"History of updates: " + Records() + "/history.jsonl",
                                        "No update has been recorded yet."}));
    EXPECT_FALSE(fs::exists(Records()));  // reading makes nothing

    ASSERT_EQ(Cli({"--emulate", "mode=loader,erasefail", "--time-scale", "100"}).status, 1);
    const fs::path file = fs::path(Records()) / "history.jsonl";
    { std::ofstream(file, std::ios::app) << "{\"start\":\"20"; }
    // The number of the torn line is counted and not written down, because the lines of the
    // update's course stand in the file too. The torn piece is the last line, so the count is its
    // number, starting from 1.
    const std::size_t torn = Lines(ReadFile(file)).size();
    const auto json = Cli({"--history", "--json"});
    const auto lines = Lines(json.out);
    // One line for the end of the failed update and one for the torn piece: a line that cannot be
    // read is reported in its place and does not hide the others.
    ASSERT_EQ(lines.size(), 2u) << json.out;
    EXPECT_EQ(lines[1], R"({"unreadable_line":)" + std::to_string(torn) + "}");
    EXPECT_NE(Cli({"--history"}).out.find("line " + std::to_string(torn) + " cannot be read"),
              std::string::npos);
    // The next update begins on a line of its own: the torn one stays alone, unreadable, and
    // the new entry is kept whole after it.
    ASSERT_EQ(Cli({"--emulate", "newversion=1.300", "--time-scale", "100"}).status, 0);
    // Line numbers start from 1 and the vector from 0. Had the new entry been added straight
    // behind the piece, this line would hold both and the new entry would be lost with it.
    EXPECT_EQ(Lines(ReadFile(file))[torn - 1], "{\"start\":\"20");
    const auto after = Lines(Cli({"--history", "--json"}).out);
    ASSERT_EQ(after.size(), 3u) << ReadFile(file);
    EXPECT_EQ(after[1], R"({"unreadable_line":)" + std::to_string(torn) + "}");
    EXPECT_NE(after[2].find(R"("outcome":"finished")"), std::string::npos) << after[2];
    // Only --json goes with it.
    const auto bad = Cli({"--history", "--emulate", ""});
    EXPECT_EQ(bad.status, 5);
    EXPECT_NE(bad.err.find("--history takes no other option"), std::string::npos) << bad.err;
}

// history.jsonl is checked before anything is sent, as the result file is: an update
// whose end could not be recorded does not begin.
TEST_F(RecordsTest, ABadHistoryIsAUsageErrorBeforeAnythingIsSent) {
    fs::create_directories(Records());
    // The folder has to pass its own check, or the runs would be refused for the folder and not
    // reach the history.
    fs::permissions(Records(), fs::perms::owner_all);
    const std::string history = Records() + "/history.jsonl";
    { std::ofstream(dir_ / "victim") << "keep"; }
    // Each case makes another kind of object under the name of the history. The reason follows
    // directly on the path in the message, so it starts with a space.
    const struct {
        const char* name;
        std::function<void()> plant;
        std::string reason;
    } cases[] = {
        {"link", [&] { fs::create_symlink(dir_ / "victim", history); }, " is a symbolic link"},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(history.c_str(), 0644), 0); }, " is not a regular file"},
        {"folder", [&] { fs::create_directory(history); }, " is a folder"},
        {"second name", [&] { fs::create_hard_link(dir_ / "victim", history); },
         " has other names (hard links)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all takes a file, a link or a folder alike and does not mind when nothing is
        // there, as in the first round. For a link or a second name it removes that name and
        // leaves the victim.
        fs::remove_all(history);
        c.plant();
        const auto r = Cli({"--emulate", "", "--time-scale", "100", "--json"});
        ASSERT_TRUE(r.exited) << Describe(r);
        EXPECT_EQ(r.status, 5) << Describe(r);
        EXPECT_NE(r.err.find("the history: " + history + c.reason), std::string::npos) << r.err;
        // Not even the first box: the one object that says why.
        EXPECT_EQ(Lines(r.out).size(), 1u) << r.out;
        EXPECT_EQ(r.out.rfind(R"({"event":"outcome","status":5,"outcome":"usage")", 0), 0u)
            << r.out;
    }
    // This covers the symbolic and the hard link together: a line added under either name would
    // have ended up in this file.
    EXPECT_EQ(ReadFile(dir_ / "victim"), "keep");
}

// Killed at once (SIGKILL, a crash, a power loss): the update's line of course is on the disk,
// and says what it was doing; --history and the next run tell it was interrupted.
TEST_F(RecordsTest, AKilledUpdateIsShownAsInterruptedWithItsStep) {
    bool killed = false;
    const auto r =
        Cli({"--emulate", "slowreply=3A01,slowby=10ms"}, [&](pid_t pid, const std::string& out) {
            if (!killed && out.find("Download : 5 %") != std::string::npos) {
                killed = true;
                ::kill(pid, SIGKILL);
            }
        });
    ASSERT_TRUE(killed) << Describe(r);
    // SIGKILL cannot be caught, so the program had no chance to write an end. What the history
    // tells below was on the disk before the signal.
    EXPECT_EQ(r.signal, SIGKILL) << Describe(r);

    const auto plain = Cli({"--history"});
    EXPECT_EQ(plain.status, 0) << Describe(plain);
    // The time of the end is not known and is shown as a question mark; the step comes from the
    // last line written in the course of the update.
    EXPECT_NE(plain.out.find(" to ?  interrupted during the download\n"), std::string::npos)
        << plain.out;
    EXPECT_NE(plain.out.find("  firmware 1.100 -> none (in its boot loader)"), std::string::npos)
        << plain.out;
    const auto json = Lines(Cli({"--history", "--json"}).out);
    // The lines of the course are shown as a single entry, with the outcome "interrupted" in place
    // of "in_progress", since no end follows them.
    ASSERT_EQ(json.size(), 1u);
    EXPECT_NE(json[0].find(R"("step":"the download")"), std::string::npos) << json[0];
    EXPECT_NE(json[0].find(R"("outcome":"interrupted")"), std::string::npos) << json[0];

    // The next run says so before it begins, and its own end is kept beside it.
    const auto next = Cli({"--emulate", "mode=loader", "--time-scale", "100"});
    // The emulated controller starts in its boot loader, as the killed run would have left a real
    // one, and the update succeeds from there.
    EXPECT_EQ(next.status, 0) << Describe(next);
    EXPECT_NE(next.err.find(") was interrupted during the download; see --history"),
              std::string::npos)
        << next.err;
    const auto after = Lines(Cli({"--history", "--json"}).out);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_NE(after[0].find(R"("outcome":"interrupted")"), std::string::npos) << after[0];
    EXPECT_NE(after[1].find(R"("outcome":"finished")"), std::string::npos) << after[1];
    // Said once: the last update now is the one that finished.
    const auto third = Cli({"--emulate", "version=1.213", "--time-scale", "100"});
    EXPECT_EQ(third.err.find("was interrupted"), std::string::npos) << third.err;
}

// --record-folder puts the records where the operator says (a read-only root), checked as
// the default folder is.
TEST_F(RecordsTest, TheRecordFolderCanBeChosenAndIsCheckedAsTheDefaultOne) {
    // Neither the folder nor its parent exists yet, so the program has to make both.
    const std::string chosen = (dir_ / "chosen" / "records").string();
    auto r = Cli(
        {"--emulate", "mode=loader,erasefail", "--time-scale", "100", "--record-folder", chosen});
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_EQ(ReadFile(fs::path(chosen) / "FW_UpdateResult.txt").substr(0, 6), "FAIL\r\n");
    // The history went to the chosen folder and not to the default one as well.
    EXPECT_FALSE(fs::exists(fs::path(Records()) / "history.jsonl"));
    const auto listed = Cli({"--history", "--record-folder", chosen});
    EXPECT_NE(listed.out.find("History of updates: " + chosen + "/history.jsonl"),
              std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find("failed (exit status 1)"), std::string::npos) << listed.out;

    fs::create_directory(dir_ / "group");
    // The mode is set after the folder is made, because the umask would usually take the group's
    // right to write out of a mode given at creation.
    ASSERT_EQ(::chmod((dir_ / "group").c_str(), 0770), 0);
    // The link leads to the folder that was accepted just before, so being a link is the one thing
    // left to refuse.
    fs::create_directory_symlink(chosen, dir_ / "linked");
    const struct {
        std::string folder;
        std::string reason;
    } cases[] = {
        {(dir_ / "group").string(),
         "the folder " + (dir_ / "group").string() + " may be written by other users"},
        {(dir_ / "linked").string(), (dir_ / "linked").string() + " is a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        r = Cli({"--emulate", "", "--time-scale", "100", "--record-folder", c.folder});
        EXPECT_EQ(r.status, 5) << Describe(r);
        EXPECT_NE(r.err.find("the record folder: " + c.reason), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// A full disk is found before the update, not after the flash with status 7: the records'
// room is asked of the file system. A small one of its own (256 KiB, part of it filled), in
// a mount namespace, fresh for each case.
TEST_F(RecordsTest, AFolderWithoutRoomForTheRecordsIsRefusedBeforeAnythingIsSent) {
    if (::geteuid() != 0) GTEST_SKIP() << "a small file system needs root to be mounted";
    const std::string small = (dir_ / "small").string();
    fs::create_directory(small);
    // The file system holds 262144 bytes. A filler of 120000 leaves at most 142144, enough for one
    // update but less than the 163840 asked for two; a filler of 220000 leaves at most 42144, less
    // than the 65536 of one history.
    const struct {
        const char* name;
        int filler;  // bytes taken before the run
        std::vector<std::string> args;
        int status;
        std::string said;
    } cases[] = {
        {"one update, room for it", 120000, {"--emulate", ""}, 0, ""},
        {"one update, no room for its history",
         220000,
         {"--emulate", ""},
         5,
         "the history: the folder " + small + "/records/ has no room for 65536 bytes of records"},
        // Every controller's records share the folder: two need twice the room.
        {"two at once, room for one",
         120000,
         {"--all", "--emulate", "place=a;place=b"},
         5,
         "the result file of b: the folder " + small +
             "/records/ has no room for 163840 bytes of records"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Making the mounts private keeps the small file system from showing up outside the
        // namespace. If either mount command fails the script exits with 77, and otherwise exec
        // puts the program in the shell's place, so the status seen is the program's own. The path
        // stands in single quotes and must not contain one.
        const std::string script =
            "mount --make-rprivate / && mount -t tmpfs -o size=256k tmpfs '" + small +
            "' || exit 77; mkdir -m 700 '" + small + "/records'; head -c " +
            std::to_string(c.filler) + " /dev/zero > '" + small + "/filler'; exec \"$@\"";
        // The "sh" behind the script becomes $0, and the program with its arguments becomes "$@".
        // The namespace ends with its last process and takes the mount with it, so the next case
        // starts afresh and nothing has to be unmounted.
        std::vector<std::string> args = {"/usr/bin/unshare", "-m", "sh", "-c", script, "sh",
                                         QTC_CLI_PROGRAM};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(),
                    {"--time-scale", "100", "--yes", "--record-folder", small + "/records"});
        const auto r = RunProcess(args, std::chrono::seconds(60));
        ASSERT_TRUE(r.exited) << Describe(r);
        // 77 comes from the script and means that mounting is not allowed here, as in many
        // containers, which says nothing about the program.
        if (r.status == 77) GTEST_SKIP() << "no mount namespace here: " << r.err;
        EXPECT_EQ(r.status, c.status) << Describe(r);
        if (c.status == 0) continue;
        // The message is looked for in both streams together, so the test does not depend on which
        // of them carries it.
        EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << Describe(r);
        // The fragment fits "Erase" as well as "Erasing", so a step of erasing shown in either
        // form would be noticed.
        EXPECT_EQ(r.out.find("Eras"), std::string::npos) << r.out;  // nothing was sent
    }
}

}  // namespace
}  // namespace qtc::test
