// qtc3300-fwupdate-cli's --record, and its recordings replayed by --emulate replay:FILE.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/process.h"

namespace qtc::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are. A missing file gives an empty string, just as an empty
// one does.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives each test a folder named after the process and the test, for its recordings and its result
// file. The record folder stays the one set for the whole test process.
class RecordTest : public ::testing::Test {
  protected:
    RecordTest() {
        dir_ = fs::temp_directory_path() /
               ("qtc-record-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    ~RecordTest() override { fs::remove_all(dir_); }

    ProcessResult Cli(std::vector<std::string> args) {
        args.insert(args.begin(), QTC_CLI_PROGRAM);
        // Added after the test's own options, so each run of a test writes the same result file,
        // outside the record folder.
        args.insert(args.end(), {"--yes", "--result-file", (dir_ / "result.txt").string()});
        return RunProcess(args, 60s);
    }
    // Hides the shared Describe inside this fixture.
    static std::string Describe(const ProcessResult& r) {
        return "status " + std::to_string(r.status) + ", timed out " + std::to_string(r.timed_out) +
               "\n--- stdout ---\n" + r.out + "\n--- stderr ---\n" + r.err;
    }

    fs::path dir_;
};

TEST_F(RecordTest, TheKeptRecordingsReplayToTheEndTheirNamesGive) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(QTC_RECORDINGS_DIR)) {
        if (entry.path().extension() != ".jsonl") continue;
        ++count;
        SCOPED_TRACE(entry.path().filename().string());
        const auto name = entry.path().filename().string();
        const bool fails = name.starts_with("final-failure");
        std::vector<std::string> args = {"--emulate", "replay:" + entry.path().string(),
                                         "--time-scale", "20"};
        if (name.starts_with("all-")) {
            // Several controllers: each in its place, and no single result file.
            args.insert(args.begin(), {QTC_CLI_PROGRAM, "--all", "--yes"});
            const auto r = RunProcess(args, 60s);
            ASSERT_TRUE(r.exited) << Describe(r);
            EXPECT_EQ(r.status, 0) << Describe(r);
            EXPECT_EQ(r.err.find("replay"), std::string::npos) << Describe(r);
            continue;
        }
        const auto r = Cli(args);
        ASSERT_TRUE(r.exited) << Describe(r);
        EXPECT_EQ(r.status, fails ? 1 : 0) << Describe(r);
        EXPECT_EQ(r.err.find("replay"), std::string::npos) << Describe(r);
    }
    EXPECT_GE(count, 6);
}

TEST_F(RecordTest, ARecordingOfTheProgramReplaysAndAPlantedDifferenceIsReportedAtOnce) {
    const auto file = dir_ / "update.jsonl";
    auto r = Cli({"--emulate", "", "--time-scale", "20", "--record", file.string()});
    ASSERT_EQ(r.status, 0) << Describe(r);
    std::string text = ReadAll(file);
    const auto header = text.substr(0, text.find('\n'));
    for (const char* field :
         {R"("ev":"header")", R"("program":"qtc3300-fwupdate-cli")", R"("version":"1.0.3.1")",
          R"("supported":["F1E3:1500",)", R"("image_check_word":")", R"("os":")", R"("start":"20)",
          R"("command_line":[")", R"(","--record",")", R"("format":2})"}) {
        EXPECT_NE(header.find(field), std::string::npos) << field << " in " << header;
    }
    for (const char* event : {R"("ev":"open")", R"("ev":"close")", R"("ev":"write")",
                              R"("ev":"read")", R"("ev":"exchange")", R"("outcome":"reply")",
                              R"("place":"sim-1")", R"(","length":64})"}) {
        EXPECT_NE(text.find(event), std::string::npos) << event;
    }
    // A report's padding is left out, its length kept; the last line says how it ended.
    EXPECT_EQ(text.find(R"(00","length")"), std::string::npos);
    EXPECT_TRUE(text.ends_with(R"(,"ev":"end","status":0})"
                               "\n"))
        << text.substr(text.size() - std::min<std::size_t>(200, text.size()));

    r = Cli({"--emulate", "replay:" + file.string(), "--time-scale", "20"});
    EXPECT_EQ(r.status, 0) << Describe(r);

    // The 300th command written, a block of the download, changed at byte 10.
    std::size_t at = 0;
    for (int n = 0; n < 300; ++n) at = text.find(R"("ev":"write")", at + 1);
    ASSERT_NE(at, std::string::npos);
    const auto byte10 = text.find(R"("data":")", at) + 8 + 20;
    text[byte10] = text[byte10] == 'f' ? '0' : 'f';
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    r = Cli({"--emulate", "replay:" + file.string(), "--time-scale", "100"});
    ASSERT_TRUE(r.exited) << Describe(r);
    // The update fails, and the status says that the replay went otherwise than recorded.
    EXPECT_EQ(r.status, 9) << Describe(r);
    EXPECT_NE(r.err.find("replay ended: command 300 "), std::string::npos) << Describe(r);
    EXPECT_NE(r.err.find("differs at byte 10: expected 03 "), std::string::npos) << Describe(r);
    EXPECT_NE(r.err.find("qtc3300-fwupdate-cli: replay: command 300 "), std::string::npos)
        << Describe(r);
}

