// The operator's close of qtc3300-fwupdate-cli (Ctrl-C, SIGTERM), the second one, and a
// hang-up, run as a separate process against an emulated controller.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "cli/process.h"

namespace qtc::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kProgram = QTC_CLI_PROGRAM;
const std::string kInBootLoader =
    ": the controller is in its boot loader without application firmware. Run the update "
    "again to finish it.";

struct SignalCase {
    const char* name;
    const char* scenario;
    std::vector<std::string> args;
    const char* trigger;  // the output after which the signal goes
    std::chrono::milliseconds delay;
    int signal;
    int status;
    const char* acknowledgement;  // nullptr: none, the close ends at once
    std::string outcome_text;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

class CloseSignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(CloseSignalTest, EndsAfterTheRunningStepAcknowledgedAtOnceAndSaysWhatItLeaves) {
    const SignalCase& c = GetParam();
    std::vector<std::string> args = {kProgram, "--emulate", c.scenario, "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::thread sender;
    std::atomic<bool> sent{false};
    std::optional<Clock::time_point> acknowledged;
    const auto r = RunProcess(args, 90s, [&](pid_t pid, const std::string& out) {
        if (!sender.joinable() && out.find(c.trigger) != std::string::npos) {
            sender = std::thread([&, pid] {
                std::this_thread::sleep_for(c.delay);
                ::kill(pid, c.signal);
                sent = true;
            });
        }
        if (!acknowledged && c.acknowledgement && out.find(c.acknowledgement) != std::string::npos)
            acknowledged = Clock::now();
    });
    const auto ended = Clock::now();
    if (sender.joinable()) sender.join();
    ASSERT_TRUE(sent) << Describe(r);
    ASSERT_TRUE(r.exited) << Describe(r);
    EXPECT_EQ(r.status, c.status) << Describe(r);
    const auto lines = Lines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), R"({"event":"outcome","status":)" + std::to_string(c.status) +
                                R"(,"outcome":"closed","text":")" + c.outcome_text +
                                R"(","result_file":null,"result_file_error":null})");
    // Nothing ran after the step the close came in: no block went out.
    EXPECT_EQ(r.out.find(R"("label":"download","text":" 1 %")"), std::string::npos) << r.out;
    if (c.acknowledgement) {
        ASSERT_TRUE(acknowledged) << Describe(r);
        // Said while the step still ran, seconds before its end.
        EXPECT_GT(ended - *acknowledged, 1s);
    } else {
        // A wait is no step: at most the bare note, when the close met the presence poll's
        // short look for the controller.
        EXPECT_EQ(r.out.find("Closing when"), std::string::npos) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CloseSignalTest,
    ::testing::Values(
        // The identification after the erase is slow (7.5 s): the attach that would post
        // the download runs when Ctrl-C comes.
        SignalCase{
            "CtrlCDuringTheAttachAfterTheErase",
            "newversion=1.300,slowreply=45@3,slowreply=46@3,slowreply=44@3,slowby=2500ms",
            {},
            "Erase Finish!",
            3s,
            SIGINT,
            130,
            R"({"event":"note","text":"Closing when the current step ends (the attach)\u2026"})",
            "Stopped during the attach" + kInBootLoader},
        // SIGTERM is the operator's close too; in a wait it ends at once.
        SignalCase{"SigtermInTheWaitForTheBootLoader",
                   "restart=600s",
                   {"--time-scale", "10"},
                   "Wait device response: 1 secs",
                   0ms,
                   SIGTERM,
                   143,
                   nullptr,
                   "Stopped during the wait for the boot loader" + kInBootLoader},
        // SIGQUIT (Ctrl-\) is a close as SIGTERM is, with its own status.
        SignalCase{"SigquitInTheWaitForTheBootLoader",
                   "restart=600s",
                   {"--time-scale", "10"},
                   "Wait device response: 1 secs",
                   0ms,
                   SIGQUIT,
                   131,
                   nullptr,
                   "Stopped during the wait for the boot loader" + kInBootLoader}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CloseTwiceTest, TheSecondCtrlCEndsAtOnceAndSaysWhatTheStopLeaves) {
    // Block writes answered late: the download takes about 15 s.
    bool second = false;
    const auto r =
        RunProcess({kProgram, "--emulate", "slowreply=3A01,slowby=10ms"}, 90s,
                   TwoInterrupts("Download : 5 %",
                                 "Closing when the current step ends (the download", second));
    ASSERT_TRUE(second) << Describe(r);
    ASSERT_TRUE(r.exited) << Describe(r);
    EXPECT_EQ(r.status, 130) << Describe(r);
    const auto lines = Lines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Stopped during the download" + kInBootLoader) << r.out;
    EXPECT_EQ(r.out.find("Download : 100 %"), std::string::npos) << r.out;
}

TEST(HangUpTest, SighupDoesNotEndTheUpdate) {
    bool sent = false;
    const auto r = RunProcess({kProgram, "--emulate", "", "--time-scale", "10"}, 90s,
                              [&](pid_t pid, const std::string& out) {
                                  if (!sent && out.find("Download : 5 %") != std::string::npos) {
                                      sent = true;
                                      ::kill(pid, SIGHUP);
                                  }
                              });
    ASSERT_TRUE(sent) << Describe(r);
    ASSERT_TRUE(r.exited) << Describe(r);
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.out.find("Firmware update finished"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace qtc::test
