#include "ui/cli/options.h"

#include <charconv>

#include "platform/trace.h"
#include "qtc/version.h"

namespace qtc::ui::cli {
namespace {

ParsedOptions Error(std::string text) {
    return {std::nullopt, std::move(text)};
}

}  // namespace

ParsedOptions ParseOptions(int argc, const char* const* argv, bool time_scale_on_hid) {
    Options options;
    bool time_scale_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::optional<std::string_view> inline_value;
        if (arg.starts_with("--")) {
            if (const auto eq = arg.find('='); eq != std::string_view::npos) {
                inline_value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
            }
        }
        const bool takes_value = arg == "--emulate" || arg == "--time-scale" ||
                                 arg == "--result-file" || arg == "--record" || arg == "--device" ||
                                 arg == "--record-folder";
        if (inline_value && !takes_value && arg != "--trace") {
            return Error("option '" + std::string(arg) + "' takes no value");
        }
        std::string_view value;
        if (takes_value) {
            if (inline_value) {
                value = *inline_value;
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                return Error("option '" + std::string(arg) + "' needs a value");
            }
        }

        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--yes" || arg == "-y") {
            options.yes = true;
        } else if (arg == "--list") {
            options.list = true;
        } else if (arg == "--check") {
            options.check = true;
        } else if (arg == "--all") {
            options.all = true;
        } else if (arg == "--device") {
            if (value.empty()) return Error("--device: the place or path is empty");
            options.device = std::string(value);
        } else if (arg == "--trace") {
            options.trace = true;
            options.trace_spec = std::string(inline_value.value_or(""));
            std::string why;
            if (inline_value && !platform::ParseTraceSelection(*inline_value, why))
                return Error("--trace: " + why);
        } else if (arg == "--history") {
            options.history = true;
        } else if (arg == "--emulate") {
            options.emulate = std::string(value);
        } else if (arg == "--result-file") {
            if (value.empty()) return Error("--result-file: the path is empty");
            options.result_file = std::string(value);
        } else if (arg == "--record") {
            if (value.empty()) return Error("--record: the path is empty");
            options.record = std::string(value);
        } else if (arg == "--record-folder") {
            if (value.empty()) return Error("--record-folder: the path is empty");
            options.record_folder = std::string(value);
        } else if (arg == "--time-scale") {
            std::uint32_t n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec != std::errc() || end != value.data() + value.size() || n == 0 || n > 1000) {
                return Error("--time-scale '" + std::string(value) +
                             "': expected a whole number from 1 to 1000");
            }
            options.time_scale = n;
            time_scale_given = true;
        } else {
            return Error(arg.starts_with("-") ? "unknown option '" + std::string(arg) + "'"
                                              : "unexpected argument '" + std::string(arg) + "'");
        }
    }
    if (options.list && options.device) return Error("--list lists every controller: no --device");
    if (options.check && (options.list || options.history))
        return Error("--check changes nothing already: no --list or --history");
    // A check writes nothing: no result file, no recording of an update.
    if (options.check && options.result_file)
        return Error("--check writes no result file: no --result-file");
    if (options.all && (options.device || options.list))
        return Error("--all updates every controller: no --device or --list");
    // One file cannot hold the results of several controllers; each gets its own.
    if (options.all && options.result_file)
        return Error("--all writes one result file per controller: no --result-file");
    // A scaled clock shortens every time limit of the protocol: only an emulated controller
    // keeps pace with it.
    if (time_scale_given && !options.emulate && !options.help && !options.version &&
        !time_scale_on_hid) {
        return Error("--time-scale needs --emulate");
    }
    if (options.history && !options.help &&
        (options.emulate || options.result_file || options.yes || options.all ||
         time_scale_given)) {
        return Error("--history takes no other option but --json and --trace");
    }
    return {options, {}};
}

namespace {

#ifdef _WIN32
constexpr const char* kClosing =
    R"(Ctrl-C or Ctrl-Break closes the window as the operator's close does: the step that
runs ends, nothing after it runs, the controller is released. A second one ends the
program at once, saying what the stop leaves. Closing the console window, logging off
and shutting down end the program at once in the same way: Windows gives a console
program only a few seconds then. The history keeps the update's entry in every case.

The record folder holds the result file and history.jsonl, one line per update: the
program's own folder (also on a network share) when it takes a new file, else
%LOCALAPPDATA%\QTC3300 FWUpdate; --record-folder names another. Both records are checked
before anything is sent, with room for what an update writes.

)";
constexpr const char* kCloseStatuses = R"(129 or 143 after the
console's or the session's end, 130 after Ctrl-C, 6 when none is attached.
  129  ended by the console window's close
  130  closed with Ctrl-C or Ctrl-Break
  143  ended by logoff or shutdown
)";
#else
constexpr const char* kClosing =
    R"(Ctrl-C, SIGTERM or SIGQUIT (Ctrl-\) closes the window as the operator's close does: the
