// The record files on Linux: never through a link, never into another user's file, always
// whole; the record folder of a user and of root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/file.h"
#include "platform/records.h"

namespace qtc::platform {
namespace {

namespace fs = std::filesystem;

// Read in binary mode so that line ends compare byte for byte. A file that cannot be opened gives
// an empty string, the same as an empty file. ReadWholeFile is not used here because it is itself
// under test.
std::string Contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives each test a folder of its own holding a file "victim" with the text "keep". Tests aim
// links at that file and then check that its text has not changed.
class RecordFilesTest : public ::testing::Test {
  protected:
    RecordFilesTest() {
        // The process id keeps test programs running at the same time apart, and the test name
        // keeps the tests of one program apart. A process id can come round again, so anything
        // left under the same name is removed before the folder is made.
        dir_ = fs::temp_directory_path() /
               ("qtc-record-files-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        { std::ofstream(dir_ / "victim") << "keep"; }
    }
    ~RecordFilesTest() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // Gives the path as a string because the expected reasons quote the path exactly as it was
    // passed in.
    std::string At(const std::string& name) const { return (dir_ / name).string(); }
    // Names in the folder besides the victim and the one given.
    std::vector<std::string> Others(const std::string& name) const {
        // A folder is listed in no particular order and the names are not sorted, so a caller can
        // compare the result with a list of one name or none, but not reliably with a longer one.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const auto n = entry.path().filename().string();
            if (n != "victim" && n != name) names.push_back(n);
        }
        return names;
    }
    fs::path dir_;
};

// The old text of 5000 bytes is far longer than the new one, so writing over it without cutting
// the file would leave a tail of x's.
TEST_F(RecordFilesTest, ReplaceGivesTheWholeNewTextAndLeavesNothingBeside) {
    { std::ofstream(dir_ / "result.txt") << std::string(5000, 'x'); }
    std::string why;
    ASSERT_TRUE(ReplaceFileContents(At("result.txt"), "FAIL\r\nlog\r\n", &why)) << why;
    EXPECT_EQ(Contents(dir_ / "result.txt"), "FAIL\r\nlog\r\n");
    ASSERT_TRUE(ReplaceFileContents(At("new.txt"), "FAIL\r\n", &why)) << why;
    EXPECT_EQ(Contents(dir_ / "new.txt"), "FAIL\r\n");
    // The victim and result.txt are filtered out, so a temporary file left by either replacement
    // would show up here next to new.txt.
    EXPECT_TRUE(Others("result.txt") == std::vector<std::string>{"new.txt"});
    // The first append has to create the file, the second has to add behind what is there.
    ASSERT_TRUE(AppendToFile(At("history"), "one\n", &why)) << why;
    ASSERT_TRUE(AppendToFile(At("history"), "two\n", &why)) << why;
    EXPECT_EQ(Contents(dir_ / "history"), "one\ntwo\n");
    EXPECT_EQ(ReadWholeFile(At("history")), "one\ntwo\n");
    // Starts as false so that the check below proves the call set it; this flag is how a caller
    // tells an absent file from one that could not be read.
    bool missing = false;
    EXPECT_FALSE(ReadWholeFile(At("none"), &why, &missing));
    EXPECT_TRUE(missing);
}

// Puts each unsuitable file through all four ways in: the check, the replacement, the append and
// the held file. Each must refuse with the same reason, and afterwards nothing reachable through
// those names may have changed.
TEST_F(RecordFilesTest, WhatIsNotARegularFileOfTheUserIsNeverWritten) {
    fs::create_symlink(dir_ / "victim", dir_ / "link");
    // Opening this link with permission to create would make the file "nowhere", which is why its
    // absence is checked at the end.
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    fs::create_directory(dir_ / "folder");
    ASSERT_EQ(::mkfifo(At("fifo").c_str(), 0644), 0);
    // Held open for reading, so that a writer that opens the FIFO wrongly does not wait for
    // ever: its write lands here instead, and the case fails.
    const int fifo_reader = ::open(At("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo_reader, 0);
    { std::ofstream(dir_ / "theirs") << "theirs"; }
    // Only root can give a file to another user. Without root "theirs" stays the user's own file
    // and would rightly be accepted, so the loop leaves that case out.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(At("theirs").c_str(), 65534, 65534), 0);
    }
    const struct {
        const char* name;
        const char* reason;
        bool append_only;
    } cases[] = {
        {"link", " is a symbolic link", false},
        {"dangling", " is a symbolic link", false},
        {"folder", " is a folder", false},
        {"fifo", " is not a regular file", false},
        {"theirs", " belongs to another user", false},
    };
    for (const auto& c : cases) {
        if (std::string(c.name) == "theirs" && !root) continue;
        SCOPED_TRACE(c.name);
        const std::string path = At(c.name);
        std::string why;
        EXPECT_FALSE(CanReplaceFile(path, &why));
        EXPECT_EQ(why, path + c.reason);
        // Cleared before each call, so that a reason left by the previous one cannot satisfy the
        // next comparison.
        why.clear();
        EXPECT_FALSE(ReplaceFileContents(path, "FAIL\r\n", &why));
        EXPECT_EQ(why, path + c.reason);
        why.clear();
        EXPECT_FALSE(AppendToFile(path, "{}\n", &why));  // ends at once, even for the FIFO
        EXPECT_EQ(why, path + c.reason);
        why.clear();
        EXPECT_FALSE(HeldAppendFile::Open(path, &why));
        EXPECT_EQ(why, path + c.reason);
    }
    char spilled[16];
    // A non-blocking read gives 0 when no writer has the FIFO open and -1 when one does but has
    // written nothing. Only a positive count means that bytes came through.
    EXPECT_LE(::read(fifo_reader, spilled, sizeof spilled), 0);
    ::close(fifo_reader);
    EXPECT_EQ(Contents(dir_ / "victim"), "keep");
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
    EXPECT_EQ(Contents(dir_ / "theirs"), "theirs");
    // A second name of a file is no place to append to: it may be anyone's.
    fs::create_hard_link(dir_ / "victim", dir_ / "second");
    std::string why;
    // The second name is a regular file of the user's own, so the checks on type and owner let it
    // pass; only its count of links gives it away.
    EXPECT_FALSE(AppendToFile(At("second"), "{}\n", &why));
    EXPECT_EQ(why, At("second") + " has other names (hard links)");
    why.clear();
    EXPECT_FALSE(HeldAppendFile::Open(At("second"), &why));
    EXPECT_EQ(why, At("second") + " has other names (hard links)");
    EXPECT_EQ(Contents(dir_ / "victim"), "keep");
}

// Checks are made once, when the file is opened. From then on the held object writes to that open
// file and does not look the name up again.
TEST_F(RecordFilesTest, AHeldFileTakesItsPiecesAsOneLineInTheFileThatPassedTheChecks) {
    std::string why;
    ASSERT_TRUE(AppendToFile(At("history"), "one\n", &why)) << why;
    const auto held = HeldAppendFile::Open(At("history"), &why);
    ASSERT_TRUE(held) << why;
    // The pieces are joined in order with nothing between them, and the last one brings the line
    // end: {"end":"now","exit_status":130}.
    const std::string_view pieces[] = {"{\"end\":", "\"now\"", ",\"exit_status\":", "130", "}\n"};
    ASSERT_TRUE(held->AppendNow(pieces, std::size(pieces)));
    EXPECT_EQ(Contents(dir_ / "history"), "one\n{\"end\":\"now\",\"exit_status\":130}\n");
    // A link planted under the name afterwards changes nothing: the file held is written.
    fs::rename(dir_ / "history", dir_ / "moved");
    // The file that was opened is now called "moved", and "history" leads to the victim. A second
    // lookup of the name would therefore change the victim.
    fs::create_symlink(dir_ / "victim", dir_ / "history");
    // Writes only the fifth piece, a closing brace and a line end, which is the extra last line
    // expected in "moved".
    ASSERT_TRUE(held->AppendNow(pieces + 4, 1));
    EXPECT_EQ(Contents(dir_ / "victim"), "keep");
    EXPECT_EQ(Contents(dir_ / "moved"), "one\n{\"end\":\"now\",\"exit_status\":130}\n}\n");
}

// The fixed cases cover the edges of the calendar, and the loop then compares a long range with
// gmtime_r. For -1 second, a division that rounds towards zero would land on day 0; the right
// answer is day -1 at 86399 seconds, which is 23:59:59.
TEST(UtcTimestamp, TheArithmeticAgreesWithTheCalendar) {
    const struct {
        std::int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {951782400, "2000-02-29T00:00:00Z"},  // a leap day of a year divisible by 400
        {951868800, "2000-03-01T00:00:00Z"},
        {4107542399, "2100-02-28T23:59:59Z"},  // no leap day in 2100
        {4107542400, "2100-03-01T00:00:00Z"},
        {1797623364, "2026-12-18T19:49:24Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
        {-62167219200, "0000-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        char text[kUtcTimestampSize];
        FormatUtcTimestamp(c.seconds, text);
        // The text is exactly kUtcTimestampSize characters long with no terminating zero, so the
        // string is built from its size.
        EXPECT_EQ(std::string(text, sizeof text), c.text) << c.seconds;
    }
    // Every day from 1900 to 2200, at a time of day that moves, as the C library sees it.
    for (std::int64_t seconds = -2208988800; seconds < 7258118400; seconds += 86400 + 3607) {
        // Each step is a day plus 3607 seconds, so the time of day moves on by 1 h 0 min 7 s and
        // hours, minutes and seconds all vary along the way.
        const std::time_t t = static_cast<std::time_t>(seconds);
        std::tm parts{};
        ASSERT_TRUE(gmtime_r(&t, &parts));
        char expected[32];
        std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%SZ", &parts);
        char text[kUtcTimestampSize];
        FormatUtcTimestamp(seconds, text);
        // Stops at the first difference; the loop makes about 105,000 passes, and a wrong
        // formatter could otherwise report nearly as many failures.
        ASSERT_EQ(std::string(text, sizeof text), expected) << seconds;
    }
}

// The reason names the folder with its closing slash. A regular file in the folder's place is
// reported as a folder that does not exist, and /proc stands for a folder that exists but lets
// nobody, root included, create a file.
TEST_F(RecordFilesTest, AFileIsReplaceableOnlyWhereItsFolderTakesOne) {
    { std::ofstream(dir_ / "plain") << "x"; }
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {At("missing") + "/r.txt", "the folder " + At("missing") + "/ does not exist"},
        {At("plain") + "/r.txt", "the folder " + At("plain") + "/ does not exist"},
        {"/proc/r.txt", "the folder /proc/ takes no new files"},
        {"/proc/self/r.txt", "the folder /proc/self/ takes no new files"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string why;
        EXPECT_FALSE(CanReplaceFile(c.path, &why));
        EXPECT_EQ(why, c.reason);
    }
    std::string why;
    // Both a name not yet used and an existing regular file of the user's own can be replaced.
    EXPECT_TRUE(CanReplaceFile(At("r.txt"), &why)) << why;
    EXPECT_TRUE(CanReplaceFile(At("plain"), &why)) << why;
    EXPECT_TRUE(Others("plain").empty());  // the probe is gone
}

// Missing folders on the way are created as well, and each of them must be private, not just the
// last. An existing folder is taken only if it is a real folder, belongs to the user and cannot be
// written by others.
TEST_F(RecordFilesTest, AFolderIsMadePrivateAndOnlyAFolderOfTheUsersOwnIsTaken) {
    std::string why;
    const std::string made = At("state") + "/deeper/qtc";
    ASSERT_TRUE(PrepareFolder(made + "/", true, &why)) << why;
    for (const auto& folder : {At("state"), At("state") + "/deeper", made}) {
        // Masking with 0777 drops the file type bits and leaves the permissions, which must be
        // exactly 0700.
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    ASSERT_TRUE(PrepareFolder(made, true, &why)) << why;  // again: as it is

    fs::create_directory(dir_ / "real");
    fs::create_directory_symlink(dir_ / "real", dir_ / "linked");
    fs::create_directory(dir_ / "open");
    // Set in a separate step because the process's umask would take bits away from the mode at
    // creation.
    fs::permissions(dir_ / "open", fs::perms::all);
    fs::create_directory(dir_ / "theirs");
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(At("theirs").c_str(), 65534, 65534), 0);
    }
    const struct {
        std::string folder;
        std::string reason;
    } cases[] = {
        {At("linked"), At("linked") + " is a symbolic link"},
        {At("victim"), At("victim") + " is not a folder"},
        {At("open"), "the folder " + At("open") + " may be written by other users"},
        {At("theirs"), "the folder " + At("theirs") + " belongs to another user"},
    };
    for (const auto& c : cases) {
        if (c.folder == At("theirs") && !root) continue;
        SCOPED_TRACE(c.folder);
        // The reason is not cleared between cases: each one differs from the last, so a call that
        // wrote none would fail the next comparison.
        EXPECT_FALSE(PrepareFolder(c.folder, true, &why));
        EXPECT_EQ(why, c.reason);
    }
}

// For a user, an absolute state folder comes first, then .local/state under the home folder, each
// with the program's own folder added. With neither there is no record folder at all. For root the
// machine's folder is used as given, with only a closing slash added.
TEST(LinuxRecordFolder, AUsersStateFolderOrTheMachinesForRoot) {
    using Inputs = LinuxRecordFolder::Inputs;
    const struct {
        Inputs inputs;
        std::optional<std::string> folder;
    } cases[] = {
        {{"/x/state", "/home/u", false, "/var/log/q"}, "/x/state/qtc3300-fwupdate/"},
        {{std::nullopt, "/home/u", false, "/var/log/q"}, "/home/u/.local/state/qtc3300-fwupdate/"},
        // Relative or empty: not to be used.
        {{"state", "/home/u", false, "/var/log/q"}, "/home/u/.local/state/qtc3300-fwupdate/"},
        {{"", "/home/u", false, "/var/log/q"}, "/home/u/.local/state/qtc3300-fwupdate/"},
        {{std::nullopt, std::nullopt, false, "/var/log/q"}, std::nullopt},
        // Root's records are the machine's, whatever its environment says.
        {{"/home/u/.local/state", "/home/u", true, "/var/log/q"}, "/var/log/q/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LinuxRecordFolder(c.inputs).Path(), c.folder)
            << c.inputs.xdg_state_home.value_or("(unset)");
    }
}

}  // namespace
}  // namespace qtc::platform
