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
inline constexpr int kExitNoResultFile = 7;   // final failure, and its result file not written
inline constexpr int kExitSeveral = 8;        // several controllers attached and none chosen
inline constexpr int kExitReplayDiffers = 9;  // --emulate replay: went otherwise than recorded
inline constexpr int kExitInterrupted = 130;  // closed with Ctrl-C, as shells count SIGINT
inline constexpr int kExitQuit = 131;         // closed with SIGQUIT (Ctrl-\)
inline constexpr int kExitTerminated = 143;   // closed with SIGTERM

inline constexpr std::string_view kProgramName = "qtc3300-fwupdate-cli";

struct Options {
    bool help = false;
    bool version = false;
    bool json = false;
    bool yes = false;
    bool trace = false;
    // --trace's text: "" for a bare --trace, AREA[:LEVEL],... after --trace=.
    std::optional<std::string> trace_spec;
    bool history = false;                // print the history of updates instead
    std::optional<std::string> emulate;  // the scenario text
    std::uint32_t time_scale = 1;
    std::optional<std::string> result_file;
    std::optional<std::string> record;          // the traffic recording's file
    std::optional<std::string> record_folder;   // in place of the default record folder
    bool list = false;                          // list the controllers and end
    bool check = false;                         // say whether an update is due and end
    std::optional<std::string> device;          // the one controller to update: a place or a path
    bool all = false;                           // update every controller attached, at once
    std::optional<std::string> support_bundle;  // gather what support needs into this file
};

struct ParsedOptions {
    std::optional<Options> options;
    std::string error;  // set when `options` is not; every value in it escaped
    bool json = false;  // --json was asked for, also when the rest is wrong
};

// With `time_scale_on_hid`, --time-scale is taken without --emulate too: for tests of the
// program against an emulated controller on the machine's own HID bus (qtc3300-sim), whose
// delays are scaled alike. Set by kTestTimeScaleVariable only, in a QTC_TEST_HOOKS build.
ParsedOptions ParseOptions(int argc, const char* const* argv, bool time_scale_on_hid = false);

// The environment variable that, set to 1, lets --time-scale run against this machine's HID
// devices. Test use only: a real controller does not keep pace with a scaled clock. Read
// only by a build configured with QTC_TEST_HOOKS.
inline constexpr const char* kTestTimeScaleVariable = "QTC_TEST_TIME_SCALE_ON_HID";

// The environment variable that names the folder of the result file and the history in
// place of the user's or the machine's own. Test use only: the tests run as root, whose
// records are the machine's. Read only by a build configured with QTC_TEST_HOOKS.
inline constexpr const char* kTestRecordFolderVariable = "QTC_TEST_RECORD_FOLDER";

// Whether --json is among the arguments as an option (not as another option's value).
bool WantsJson(int argc, const char* const* argv);

std::string UsageText();
// The options' part of the usage text, one entry per option.
std::string OptionsHelp();
// What --version prints: the program's name and version, one line.
std::string VersionText();

}  // namespace qtc::ui::cli
