#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qtc::ui::cli {

// Exit statuses of the terminal front end.
inline constexpr int kExitFinished = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitNotOlder = 2;
inline constexpr int kExitAnotherCopy = 3;
inline constexpr int kExitNoMains = 4;
inline constexpr int kExitUsage = 5;
inline constexpr int kExitNoController = 6;
inline constexpr int kExitInterrupted = 130;  // closed with Ctrl-C, as shells count SIGINT

inline constexpr std::string_view kProgramName = "qtc3300-fwupdate-cli";

struct Options {
    bool help = false;
    bool json = false;
    bool yes = false;
    bool trace = false;
    std::optional<std::string> emulate;  // the scenario text
    std::uint32_t time_scale = 1;
    std::optional<std::string> result_file;
};

struct ParsedOptions {
    std::optional<Options> options;
    std::string error;  // set when `options` is not
};

ParsedOptions ParseOptions(int argc, const char* const* argv);

std::string UsageText();

}  // namespace qtc::ui::cli
