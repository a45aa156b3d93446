// --support-bundle: the one archive a technician sends, as they get it: what tar lists in
// it, what the program says it took and left out, and that nothing from outside the
// record folder comes along.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "cli/process.h"

namespace qtc::test {
namespace {

using namespace std::chrono_literals;

// Runs the program as a separate process and reads the archive it wrote back with the system's
// tar, so the checks see what a recipient would unpack. Each test first puts the record folder in
// some state, then runs the program with the shared bundle arguments and compares three things:
// its exit status, its printed report and the names and contents in the archive. The archive path
// is the same throughout a test, so a run that must prove it wrote a new one needs the earlier
// file removed first.
class SupportBundleTest : public OwnRecordFolderTest {
  protected:
    SupportBundleTest() : OwnRecordFolderTest("qtc-bundle-test", "records") {}

    std::string Bundle() const { return (dir_ / "bundle.tar.gz").string(); }
    std::vector<std::string> BundleArgs() const {
        return {"--support-bundle", Bundle(), "--record-folder", Records(), "--emulate", ""};
    }
    // Checks tar's status here because an unreadable archive would list no names, and the checks
    // that a name is absent would then pass.
    static std::vector<std::string> Listed(const std::string& archive) {
        const auto r = RunProcess({"/bin/tar", "-tzf", archive}, 30s);
        EXPECT_EQ(r.status, 0) << Describe(r);
        return Lines(r.out);
    }
    // With -O tar writes the member to standard output instead of to disk. The status is not
    // looked at; a name the archive lacks gives empty text.
    static std::string Member(const std::string& archive, const std::string& name) {
        return RunProcess({"/bin/tar", "-xzOf", archive, name}, 30s).out;
    }
    // Replaces a file of the same name. The stream creates the file but not its folder, so the
    // record folder has to exist before the call.
    void Write(const std::string& name, const std::string& text) const {
        std::ofstream(std::filesystem::path(Records()) / name, std::ios::binary) << text;
    }
    static std::string Read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

// Compares whole names, so a member stored under a directory prefix does not count as present.
bool Has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// After a failed update: the records, the versions, the listing and the manifest; links,
// other files, hostile names, old and oversized recordings stay out, each named.
TEST_F(SupportBundleTest, AfterAFailureHoldsTheRecordsAndNothingFromOutside) {
    // This run also leaves a.jsonl in the record folder, the recording that is made the oldest
    // below.
    const auto failed = Cli({"--emulate", "checkfail", "--time-scale", "50", "--yes",
                             "--record-folder", Records(), "--record", Records() + "/a.jsonl"});
    ASSERT_EQ(failed.status, 1) << Describe(failed);
    const auto outside = dir_ / "outside-secret.txt";
    std::ofstream(outside) << "SECRET-OUTSIDE";
    std::filesystem::create_symlink(outside, std::filesystem::path(Records()) / "linked.jsonl");
    Write("notes.txt", "SECRET-NOTES");
    // The name carries a raw escape sequence that clears the screen of a terminal it is printed
    // on.
    Write("b\x1b[2J.jsonl", "{}\n");
    // Four recordings: the oldest is left out, the newest three are taken.
    const auto now = std::filesystem::file_time_type::clock::now();
    for (const char* name : {"r1.jsonl", "r2.jsonl", "r3.jsonl"}) Write(name, "{}\n");
    // Set back by an hour, so that which recording is oldest does not depend on files written
    // moments apart.
    std::filesystem::last_write_time(std::filesystem::path(Records()) / "a.jsonl", now - 1h);
    // The comma operator creates the empty file first, since resize_file needs an existing one.
    // 17u << 20 is 17 * 1048576 = 17825792 bytes, the figure expected in the report below. This
    // file is newer than r1 to r3, yet all three must be taken, so a recording refused for its
    // size must not use up one of the three places.
    std::filesystem::resize_file(
        (Write("huge.jsonl", ""), std::filesystem::path(Records()) / "huge.jsonl"), 17u << 20);

    const auto r = Cli(BundleArgs());
    ASSERT_EQ(r.status, 0) << Describe(r);
    const auto names = Listed(Bundle());
    for (const char* name : {"history.jsonl", "FW_UpdateResult.txt", "r1.jsonl", "r2.jsonl",
                             "r3.jsonl", "versions.txt", "controllers.json", "manifest.txt"}) {
        EXPECT_TRUE(Has(names, name)) << name << "\n" << r.out;
    }
    for (const char* name : {"a.jsonl", "linked.jsonl", "notes.txt", "huge.jsonl"})
        EXPECT_FALSE(Has(names, name)) << name;
    // Catches members that no check names: the eight above and one more make nine, and
    // hidlist.json is a tenth where it is present. A member under the name with the escape
    // character would show up here.
    EXPECT_EQ(names.size(), 9u + (Has(names, "hidlist.json") ? 1 : 0)) << r.out;
    // Compared with the file as it stands after the run, so this also fails if making the bundle
    // changes the history after taking it.
    EXPECT_EQ(Member(Bundle(), "history.jsonl"),
              Read(std::filesystem::path(Records()) / "history.jsonl"));
    // Without a member name tar writes the contents of all members one after another, so one
    // search covers both marker texts.
    const std::string everything = RunProcess({"/bin/tar", "-xzOf", Bundle()}, 30s).out;
    EXPECT_EQ(everything.find("SECRET"), std::string::npos);
    EXPECT_NE(Member(Bundle(), "controllers.json").find("\"place\":\"sim-1\""), std::string::npos);
    const std::string versions = Member(Bundle(), "versions.txt");
    // The newline after 1.213 keeps a longer version from matching, and the one before "host" ties
    // it to the start of a line. The hash and the host's details are left open.
    for (const char* line : {"built-in firmware 1.213\n", "built-in image sha256 ", "\nhost "})
        EXPECT_NE(versions.find(line), std::string::npos) << line << "\n" << versions;
    // What it says it took and left out, and the manifest says the same.
    for (const char* said :
         {"Support bundle written: ", "history.jsonl         ", "a.jsonl: an older recording",
          "linked.jsonl: not a regular file", "b\\x1b[2J.jsonl: a name with control characters",
          "huge.jsonl: 17825792 bytes, larger than its limit"}) {
        EXPECT_NE(r.out.find(said), std::string::npos) << said << "\n" << r.out;
    }
    // The name must be printed only in its escaped form, as four visible characters in place of
    // the control byte.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    // The manifest has to appear in the output as one unbroken piece.
    EXPECT_NE(r.out.find(Member(Bundle(), "manifest.txt")), std::string::npos) << r.out;
    // Asks only that the name is mentioned, which holds whether it was taken or left out.
    EXPECT_NE(r.out.find("kernel-hid.txt"), std::string::npos) << r.out;
}

// The bundle is wanted most when something is wrong: a folder that does not exist yet, a
// copy that holds the controllers, a file that cannot be written.
TEST_F(SupportBundleTest, SaysWhatItCouldNotTakeAndFailsOnlyWhenItCannotWrite) {
    std::filesystem::remove_all(Records());
    auto r = Cli(BundleArgs());
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.out.find("the record folder " + Records() + "/: "), std::string::npos) << r.out;
    // Asking for a bundle must leave the record folder's absence as it was.
    EXPECT_FALSE(std::filesystem::exists(Records())) << "the bundle made the record folder";
    EXPECT_TRUE(Has(Listed(Bundle()), "controllers.json"));

