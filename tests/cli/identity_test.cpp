// Which controller a run takes: places that two devices share, serial numbers, and what
// --device and --list make of them, seen from outside the program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "cli/process.h"

namespace qtc::test {
namespace {

using namespace std::chrono_literals;

const std::string kProgram = QTC_CLI_PROGRAM;
constexpr auto kLimit = 60s;

ProcessResult Cli(std::vector<std::string> args) {
    args.insert(args.begin(), kProgram);
    return RunProcess(args, kLimit);
}

class IdentityTest : public ::testing::Test {
  protected:
    IdentityTest() {
        dir_ = std::filesystem::temp_directory_path() /
               ("qtc-identity-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    ~IdentityTest() override { std::filesystem::remove_all(dir_); }

    std::string Recording() const { return (dir_ / "traffic.jsonl").string(); }
    // The recording's lines of one kind ("write", "open") about the controller whose
    // paths begin with `base` ("/dev/hidraw1#"); a write names the handle that its
    // file's open line gave.
    std::size_t Recorded(const std::string& kind, const std::string& base = "") const {
        std::ifstream in(Recording());
        std::set<std::string> handles;
        std::size_t count = 0;
        for (std::string line; std::getline(in, line);) {
            const bool of_base = line.find("\"path\":\"" + base) != std::string::npos;
            const auto at = line.find("\"handle\":");
            const std::string handle = at == std::string::npos
                                           ? std::string()
                                           : line.substr(at, line.find_first_of(",}", at + 9) - at);
            if (line.find("\"ev\":\"open\"") != std::string::npos && of_base) {
                handles.insert(handle);
            }
            if (line.find("\"ev\":\"" + kind + "\"") == std::string::npos) continue;
            if (kind == "write" ? handles.count(handle) != 0 : of_base) ++count;
        }
        return count;
    }
    bool Recorded() const { return std::filesystem::exists(Recording()); }

    std::filesystem::path dir_;
};

// Two devices that give one place (as devices on one Bluetooth adapter gave their
// adapter's): which is the controller cannot be told, so neither is sent anything, with
// or without a --device naming the place, and the message names both.
TEST_F(IdentityTest, TwoDevicesInOnePlaceAreRefusedAndNeitherIsSentAnything) {
    const std::string two = "place=bt-0,sharedplace;version=1.050,place=bt-0,sharedplace";
    const std::vector<std::vector<std::string>> runs = {
        {},
        {"--device", "bt-0"},
        {"--json"},
        {"--all"},
    };
    for (const auto& extra : runs) {
        std::vector<std::string> args = {"--emulate", two,        "--time-scale", "100",
                                         "--yes",     "--record", Recording()};
        args.insert(args.end(), extra.begin(), extra.end());
        SCOPED_TRACE(extra.empty() ? "no option" : extra.front());
        std::filesystem::remove(Recording());
        const auto r = Cli(args);
        ASSERT_TRUE(r.exited) << Describe(r);
        EXPECT_EQ(r.status, 8) << Describe(r);
        const std::string text = extra == std::vector<std::string>{"--json"}
                                     ? "bt-0: /dev/hidraw0#0003:F1E3:1501#col02, "
                                       "/dev/hidraw1#0003:F1E3:1501#col02"
                                     : "  bt-0: /dev/hidraw0#0003:F1E3:1501#col02, "
                                       "/dev/hidraw1#0003:F1E3:1501#col02\n";
        EXPECT_NE(r.out.find("More than one device is in one place"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Erasing"), std::string::npos) << r.out;
        ASSERT_TRUE(Recorded()) << Describe(r);
        EXPECT_EQ(Recorded("write"), 0u);
    }

    // The listing asks neither, and says why they are missing.
    std::filesystem::remove(Recording());
    const auto list = Cli({"--emulate", two, "--list", "--record", Recording()});
    ASSERT_TRUE(list.exited) << Describe(list);
    EXPECT_EQ(list.status, 6) << Describe(list);
    EXPECT_NE(list.out.find("More than one device is in one place"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("  bt-0: /dev/hidraw0#0003:F1E3:1501#col02, "
                            "/dev/hidraw1#0003:F1E3:1501#col02\n"),
              std::string::npos)
        << list.out;
    EXPECT_EQ(Recorded("write"), 0u);
}

// A controller elsewhere is updated as ever: only the place of two is refused. Without
// --device the operator may mean one of the two, so nothing is updated.
TEST_F(IdentityTest, AControllerBesideASharedPlaceIsTakenOnlyWhenNamed) {
    const std::string three = "place=1-1;place=bt-0,sharedplace;place=bt-0,sharedplace";
    const auto unnamed =
        Cli({"--emulate", three, "--time-scale", "100", "--yes", "--record", Recording()});
    ASSERT_TRUE(unnamed.exited) << Describe(unnamed);
    EXPECT_EQ(unnamed.status, 8) << Describe(unnamed);
    EXPECT_EQ(Recorded("write"), 0u);

    std::filesystem::remove(Recording());
    const auto named = Cli({"--emulate", three, "--time-scale", "100", "--yes", "--device", "1-1",
                            "--record", Recording()});
    ASSERT_TRUE(named.exited) << Describe(named);
    EXPECT_EQ(named.status, 0) << Describe(named);
    EXPECT_GT(Recorded("write", "/dev/hidraw0#"), 0u);
    EXPECT_EQ(Recorded("write", "/dev/hidraw1#"), 0u);
    EXPECT_EQ(Recorded("write", "/dev/hidraw2#"), 0u);
}

// The serial number in the listing, plain and JSON, null when the device has none.
TEST_F(IdentityTest, ListShowsTheSerialNumberOrNone) {
    const std::string two = "place=1-1,serial=SN-0042;place=1-2";
    const auto plain = Cli({"--emulate", two, "--list"});
    ASSERT_TRUE(plain.exited) << Describe(plain);
    EXPECT_EQ(plain.status, 0) << Describe(plain);
    EXPECT_NE(plain.out.find("1-1\n  path        /dev/hidraw0#0003:F1E3:1501#col02\n"
                             "  device      F1E3:1501 \"QTC3300 Touch Controller (emulated)\"\n"
                             "  serial      \"SN-0042\"\n"),
              std::string::npos)
        << plain.out;
    EXPECT_NE(plain.out.find("1-2\n  path        /dev/hidraw1#0003:F1E3:1501#col02\n"
                             "  device      F1E3:1501 \"QTC3300 Touch Controller (emulated)\"\n"
                             "  serial      none\n"),
              std::string::npos)
        << plain.out;

    const auto json = Cli({"--emulate", two, "--list", "--json"});
    EXPECT_EQ(json.status, 0) << Describe(json);
    EXPECT_NE(json.out.find("{\"place\":\"1-1\",\"path\":\"/dev/hidraw0#0003:F1E3:1501#col02\","
                            "\"serial\":\"SN-0042\","),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("{\"place\":\"1-2\",\"path\":\"/dev/hidraw1#0003:F1E3:1501#col02\","
                            "\"serial\":null,"),
              std::string::npos)
        << json.out;
}

// --device takes a place, a path or a serial number, each only as it stands. The bystander
// at 1-1 already runs the built-in version: had the gate asked it, the run would end with 2.
TEST_F(IdentityTest, DeviceMatchesAPlaceOrASerialNumberExactly) {
    const struct {
        const char* what;
        std::string scenarios;
        std::string device;
        int status;
        std::string text;
    } cases[] = {
        {"a serial number", "version=1.213,place=1-1,serial=SN-1;place=1-2,serial=SN-2", "SN-2", 0,
         "the controller reports firmware 1.213."},
        {"no prefix of a serial number", "place=1-1,serial=SN-20", "SN-2", 6,
         "No controller at 'SN-2'."},
        {"a serial number of two", "place=1-1,serial=SN-2;place=1-2,serial=SN-2", "SN-2", 8,
         "More than one controller has the serial number 'SN-2'; none was touched:\n"
         "  1-1  /dev/hidraw0#0003:F1E3:1501#col02\n  1-2  /dev/hidraw1#0003:F1E3:1501#col02\n"},
        {"no prefix of a place", "place=1-1.2", "1-1", 6, "No controller at '1-1'."},
        {"no longer place", "place=1-1", "1-1.2", 6, "No controller at '1-1.2'."},
        // A device is there, but discovery does not take it.
        {"a place without a controller", "place=1-1;vid=1234,place=1-5", "1-5", 6,
         "No controller at '1-5'. Controllers attached:\n  1-1  "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(Recording());
        const auto r = Cli({"--emulate", c.scenarios, "--time-scale", "100", "--yes", "--device",
                            c.device, "--record", Recording()});
        ASSERT_TRUE(r.exited) << Describe(r);
        EXPECT_EQ(r.status, c.status) << Describe(r);
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
        if (c.status != 0) {
            EXPECT_EQ(Recorded("write"), 0u);
        }
    }
}

// Discovery with a place opens nothing elsewhere: the bystander's interfaces are never
// opened, neither at start nor at the polls while the chosen one restarts.
TEST_F(IdentityTest, AChosenPlaceLeavesEveryOtherControllerUnopened) {
    const auto r = Cli({"--emulate", "place=1-1;place=1-2,restart=1s", "--time-scale", "10",
                        "--yes", "--device", "1-2", "--record", Recording()});
    ASSERT_TRUE(r.exited) << Describe(r);
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_GT(Recorded("write", "/dev/hidraw1#"), 0u);
    EXPECT_EQ(Recorded("open", "/dev/hidraw0#"), 0u);
    EXPECT_EQ(Recorded("open_failed", "/dev/hidraw0#"), 0u);
}

// A boot loader is always updated, whatever version text it answers with.
TEST_F(IdentityTest, ListSaysABootLoaderWouldBeUpdatedWhateverItsVersion) {
    const auto r = Cli({"--emulate", "mode=loader,version=1.300", "--list"});
    ASSERT_TRUE(r.exited) << Describe(r);
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.out.find("  mode        loader\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  built-in    1.213, newer: an update would run\n"), std::string::npos)
        << r.out;
}

}  // namespace
}  // namespace qtc::test