// A failed exchange's line carries its reason, and such a recording replays as any other.
TEST_F(RecordTest, AFailedExchangeIsRecordedWithItsReasonAndReplays) {
    const auto file = dir_ / "dropped.jsonl";
    auto r = Cli({"--emulate", "drop=3A01@17", "--time-scale", "20", "--record", file.string()});
    ASSERT_EQ(r.status, 0) << Describe(r);
    const std::string text = ReadAll(file);
    const std::string reason =
        "exchange of report 3A01: no reply 3A within 3000 ms "
        "(/dev/hidraw0#0003:F1E3:15FF#col02)";
    EXPECT_NE(text.find(R"("outcome":"timeout","reason":")" + reason + "\"}"), std::string::npos)
        << text.substr(0, 2000);
    EXPECT_EQ(text.find(R"("outcome":"reply","reason")"), std::string::npos);
    r = Cli({"--emulate", "replay:" + file.string(), "--time-scale", "20"});
    EXPECT_EQ(r.status, 0) << Describe(r);
}

TEST_F(RecordTest, AReplayThatEndsEarlyOrRunsPastTheRecordingSaysSoInItsStatus) {
    const auto file = dir_ / "update.jsonl";
    auto r = Cli({"--emulate", "", "--time-scale", "20", "--record", file.string()});
    ASSERT_EQ(r.status, 0) << Describe(r);
    const std::string text = ReadAll(file);
    std::vector<std::size_t> writes;  // where each write's line begins
    for (auto at = text.find(R"("ev":"write")"); at != std::string::npos;
         at = text.find(R"("ev":"write")", at + 1)) {
        writes.push_back(text.rfind('\n', at) + 1);
    }
    ASSERT_GT(writes.size(), 100u);
    const auto recorded = writes.size();
    const std::string last_write =
        text.substr(writes.back(), text.find('\n', writes.back()) - writes.back() + 1);
    const struct {
        const char* name;
        std::string recording;
        std::string said;
    } cases[] = {
        // The recording holds one command more than the update sends.
        {"one command more recorded", text + last_write,
         "replay: replayed " + std::to_string(recorded) + " of " + std::to_string(recorded + 1) +
             " recorded commands"},
        // The update sends more than the recording holds.
        {"the recording cut after its 100th command", text.substr(0, writes[100]),
         "replay: command 101 is past the end of the recording (100 commands)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto replayed = dir_ / "replayed.jsonl";
        std::ofstream(replayed, std::ios::binary | std::ios::trunc) << c.recording;
        r = Cli({"--emulate", "replay:" + replayed.string(), "--time-scale", "20"});
        ASSERT_TRUE(r.exited) << Describe(r);
        EXPECT_EQ(r.status, 9) << Describe(r);
        EXPECT_NE(r.err.find("qtc3300-fwupdate-cli: " + c.said), std::string::npos) << Describe(r);
    }
    // The whole recording: nothing said, the update's own status.
    r = Cli({"--emulate", "replay:" + file.string(), "--time-scale", "20"});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.err.find("replay"), std::string::npos) << Describe(r);
}

