#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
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

// Runs `args` (args[0] the program's path) for at most `limit` of real time; it is killed
// at the limit. `on_output` sees the standard output so far each time more arrives; it may
// signal the process.
ProcessResult RunProcess(const std::vector<std::string>& args, std::chrono::milliseconds limit,
                         const std::function<void(pid_t, const std::string&)>& on_output = {});

// Whether the programs started here run in a network namespace of their own (root only).
bool OwnNetworkNamespace();

// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

// True when `wanted` appears in `lines` in this order (other lines may come between).
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted,
             std::string* missing = nullptr);

}  // namespace qtc::test
