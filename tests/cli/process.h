#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qtc::test {

// A program run as a separate process, its standard input from /dev/null and its output
// captured.
struct ProcessResult {
    bool exited = false;     // ended by itself (not killed at the limit)
    int status = -1;         // exit status when exited
    int signal = 0;          // the signal that ended it, if one did
    bool timed_out = false;  // killed at the limit
    std::string out;
    std::string err;
};

// How the program is started, beyond its arguments.
struct RunOptions {
    // Started with standard output, or standard error, closed (`>&-`, `2>&-`).
    bool close_out = false;
    bool close_err = false;
    // `on_output` sees standard error instead of standard output.
    bool watch_err = false;
    // In a process group of its own, with the stop signals at their default action, so
    // that SIGTSTP stops it as it would a program started from a shell (a group whose
    // parent is outside it, here the test, is not orphaned, so stops are not discarded).
    bool stoppable = false;
};

// Runs `args` (args[0] the program's path) for at most `limit` of real time; it is killed
// at the limit. `on_output` sees the standard output so far each time more arrives; it may
// signal the process.
ProcessResult RunProcess(const std::vector<std::string>& args, std::chrono::milliseconds limit,
                         const std::function<void(pid_t, const std::string&)>& on_output = {},
                         const RunOptions& options = {});

// Whether the programs started here run in a network namespace of their own (root only).
bool OwnNetworkNamespace();

// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

// True when `wanted` appears in `lines` in this order (other lines may come between).
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted,
             std::string* missing = nullptr);

// An output watcher for RunProcess: SIGINT once `first` is in the output, and again once
// `second` is there after it; `sent_both` is set with the second.
std::function<void(pid_t, const std::string&)> TwoInterrupts(std::string first, std::string second,
                                                             bool& sent_both);

// What a run gave, for a failed expectation's message.
std::string Describe(const ProcessResult& r);

// A folder of the test's own, made afresh and gone at the end, that is also the record
// folder of the programs the test runs (`records_below` inside it, or the folder itself),
// so that no test writes into the machine's records.
class OwnRecordFolderTest : public ::testing::Test {
  protected:
    OwnRecordFolderTest(const std::string& prefix, const std::string& records_below = "");
    ~OwnRecordFolderTest() override;
    std::string Records() const { return records_.string(); }
    // The terminal front end with `args`, for at most 60 s.
    static ProcessResult Cli(std::vector<std::string> args,
                             const std::function<void(pid_t, const std::string&)>& on = {});

    std::filesystem::path dir_;

  private:
    std::filesystem::path records_;
    std::optional<std::string> previous_;
};

}  // namespace qtc::test