// An --all run's recording holds every controller's traffic apart, by its place: replayed
// whole, each controller in its own place, the run ends as recorded.
TEST_F(RecordTest, AnAllRecordingOfFourControllersReplaysEachInItsPlace) {
    const auto file = dir_ / "all.jsonl";
    const auto summary = [](const std::string& out) {
        return out.substr(std::min(out.size(), out.find("Summary:")));
    };
    const std::vector<std::string> all = {QTC_CLI_PROGRAM, "--all", "--yes", "--time-scale", "20"};
    auto args = all;
    args.insert(args.end(),
                {"--emulate", ";version=1.213;leave=3A01@300;", "--record", file.string()});
    const auto recorded = RunProcess(args, 60s);
    ASSERT_EQ(recorded.status, 0) << Describe(recorded);
    ASSERT_NE(summary(recorded.out).find("3 updated, 1 already current"), std::string::npos)
        << Describe(recorded);

    // The replay, recorded in turn, is the recording again, times aside.
    const auto again = dir_ / "again.jsonl";
    args = all;
    args.insert(args.end(), {"--emulate", "replay:" + file.string(), "--record", again.string()});
    const auto replayed = RunProcess(args, 60s);
    EXPECT_EQ(replayed.status, 0) << Describe(replayed);
    EXPECT_EQ(summary(replayed.out), summary(recorded.out)) << Describe(replayed);
    EXPECT_EQ(replayed.err.find("replay"), std::string::npos) << Describe(replayed);

    const auto diff = RunProcess({QTC_SIM_PROGRAM, "--diff", file.string(), again.string()}, 60s);
    EXPECT_EQ(diff.status, 0) << Describe(diff);
    EXPECT_EQ(diff.out, "the recordings are alike\n") << Describe(diff);

    // Without --all the four are refused before any command, and the replays' status names
    // each by its place.
    const auto several = RunProcess(
        {QTC_CLI_PROGRAM, "--time-scale", "20", "--emulate", "replay:" + file.string()}, 60s);
    EXPECT_EQ(several.status, 9) << Describe(several);
    std::size_t at = several.err.find("qtc3300-fwupdate-cli: replay: ");
    for (const char* place : {"[sim-1] ", "; [sim-2] ", "; [sim-3] ", "; [sim-4] "}) {
        at = several.err.find(std::string(place) + "replayed 0 of ", at);
        EXPECT_NE(at, std::string::npos) << place << "\n" << Describe(several);
    }

    // Through uhid one controller at a time: a place the recording lacks is refused with
    // those it has, before any device is made.
    const auto refused =
        RunProcess({QTC_SIM_PROGRAM, "--replay", file.string(), "--controller", "sim-9"}, 60s);
    EXPECT_EQ(refused.status, 2) << Describe(refused);
    EXPECT_NE(
        refused.err.find("--controller 'sim-9': the recording has sim-1, sim-2, sim-3, sim-4"),
        std::string::npos)
        << Describe(refused);
}