    const std::string nowhere = (dir_ / "missing" / "b.tar.gz").string();
    r = Cli({"--support-bundle", nowhere, "--record-folder", Records(), "--emulate", ""});
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.err.find("the support bundle cannot be written: the folder " +
                         (dir_ / "missing").string()),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(nowhere));

    // While an update holds the controllers, they are not asked; the bundle is still made.
    std::optional<ProcessResult> during;
    // The emulated restart lasts 600 s / 10 = 60 s, which leaves time for a whole bundle run
    // inside the callback. The separate record folder keeps the two runs from sharing records, so
    // what they contend for is the controllers.
    const auto holder = Cli({"--emulate", "restart=600s", "--time-scale", "10", "--json",
                             "--record-folder", (dir_ / "other").string()},
                            [&](pid_t pid, const std::string& out) {
                                // The callback can come again with more output; the filled result
                                // marks that the inner run has been done.
                                if (during || out.find("Wait device response") == std::string::npos)
                                    return;
                                // Removes the bundle made at the start of this test, so the one
                                // listed at the end can only come from the inner run.
                                std::filesystem::remove(Bundle());
                                during = Cli(BundleArgs());
                                ::kill(pid, SIGINT);
                            });
    ASSERT_TRUE(during) << Describe(holder);
    EXPECT_EQ(during->status, 0) << Describe(*during);
    EXPECT_NE(during->out.find("controllers.json: Another copy of the program is running"),
              std::string::npos)
        << during->out;
    EXPECT_FALSE(Has(Listed(Bundle()), "controllers.json"));
}

TEST_F(SupportBundleTest, TakesNoOptionThatWouldChangeOrUpdateAnything) {
    // The first element spells out its type because the range's element type cannot be deduced
    // from bare braces; the others convert to it.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{"--all"},
                                                  {"--list"},
                                                  {"--check"},
                                                  {"--history"},
                                                  {"--device", "sim-1"},
                                                  {"--json"},
                                                  {"--record", "x.jsonl"},
                                                  {"--result-file", "r"}}) {
        auto args = BundleArgs();
        args.insert(args.end(), extra.begin(), extra.end());
        const auto r = Cli(args);
        // Status 5 sets a refused command line apart from the 1 of a bundle that could not be
        // written.
        EXPECT_EQ(r.status, 5) << extra.front() << Describe(r);
        // --history refuses --emulate before the bundle's own rule is reached.
        const std::string rule = extra.front() == "--history"
                                     ? "--history takes no other option"
                                     : "--support-bundle takes no other option";
        EXPECT_NE(r.err.find(rule), std::string::npos) << r.err;
        // The refusal has to come before the archive is opened, since even an empty file would
        // fail this.
        EXPECT_FALSE(std::filesystem::exists(Bundle()));
    }
}

}  // namespace
}  // namespace qtc::test
