// The record files on Linux: never through a link, never into another user's file, always
// whole; the record folder of a user and of root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/file.h"
#include "platform/records.h"
#if !defined(_WIN32)
#include "platform/linux/records_linux.h"
#endif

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

// A file is read whole only when it ends, and ends within the limit: a device, a FIFO or a
// file larger than any record would block the program or fill its memory.
TEST_F(RecordFilesTest, OnlyARegularFileWithinTheLimitIsReadWhole) {
    ASSERT_EQ(::mkfifo(At("fifo").c_str(), 0600), 0);
    {
        // Sparse: the test writes nothing of its size.
        { std::ofstream large(dir_ / "large"); }
        fs::resize_file(dir_ / "large", kMaxReadFileSize + 1);
        { std::ofstream at_limit(dir_ / "at-limit"); }
        fs::resize_file(dir_ / "at-limit", kMaxReadFileSize);
    }
    const struct {
        std::string path;
        std::string reason;  // empty: read whole
    } cases[] = {
        {"/dev/zero", "/dev/zero is not a regular file"},
        {At("fifo"), At("fifo") + " is not a regular file"},
        {At("large"), At("large") + " is larger than 64 MiB"},
        {At("at-limit"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string why;
        const auto text = ReadWholeFile(c.path, &why);
        EXPECT_EQ(text.has_value(), c.reason.empty()) << why;
        if (text) {
            EXPECT_EQ(text->size(), kMaxReadFileSize);
        } else {
            EXPECT_EQ(why, c.reason);
        }
    }
}

TEST_F(RecordFilesTest, WhatIsNotARegularFileOfTheUserIsNeverWritten) {
    fs::create_symlink(dir_ / "victim", dir_ / "link");
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    fs::create_directory(dir_ / "folder");
    ASSERT_EQ(::mkfifo(At("fifo").c_str(), 0644), 0);
    // Held open for reading, so that a writer that opens the FIFO wrongly does not wait for
    // ever: its write lands here instead, and the case fails.
    const int fifo_reader = ::open(At("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo_reader, 0);
    { std::ofstream(dir_ / "theirs") << "theirs"; }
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
        why.clear();
        EXPECT_FALSE(ReplaceFileContents(path, "FAIL\r\n", &why));
        EXPECT_EQ(why, path + c.reason);
        why.clear();
        EXPECT_FALSE(AppendToFile(path, "{}\n", &why));  // ends at once, even for the FIFO
        EXPECT_EQ(why, path + c.reason);
        why.clear();
        EXPECT_FALSE(HeldAppendFile::Open(path, &why));
        EXPECT_EQ(why, path + c.reason);
        why.clear();
        EXPECT_FALSE(CanAppendToFile(path, 0, &why));
        EXPECT_EQ(why, path + c.reason);
        why.clear();
        EXPECT_FALSE(OpenStreamForWriting(path, &why));
        EXPECT_EQ(why, path + c.reason);
    }
    char spilled[16];
    EXPECT_LE(::read(fifo_reader, spilled, sizeof spilled), 0);
    ::close(fifo_reader);
    EXPECT_EQ(Contents(dir_ / "victim"), "keep");
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
    EXPECT_EQ(Contents(dir_ / "theirs"), "theirs");
    // A second name of a file is no place to append to: it may be anyone's.
    fs::create_hard_link(dir_ / "victim", dir_ / "second");
    std::string why;
    EXPECT_FALSE(AppendToFile(At("second"), "{}\n", &why));
    EXPECT_EQ(why, At("second") + " has other names (hard links)");
    why.clear();
    EXPECT_FALSE(HeldAppendFile::Open(At("second"), &why));
    EXPECT_EQ(why, At("second") + " has other names (hard links)");
    why.clear();
    EXPECT_FALSE(OpenStreamForWriting(At("second"), &why));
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

TEST_F(RecordFilesTest, AFolderIsMadePrivateAndOnlyAFolderOfTheUsersOwnIsTaken) {
    std::string why;
    const std::string made = At("state") + "/deeper/qtc";
    ASSERT_TRUE(PrepareFolder(made + "/", true, &why)) << why;
    for (const auto& folder : {At("state"), At("state") + "/deeper", made}) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    ASSERT_TRUE(PrepareFolder(made, true, &why)) << why;  // again: as it is

    fs::create_directory(dir_ / "real");
    fs::create_directory_symlink(dir_ / "real", dir_ / "linked");
    fs::create_directory(dir_ / "open");
    fs::permissions(dir_ / "open", fs::perms::all);
    // Its group may write in it, others may not: still not a folder for records.
    fs::create_directory(dir_ / "group");
    ASSERT_EQ(::chmod(At("group").c_str(), 0770), 0);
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
        {At("group"), "the folder " + At("group") + " may be written by other users"},
        {At("theirs"), "the folder " + At("theirs") + " belongs to another user"},
    };
    for (const auto& c : cases) {
        if (c.folder == At("theirs") && !root) continue;
        SCOPED_TRACE(c.folder);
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

// A torn last line (a short write on a full disk, a power loss) stays alone: whatever is
// appended next begins on a line of its own, by either appender, so no entry is swallowed.
TEST_F(RecordFilesTest, WhatIsAppendedAfterATornLineBeginsALineOfItsOwn) {
    const struct {
        const char* name;
        bool held;
    } appenders[] = {{"AppendToFile", false}, {"HeldAppendFile", true}};
    for (const auto& a : appenders) {
        SCOPED_TRACE(a.name);
        const std::string path = At(std::string("history-") + a.name);
        const auto append = [&](std::string_view text) {
            std::string why;
            if (!a.held) return AppendToFile(path, text, &why);
            const auto held = HeldAppendFile::Open(path, &why);
            return held && held->AppendNow(&text, 1);
        };
        ASSERT_TRUE(append("{\"one\":1}\n"));
        { std::ofstream(path, std::ios::app) << "{\"to"; }
        ASSERT_TRUE(append("{\"two\":2}\n"));
        ASSERT_TRUE(append("{\"three\":3}\n"));  // after a whole line: nothing added
        EXPECT_EQ(Contents(path), "{\"one\":1}\n{\"to\n{\"two\":2}\n{\"three\":3}\n");
    }
}

// A write that the kernel cut short is a failure of AppendNow: the line is not whole. The
// cut comes from the file size limit, in a child, so that the test's own files are spared.
TEST_F(RecordFilesTest, AShortWriteOfAHeldFileIsAFailure) {
    const std::string path = At("history");
    std::string why;
    ASSERT_TRUE(AppendToFile(path, "0123456789\n", &why)) << why;
    const auto held = HeldAppendFile::Open(path, &why);
    ASSERT_TRUE(held) << why;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const std::string_view pieces[] = {"{\"a\":", "\"a line longer than the limit\"}\n"};
        ::_exit(held->AppendNow(pieces, std::size(pieces)) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(Contents(path).size(), 16u);  // the limit was what cut it
}

// Room for the records is set aside, not assumed: a file of no bytes fits anywhere, the
// records of an update need some. A folder on a file system of 64 KiB holds no 1 MiB.
TEST_F(RecordFilesTest, RoomForTheRecordsIsAskedOfTheFileSystem) {
    std::string why;
    EXPECT_TRUE(CanReplaceFile(At("r.txt"), &why, 4096)) << why;
    EXPECT_TRUE(CanAppendToFile(At("history"), 4096, &why)) << why;
    EXPECT_TRUE(Others("r.txt") == std::vector<std::string>{"history"});  // probes gone
    if (::geteuid() != 0) GTEST_SKIP() << "a small file system needs root to be mounted";
    // In a child with a mount namespace of its own: the mount is gone with it.
    const std::string small = At("small");
    fs::create_directory(small);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            std::system(
                ("mount --make-rprivate / && mount -t tmpfs -o size=64k tmpfs " + small).c_str()) !=
                0)
            ::_exit(77);
        const std::string no_room =
            "the folder " + small + "/ has no room for 1048576 bytes of records";
        std::string replace_why, append_why, fits_why;
        const bool replace = CanReplaceFile(small + "/r.txt", &replace_why, 1 << 20);
        const bool append = CanAppendToFile(small + "/history", 1 << 20, &append_why);
        const bool fits = CanReplaceFile(small + "/r.txt", &fits_why, std::size_t{16} * 1024);
        std::fprintf(stderr, "%s\n%s\n%s\n", replace_why.c_str(), append_why.c_str(),
                     fits_why.c_str());
        ::_exit(!replace && !append && fits && replace_why == no_room && append_why == no_room ? 0
                                                                                               : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Configuration, OnlyWhatIsUnderstoodIsTaken) {
    const struct {
        const char* text;
        std::optional<std::string> folder;  // nullopt: the text is refused
        const char* why;
    } cases[] = {
        {"", std::nullopt, nullptr},
        {"# comment\n\n  record-folder = /data/qtc \r\n", "/data/qtc", nullptr},
        {"record-folder=/a\nrecord-folder=/b\n", "/b", nullptr},
        {"record_folder=/a\n", std::nullopt, "line 1 is not understood"},
        {"\nrecord-folder /a\n", std::nullopt, "line 2 is not understood"},
        {"record-folder=\n", std::nullopt, "line 1: record-folder is empty"},
        {"record-folder=data\n", std::nullopt, "line 1: record-folder is not absolute"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string why;
        const auto parsed = ParseConfiguration(c.text, &why);
        if (c.why) {
            EXPECT_FALSE(parsed);
            EXPECT_EQ(why, c.why);
        } else {
            ASSERT_TRUE(parsed) << why;
            EXPECT_EQ(parsed->record_folder, c.folder);
        }
    }
}

TEST_F(RecordFilesTest, TheChosenRecordFolderIsTheOptionsThenTheConfigurations) {
    const std::string file = At("qtc.conf");
    { std::ofstream(file) << "record-folder=" << At("configured") << "\n"; }
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    std::string error;
    auto chosen = ChosenRecordFolder(std::nullopt, file, error);
    ASSERT_TRUE(chosen) << error;
    EXPECT_EQ(chosen->Path(), At("configured") + "/");
    chosen = ChosenRecordFolder(At("given"), file, error);
    ASSERT_TRUE(chosen) << error;
    EXPECT_EQ(chosen->Path(), At("given") + "/");
    EXPECT_FALSE(ChosenRecordFolder(std::nullopt, At("none.conf"), error));
    EXPECT_EQ(error, "");  // no file: the default folder
    EXPECT_FALSE(ChosenRecordFolder(std::nullopt, "", error));
    // A chosen folder is checked as the default one is.
    fs::create_directory_symlink(dir_ / "victim", dir_ / "linked");
    chosen = ChosenRecordFolder(At("linked"), file, error);
    ASSERT_TRUE(chosen);
    std::string why;
    EXPECT_FALSE(chosen->Prepare(&why));
    EXPECT_EQ(why, At("linked") + " is a symbolic link");
    // A file that others could have written does not decide where records go.
    ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
    EXPECT_FALSE(ChosenRecordFolder(std::nullopt, file, error));
    EXPECT_EQ(error, file + " may be written by other users");
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    { std::ofstream(file, std::ios::app) << "folder=/x\n"; }
    EXPECT_FALSE(ChosenRecordFolder(std::nullopt, file, error));
    EXPECT_EQ(error, file + ": line 2 is not understood");
}

// The order of the calls is what keeps a record whole after a power loss or a crash, and no
// return value shows it: it is read from the calls themselves, under strace.
class RecordCallsTest : public RecordFilesTest {
  protected:
    // The probe's exit status, its calls in `calls`.
    int Traced(const std::vector<std::string>& strace_options,
               const std::vector<std::string>& probe_args, std::vector<std::string>& calls) {
        // The leak checker of a sanitized build cannot work under ptrace.
        std::string command =
            "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" timeout -k 5 120 "
            "strace -qq -s 4096 -o " +
            At("calls.log");
        for (const auto& o : strace_options) command += " '" + o + "'";
        command += " " QTC_RECORD_CALLS_PROBE;
        for (const auto& a : probe_args) command += " '" + a + "'";
        const int status = std::system(command.c_str());
        std::istringstream lines(Contents(dir_ / "calls.log"));
        calls.clear();
        for (std::string line; std::getline(lines, line);) calls.push_back(line);
        fs::remove(dir_ / "calls.log");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static bool HaveStrace() { return std::system("strace -V >/dev/null 2>&1") == 0; }
    // The index of the first call from `from` that has every one of `parts`, or
    // calls.size().
    static std::size_t Find(const std::vector<std::string>& calls,
                            std::initializer_list<std::string> parts, std::size_t from = 0) {
        for (std::size_t i = from; i < calls.size(); ++i) {
            bool all = true;
            for (const auto& part : parts) all = all && calls[i].find(part) != std::string::npos;
            if (all) return i;
        }
        return calls.size();
    }
    // What a call returned ("3" of "openat(...) = 3"), "" when it failed.
    static std::string Result(const std::string& call) {
        const auto at = call.rfind(" = ");
        if (at == std::string::npos || call.compare(at + 3, 1, "-") == 0) return {};
        const auto end = call.find(' ', at + 3);
        return call.substr(at + 3, end == std::string::npos ? end : end - at - 3);
    }
    // A flush of `fd` from `from` on.
    static std::size_t FindFlush(const std::vector<std::string>& calls, const std::string& fd,
                                 std::size_t from) {
        return std::min(Find(calls, {"fsync(" + fd + ")"}, from),
                        Find(calls, {"fdatasync(" + fd + ")"}, from));
    }
    static std::string Joined(const std::vector<std::string>& calls) {
        std::string text;
        for (const auto& c : calls) text += c + "\n";
        return text;
    }
};

TEST_F(RecordCallsTest, AReplacedFileIsFlushedBeforeItsRenameAndItsFolderAfter) {
    if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
    std::vector<std::string> calls;
    ASSERT_EQ(Traced({"-e", "trace=openat,open,write,fsync,fdatasync,rename,renameat,renameat2"},
                     {"replace", At("r.txt"), "FAIL\r\n"}, calls),
              0)
        << Joined(calls);
    EXPECT_EQ(Contents(dir_ / "r.txt"), "FAIL\r\n");
    const std::size_t made = Find(calls, {"open", "r.txt.new-"});
    ASSERT_LT(made, calls.size()) << Joined(calls);
    const std::string temporary = Result(calls[made]);
    ASSERT_NE(temporary, "") << calls[made];
    const std::size_t renamed = Find(calls, {"rename", "r.txt.new-"}, made);
    ASSERT_LT(renamed, calls.size()) << Joined(calls);
    EXPECT_LT(FindFlush(calls, temporary, made), renamed)
        << "the new text is not flushed before the rename\n"
        << Joined(calls);
    const std::size_t folder = Find(calls, {"open", "O_DIRECTORY"}, renamed);
    ASSERT_LT(folder, calls.size()) << "the folder is not opened after the rename\n"
                                    << Joined(calls);
    EXPECT_LT(Find(calls, {"fsync(" + Result(calls[folder]) + ")"}, folder), calls.size())
        << "the folder is not flushed after the rename\n"
        << Joined(calls);
}

TEST_F(RecordCallsTest, AnAppendNeverFollowsALinkAndIsFlushed) {
    if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
    for (const char* mode : {"append", "held"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> calls;
        ASSERT_EQ(Traced({"-e", "trace=openat,open,write,writev,fsync,fdatasync"},
                         {mode, At("history"), "{}\n"}, calls),
                  0)
            << Joined(calls);
        const std::size_t opened = Find(calls, {"open", At("history") + "\"", "O_NOFOLLOW"});
        ASSERT_LT(opened, calls.size()) << Joined(calls);
        const std::string fd = Result(calls[opened]);
        ASSERT_NE(fd, "") << calls[opened];
        const std::size_t written = std::min(Find(calls, {"write(" + fd + ","}, opened),
                                             Find(calls, {"writev(" + fd + ","}, opened));
        ASSERT_LT(written, calls.size()) << Joined(calls);
        EXPECT_LT(FindFlush(calls, fd, written), calls.size()) << "the line is not flushed\n"
                                                               << Joined(calls);
    }
}

// A link planted under the name while the new text is written (here by the probe itself, at
// the flush) is found by the look just before the rename: the name stays as planted.
TEST_F(RecordCallsTest, ANameChangedWhileTheNewTextIsWrittenIsNotReplaced) {
    if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
    std::vector<std::string> calls;
    EXPECT_EQ(Traced({"-e", "trace=fsync", "-e", "inject=fsync:signal=SIGUSR1:when=1"},
                     {"replace-swapped", At("r.txt"), At("victim"), "FAIL\r\n"}, calls),
              1)
        << Joined(calls);
    EXPECT_TRUE(fs::is_symlink(dir_ / "r.txt"));
    EXPECT_EQ(Contents(dir_ / "victim"), "keep");
    EXPECT_TRUE(Others("r.txt").empty());  // the new file is gone too
}

}  // namespace
}  // namespace qtc::platform