step that runs ends, nothing after it runs, the controller is released. A second one
ends the program at once, saying what the stop leaves. Ctrl-Z is refused while an update
runs. SIGHUP does not end the update.

The record folder holds the result file and history.jsonl, one line per update:
$XDG_STATE_HOME/qtc3300-fwupdate (~/.local/state/qtc3300-fwupdate when unset) for a user,
/var/log/qtc3300-fwupdate for root. A line record-folder=/path in
/etc/qtc3300-fwupdate.conf names another for every program; --record-folder wins over
it. Both records are checked before anything is sent, with room for what an update
writes.

)";
constexpr const char* kCloseStatuses = R"(130, 131 or 143 after a
close, 6 when none is attached.
  130  closed with Ctrl-C
  131  closed with SIGQUIT (Ctrl-\)
  143  closed with SIGTERM
)";
#endif

}  // namespace

std::string UsageText() {
    return R"(usage: qtc3300-fwupdate-cli [options]

Replaces the firmware of the attached touch-screen controller with the built-in image,
showing the update in the terminal: as a live view on a terminal, as plain lines
otherwise (one per change of the status line or a percentage text, one per error-log line).

options:
  --emulate SCENARIO  update one in-process emulated controller instead of this machine's
                      HID devices, on mains power; SCENARIO is the emulator's scenario text
                      ("" for a healthy controller, e.g. "leave=3A01@300"; docs/EMULATOR.md)
  --time-scale N      with --emulate: run every time limit and delay N times faster
  --list              list every supported controller attached (place, path, serial
                      number, IDs, mode, versions, texts, whether the built-in firmware
                      is newer), asking only identification questions, and end: 0, or 6
                      when there is none
  --check             the start-up checks of an update (the guard, the controllers found,
                      each one's version; --device and --all as for an update), asking
                      only identification questions, and end: 0 when an update would
                      run on at least one controller, 2 when every one is current (with
                      --json one object per controller, with update_due)
  --device PLACE|PATH|SERIAL
                      update only the controller in that place (as --list and
                      qtc3300-hidlist show it), with that interface path or with that
                      serial number; no other controller is opened for writing, also
                      after its restarts
  --all               update every supported controller attached at start, all at once,
                      each with its own version gate (one already current is skipped),
                      result file (FW_UpdateResult-PLACE.txt in the record folder, every
                      character of PLACE outside A-Z a-z 0-9 . _ - as _) and history
                      entry; plain and JSON lines carry the place; a summary at the end
  --result-file PATH  where the result file goes at a final failure (default:
                      FW_UpdateResult.txt in the record folder, below); checked before
                      anything is sent: its folder must take a new file, and PATH must be
                      missing or a regular file of this user
  --record-folder DIR keep the result file and history.jsonl in DIR instead of the
                      record folder below (a read-only root, a kiosk); DIR is made when
                      missing and checked as that folder is: a folder of this user, not a
                      link, that no one else may write in
  --history           print the history of updates, newest last (with --json: one
                      object per line, as kept); an update that a kill, a crash or a
                      power loss ended shows as interrupted, with the step it was in
  --record FILE       write every report, open, close and notice to FILE, one JSON
                      object a line, for the developers (QTC3300_RECORD=FILE does the
                      same, also for the window); an unwritable FILE is reported, not fatal
  --json              one JSON object per line for every change, and a final one with
                      the outcome
  --yes, -y           dismiss message boxes at once (they wait for Enter on a terminal)
  --trace[=AREA[:LEVEL],...]
                      the trace lines on standard error: every area at info, or
                      only the areas named (transport, page, platform, all) at
                      their levels (off, error, info, detail; info when left out);
                      QTC3300_TRACE=AREA[:LEVEL],... does the same without the option
  --help, -h          this text
  --version           the program's version

)" + std::string(kClosing) +
           R"(exit status:
  0    the update finished (the finish step, or the controller came back after the
       download reporting the built-in version)
  1    final failure after the retries; the result file has been written
  2    start-up refused: the controller's firmware is not older than the built-in one
  3    another copy of the program is running
  4    start-up ended: no mains power
  5    usage error, a bad scenario text, or a result file, history or record folder
       that cannot be written, or a configuration file that cannot be read (the
       message names the reason)
  6    no controller is held once the window is initialised (see qtc3300-hidlist);
       --list found none; --device names no controller attached (the places follow)
  7    final failure after the retries, and the result file could not be written
       (the text says why)
  8    more than one controller is attached and no --device or --all given, or
       --device names a serial number of several, or several devices give one place
       (which is the controller cannot be told): none was touched; the list follows
  9    --emulate replay:FILE only: the update did not send exactly the recorded
       commands (one differed, came past the recording's end, or the run ended early)
With --all: 0 when every controller was updated or already current, 1 when any failed
(7 when a failed one's result file could not be written), )" +
           std::string(kCloseStatuses);
}

std::string VersionText() {
    return std::string(kProgramName) + " " + std::string(settings::kProgramVersion) + "\n";
}

}  // namespace qtc::ui::cli
