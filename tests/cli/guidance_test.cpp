// What the terminal front end says to do after a failed update, in its plain and JSON
// forms, and that it says nothing of the kind after a success.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cli/process.h"

namespace qtc::test {
namespace {

// Runs the command line program against emulated controllers and checks the advice it prints after
// a failed update. Each case pairs a scenario with an exit status and the sentence that describes
// the controller's state; the shared ending below is appended to that sentence. The same cases
// drive a plain run and a JSON run, and a case without a sentence turns both into a check that no
// advice appears. The ending starts with a space because it is joined directly to the sentence.
constexpr std::string_view kAgain =
    " Running the update again is safe: qtc3300-fwupdate-cli starts over from the beginning. "
    "If it fails again, gather what support needs with qtc3300-fwupdate-cli --support-bundle "
    "FILE and send FILE to your support contact.";

struct GuidanceCase {
    const char* name;
    const char* scenario;
    int status;
    const char* state;  // the guidance's first sentence; none after a success
};

// GoogleTest finds this by argument type and prints the name, not the struct's raw bytes, when a
// case fails.
void PrintTo(const GuidanceCase& c, std::ostream* out) {
    *out << c.name;
}

class GuidanceTest : public OwnRecordFolderTest,
                     public ::testing::WithParamInterface<GuidanceCase> {
  protected:
    GuidanceTest() : OwnRecordFolderTest("qtc-cli-guidance-") {}
    // An empty result marks the success case, and both tests branch on it.
    std::string Expected() const {
        return GetParam().state ? GetParam().state + std::string(kAgain) : std::string();
    }
    // Opened in binary so that the CR LF line ends reach the comparison unchanged. A file that
    // cannot be opened reads as empty, which fails the FAIL check.
    std::string ResultFile() const {
        std::ifstream in(Records() + "/FW_UpdateResult.txt", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_P(GuidanceTest, PlainLinesSayItBetweenTheStatusAndTheLastLine) {
    const auto r = Cli({"--emulate", GetParam().scenario, "--time-scale", "100"});
    ASSERT_TRUE(r.exited) << Describe(r);
    EXPECT_EQ(r.status, GetParam().status) << Describe(r);
    const auto lines = Lines(r.out);
    // The size is unsigned: with a single line, size() - 2 would wrap round and index far outside
    // the vector.
    ASSERT_GE(lines.size(), 2u) << Describe(r);
    if (Expected().empty()) {
        EXPECT_EQ(r.out.find("--support-bundle"), std::string::npos) << r.out;
        return;
    }
    EXPECT_EQ(lines[lines.size() - 2], Expected()) << r.out;
    // rfind from position 0 can match only at the start, so 0 means the line begins with this
    // text.
    EXPECT_EQ(lines.back().rfind("Firmware update failed after its retries", 0), 0u) << r.out;
    std::string missing;
    EXPECT_TRUE(InOrder(lines, {"Firmware update FAIL! Please try again!", Expected()}, &missing))
        << missing << "\n"
        << r.out;
    // The result file holds what it always held: FAIL and the error log.
    const std::string file = ResultFile();
    EXPECT_EQ(file.rfind("FAIL\r\n", 0), 0u) << file;
    EXPECT_EQ(file.find("support"), std::string::npos) << file;
}

TEST_P(GuidanceTest, JsonHasAGuidanceEventJustBeforeTheOutcome) {
    const auto r = Cli({"--json", "--emulate", GetParam().scenario, "--time-scale", "100"});
    ASSERT_TRUE(r.exited) << Describe(r);
    EXPECT_EQ(r.status, GetParam().status) << Describe(r);
    const auto lines = Lines(r.out);
    ASSERT_GE(lines.size(), 2u) << Describe(r);
    EXPECT_EQ(lines.back().rfind(R"({"event":"outcome",)", 0), 0u) << r.out;
    if (Expected().empty()) {
        EXPECT_EQ(r.out.find(R"("event":"guidance")"), std::string::npos) << r.out;
        return;
    }
    // The texts have nothing that JSON escapes.
    EXPECT_EQ(lines[lines.size() - 2], R"({"event":"guidance","text":")" + Expected() + "\"}")
        << r.out;
}

// The last argument makes each case's name part of the test's name, so names must be unique and
// hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Runs, GuidanceTest,
    ::testing::Values(
        GuidanceCase{"EraseFails", "erasefail", 1,
                     "The controller is now in its boot loader without firmware: touch does "
                     "not work until an update succeeds."},
        // The command that leaves the application never reached the controller.
        GuidanceCase{"ApplicationKept", "writefail=3AFE", 1,
                     "The controller still runs its application firmware: touch works as "
                     "before."},
        GuidanceCase{"NeverBack", "noreturn", 1,
                     "The controller did not come back: it may be in its boot loader without "
                     "firmware, where touch does not work until an update succeeds."},
        GuidanceCase{"Success", "", 0, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qtc::test