// A recording is sent to the developers: it holds the supported devices and nothing of the
// machine's others (here a keyboard of another maker beside the controller).
TEST_F(RecordTest, ARecordingHoldsNothingOfTheMachinesOtherDevices) {
    const auto file = dir_ / "update.jsonl";
    const auto r = Cli({"--emulate", ";vid=046D,pid=C52B,name=Keyboard", "--time-scale", "20",
                        "--record", file.string()});
    ASSERT_EQ(r.status, 0) << Describe(r);
    const std::string text = ReadAll(file);
    EXPECT_NE(text.find(R"("ev":"list","paths":[")"), std::string::npos);
    EXPECT_NE(text.find(R"("vendor":"F1E3")"), std::string::npos);
    for (const char* other : {"046D:C52B", R"("vendor":"046D")", R"("text":"Keyboard")"}) {
        EXPECT_EQ(text.find(other), std::string::npos) << other;
    }
}

// The controller's serial number goes into the recording, and its replay has it.
TEST_F(RecordTest, TheSerialNumberIsRecordedAndReplayed) {
    const auto file = dir_ / "update.jsonl";
    auto r = Cli({"--emulate", "serial=ABC-123", "--time-scale", "20", "--record", file.string()});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(ReadAll(file).find(R"(,"ev":"serial","path":")"), std::string::npos);
    EXPECT_NE(ReadAll(file).find(R"(,"text":"ABC-123"})"), std::string::npos);
    r = RunProcess({QTC_CLI_PROGRAM, "--emulate", "replay:" + file.string(), "--list", "--json"},
                   60s);
    EXPECT_NE(r.out.find(R"("serial":"ABC-123")"), std::string::npos) << Describe(r);
}

TEST_F(RecordTest, ARecordingThatCannotBeWrittenIsReportedAndTheUpdateGoesOn) {
    const std::string missing = (dir_ / "no-such-folder" / "update.jsonl").string();
    const struct {
        std::string path;
        std::string said;
    } cases[] = {
        {missing, "no recording: " + missing + " cannot be opened: No such file or directory"},
        // A device is no recording: its writes would go wherever it sends them.
        {"/dev/full", "no recording: /dev/full is not a regular file"},
    };
    for (const auto& c : cases) {
        const auto r = Cli({"--emulate", "", "--time-scale", "20", "--record", c.path});
        EXPECT_EQ(r.status, 0) << Describe(r);
        EXPECT_NE(r.err.find(c.said), std::string::npos) << Describe(r);
    }
}

// The recording is opened as a record is: never through a link (root would truncate the
// file of whoever planted it), never into a FIFO that holds the program before the update,
// never into another user's file or a second name of one. The update goes on all the same.
TEST_F(RecordTest, ARecordingIsNeverWrittenThroughALinkOrIntoAFileThatIsNotOurs) {
    { std::ofstream(dir_ / "victim") << "keep"; }
    fs::create_symlink(dir_ / "victim", dir_ / "link");
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    fs::create_hard_link(dir_ / "victim", dir_ / "second");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
    const bool root = ::geteuid() == 0;
    { std::ofstream(dir_ / "theirs") << "theirs"; }
    if (root) {
        ASSERT_EQ(::chown((dir_ / "theirs").c_str(), 65534, 65534), 0);
    }
    const struct {
        const char* name;
        const char* reason;
    } cases[] = {
        {"link", " is a symbolic link"},
        {"dangling", " is a symbolic link"},
        {"second", " has other names (hard links)"},
        {"fifo", " is not a regular file"},  // with no reader: would block the open
        {"theirs", " belongs to another user"},
    };
    for (const auto& c : cases) {
        if (std::string(c.name) == "theirs" && !root) continue;
        SCOPED_TRACE(c.name);
        const std::string path = (dir_ / c.name).string();
        const auto r = Cli({"--emulate", "", "--time-scale", "20", "--record", path});
        ASSERT_TRUE(r.exited) << Describe(r);
        EXPECT_EQ(r.status, 0) << Describe(r);
        EXPECT_NE(r.err.find("no recording: " + path + c.reason), std::string::npos) << Describe(r);
    }
    EXPECT_EQ(ReadAll(dir_ / "victim"), "keep");
    EXPECT_EQ(ReadAll(dir_ / "theirs"), "theirs");
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
    // A FIFO with a reader is refused as well, and nothing reaches the reader.
    const int reader = ::open((dir_ / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const auto r =
        Cli({"--emulate", "", "--time-scale", "20", "--record", (dir_ / "fifo").string()});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.err.find(" is not a regular file"), std::string::npos) << Describe(r);
    char spilled[16];
    EXPECT_LE(::read(reader, spilled, sizeof spilled), 0);
    ::close(reader);
    // A file of ours is emptied and written from its start.
    { std::ofstream(dir_ / "old.jsonl") << std::string(100000, 'x'); }
    const auto mine =
        Cli({"--emulate", "", "--time-scale", "20", "--record", (dir_ / "old.jsonl").string()});
    EXPECT_EQ(mine.status, 0) << Describe(mine);
    const std::string text = ReadAll(dir_ / "old.jsonl");
    EXPECT_TRUE(text.starts_with("{")) << text.substr(0, 80);
    EXPECT_EQ(text.find("xxxxxxxx"), std::string::npos);
}

}  // namespace
}  // namespace qtc::test
