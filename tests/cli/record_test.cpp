// qtc3300-fwupdate-cli's --record, and its recordings replayed by --emulate replay:FILE.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/process.h"

namespace qtc::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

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
        args.insert(args.end(), {"--yes", "--result-file", (dir_ / "result.txt").string()});
        return RunProcess(args, 60s);
    }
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
        const bool fails = entry.path().filename().string().starts_with("final-failure");
        const auto r = Cli({"--emulate", "replay:" + entry.path().string(), "--time-scale", "20"});
        ASSERT_TRUE(r.exited) << Describe(r);
        EXPECT_EQ(r.status, fails ? 1 : 0) << Describe(r);
        EXPECT_EQ(r.err.find("replay ended"), std::string::npos) << Describe(r);
    }
    EXPECT_GE(count, 3);
}

TEST_F(RecordTest, ARecordingOfTheProgramReplaysAndAPlantedDifferenceIsReportedAtOnce) {
    const auto file = dir_ / "update.jsonl";
    auto r = Cli({"--emulate", "", "--time-scale", "20", "--record", file.string()});
    ASSERT_EQ(r.status, 0) << Describe(r);
    std::string text = ReadAll(file);
    const auto header = text.substr(0, text.find('\n'));
    for (const char* field :
         {R"("ev":"header")", R"("program":"qtc3300-fwupdate-cli")", R"("version":"1.0.3.1")",
          R"("supported":["F1E3:1500",)", R"("image_check_word":")"}) {
        EXPECT_NE(header.find(field), std::string::npos) << field << " in " << header;
    }
    for (const char* event : {R"("ev":"open")", R"("ev":"close")", R"("ev":"write")",
                              R"("ev":"read")", R"("ev":"exchange")", R"("outcome":"reply")"}) {
        EXPECT_NE(text.find(event), std::string::npos) << event;
    }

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
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.err.find("replay ended: command 300 "), std::string::npos) << Describe(r);
    EXPECT_NE(r.err.find("differs at byte 10: expected 03 "), std::string::npos) << Describe(r);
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
