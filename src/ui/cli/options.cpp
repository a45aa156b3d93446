/*
 * Turns a command line into either a filled Options or one usage error, and builds the help, usage
 * and version texts. One table drives it: the parser, the combination check and the option help
 * walk the same rows, so a row's name, setter, exclusions and help text stay together.
 * ParseOptions first looks ahead for --json, then takes the arguments one by one and runs each
 * row's setter, stopping at the first error. Combinations are judged after the last argument, so
 * the order in which options are typed does not matter to them. Which options were given is kept
 * in vectors that run parallel to the table, indexed by row position.
 */
#include "ui/cli/options.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "platform/json_text.h"
#include "platform/trace.h"
#include "platform/translation.h"
#include "qtc/version.h"

namespace qtc::ui::cli {
namespace {

// What an option does to the options given; false with `error` set when its value is bad.
using Setter = bool (*)(Options&, std::string_view value, std::string& error);

// Options that make no sense beside this one, and why (the start of the usage error).
struct Exclusion {
    // Kept untranslated and looked up when Combination builds the error. It is passed on through
    // data(), without its length, so it has to view a whole literal.
    std::string_view why;
    // Names are looked up in the table through Given. A name that no row carries counts as not
    // given, so a misspelt one here would silently exclude nothing.
    std::vector<std::string_view> options;
};

// One row of the table. The views point at literals, and the members after the setter have
// defaults, so a plain row can end there. A row is identified by its position, which IndexOf
// derives from its address: refer to rows by pointer or reference, not by copy.
struct OptionSpec {
    std::string_view name;
    std::string_view alias;       // a short form, or empty
    // Decides parsing as well as help: with a name here, TakeOne also accepts the following
    // argument as the value, and giving the option twice is an error.
    std::string_view value_name;  // empty: the option takes no value
    std::string_view help;        // its lines after the first unindented
    // A plain function pointer, so a lambda used here cannot capture; all it works on comes in
    // through its parameters. Returning false ends the parse with the text left in `error`.
    Setter set;
    std::vector<Exclusion> excludes{};
    // Works one way: --time-scale needs --emulate, while --emulate alone is fine.
    std::string_view needs{};         // an option without which this one means nothing
    // Used with value_name left empty. The help prints it right behind the name without a space,
    // since the value has to be attached with "=".
    std::string_view inline_value{};  // a flag that may take "=VALUE": how the help shows it
};

// A flag with an inline_value still answers false, so it does not swallow the next argument: in
// "--trace --yes" both are read as flags.
bool TakesValue(const OptionSpec& spec) {
    return !spec.value_name.empty();
}

// Shared by the options that name a file or folder; `name` serves the error text alone. Emptiness
// is the one thing checked here, as for "--record=" or a quoted empty argument. Whether the path
// exists or can be written is not looked at while parsing.
bool SetPath(std::optional<std::string>& field, std::string_view name, std::string_view value,
             std::string& error) {
    if (value.empty()) {
        error = platform::Fill(QTC_TR("{1}: the path is empty"), {name});
        return false;
    }
    field = std::string(value);
    return true;
}

bool SetTimeScale(Options& o, std::string_view value, std::string& error) {
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // from_chars stops at the first character that is not a digit, so "10x" yields 10 and is
    // caught by the comparison of `end`. A sign is not accepted for an unsigned type, and a number
    // too large for 32 bits comes back in `ec`. That leaves "0" and "1001" for the range check.
    if (ec != std::errc() || end != value.data() + value.size() || n == 0 || n > 1000) {
        error = platform::Fill(QTC_TR("--time-scale '{1}': expected a whole number from 1 to 1000"),
                               {platform::Shown(value)});
        return false;
    }
    o.time_scale = n;
    return true;
}

// The value is stored as typed; whether it is a place, a path or a serial number is not decided
// while parsing.
bool SetDevice(Options& o, std::string_view value, std::string& error) {
    if (value.empty()) {
        error = QTC_TR("--device: the place or path is empty");
        return false;
    }
    o.device = std::string(value);
    return true;
}

// --trace, or --trace=AREA[:LEVEL],... (checked here, so that a bad one is a usage error).
// A bare --trace comes without a value (no text at all); --trace= with an empty one.
bool SetTrace(Options& o, std::string_view value, std::string& error) {
    // Both fields are set before the value is checked. That is harmless because a false return
    // makes ParseOptions drop the whole Options.
    o.trace = true;
    o.trace_spec = std::string(value);
    std::string why;
    // A null data() comes from the empty braces TakeOne uses for a flag without "=". With
    // "--trace=" the view has length 0 but points into argv, so it does reach the parser.
    if (value.data() != nullptr && !platform::ParseTraceSelection(value, why)) {
        error = "--trace: " + platform::Shown(why);  // the text is the operator's, as typed
        return false;
    }
    return true;
}

// What --history refuses: all but what changes how, or from where, it is read.
const std::vector<std::string_view> kNotWithHistory = {"--emulate",     "--time-scale", "--list",
                                                       "--check",       "--device",     "--all",
                                                       "--result-file", "--record",     "--yes"};

// The options in the order the help lists them. Room is left for more: a new option is a
// row here, and its field in Options.
const std::vector<OptionSpec> kTable = {
    {"--emulate", "", "SCENARIO",
     QTC_TR_NOOP(R"(update in-process emulated controllers instead of this machine's
HID devices, on mains power; SCENARIO is the emulator's scenario text
("" for a healthy controller, e.g. "leave=3A01@300"; docs/EMULATOR.md);
several scenarios separated by ';' are several controllers (at most 64))"),
     [](Options& o, std::string_view v, std::string&) {
         o.emulate = std::string(v);
         return true;
     }},
    {"--time-scale",
     "",
     "N",
     QTC_TR_NOOP("with --emulate: run every time limit and delay N times faster"),
     SetTimeScale,
     {},
     "--emulate"},
    {"--list",
     "",
     "",
     QTC_TR_NOOP(R"(list every supported controller attached (place, path, serial
number, IDs, mode, versions, texts, whether the built-in firmware
is newer), asking only identification questions, and end: 0, or 6
when there is none)"),
     [](Options& o, std::string_view, std::string&) { return o.list = true; },
     {{QTC_TR_NOOP("--list lists every controller"), {"--device"}},
      {QTC_TR_NOOP("--list writes no result file"), {"--result-file"}}}},
    {"--check",
     "",
     "",
     QTC_TR_NOOP(R"(the start-up checks of an update (the guard, the controllers found,
each one's version; --device and --all as for an update), asking
only identification questions, and end: 0 when an update would
run on at least one controller, 2 when every one is current (with
--json one object per controller, with update_due))"),
     [](Options& o, std::string_view, std::string&) { return o.check = true; },
     {{QTC_TR_NOOP("--check changes nothing already"), {"--list", "--history"}},
      // A check writes nothing: no result file, no recording of an update.
      {QTC_TR_NOOP("--check writes no result file"), {"--result-file"}}}},
    {"--device", "", "PLACE|PATH|SERIAL",
     QTC_TR_NOOP(R"(update only the controller in that place (as --list and
qtc3300-hidlist show it), with that interface path or with that
serial number; no other controller is opened for writing, also
after its restarts)"),
     SetDevice},
    {"--all",
     "",
     "",
     QTC_TR_NOOP(R"(update every supported controller attached at start, all at once,
each with its own version gate (one already current is skipped),
result file (FW_UpdateResult-PLACE.txt in the record folder, every
character of PLACE outside A-Z a-z 0-9 . _ - as _) and history
entry; plain and JSON lines carry the place; a summary at the end)"),
     [](Options& o, std::string_view, std::string&) { return o.all = true; },
     {{QTC_TR_NOOP("--all updates every controller"), {"--device", "--list"}},
      // One file cannot hold the results of several controllers; each gets its own.
      {QTC_TR_NOOP("--all writes one result file per controller"), {"--result-file"}}}},
    {"--result-file", "", "PATH",
     QTC_TR_NOOP(R"(where the result file goes at a final failure (default:
FW_UpdateResult.txt in the record folder, below); checked before
anything is sent: its folder must take a new file, and PATH must be
missing or a regular file of this user)"),
     [](Options& o, std::string_view v, std::string& e) {
         return SetPath(o.result_file, "--result-file", v, e);
     }},
    {"--record-folder", "", "DIR",
     QTC_TR_NOOP(R"(keep the result file and history.jsonl in DIR instead of the
record folder below (a read-only root, a kiosk); DIR is made when
missing and checked as that folder is: a folder of this user, not a
link, that no one else may write in)"),
     [](Options& o, std::string_view v, std::string& e) {
         return SetPath(o.record_folder, "--record-folder", v, e);
     }},
    {"--history",
     "",
     "",
     QTC_TR_NOOP(R"(print the history of updates, newest last (with --json: one
object per line, as kept); an update that a kill, a crash or a
power loss ended shows as interrupted, with the step it was in)"),
     [](Options& o, std::string_view, std::string&) { return o.history = true; },
     {{QTC_TR_NOOP("--history takes no other option but --json, --trace and --record-folder"),
       kNotWithHistory}}},
    {"--support-bundle",
     "",
     "FILE",
     QTC_TR_NOOP(R"(gather what support needs into one archive FILE (a tar.gz; a zip
on Windows): the history, the result files and the newest
recordings of the record folder, the versions, --list --json,
qtc3300-hidlist --json and the kernel's HID lines where this user
may read them, with a manifest; it says what it took and what not)"),
     [](Options& o, std::string_view v, std::string& e) {
         return SetPath(o.support_bundle, "--support-bundle", v, e);
     },
     // The bundle reads the records and asks the controllers only who they are.
     {{QTC_TR_NOOP("--support-bundle takes no other option but --record-folder, --emulate and "
                   "--trace"),
       {"--list", "--check", "--history", "--all", "--device", "--result-file", "--record",
        "--json", "--yes"}}}},
    {"--record", "", "FILE",
     QTC_TR_NOOP(R"(write every report, open, close and notice to FILE, one JSON
object a line, for the developers (QTC3300_RECORD=FILE does the
same, also for the window); an unwritable FILE is reported, not fatal)"),
     [](Options& o, std::string_view v, std::string& e) {
         return SetPath(o.record, "--record", v, e);
     }},
    {"--json", "", "",
     QTC_TR_NOOP(R"(one JSON object per line for every change, and a final one with
the outcome (usage errors too))"),
     [](Options& o, std::string_view, std::string&) { return o.json = true; }},
    {"--yes", "-y", "",
     QTC_TR_NOOP("dismiss message boxes at once (they wait for Enter on a terminal)"),
     [](Options& o, std::string_view, std::string&) { return o.yes = true; }},
    {"--trace",
     "",
     "",
     QTC_TR_NOOP(R"(the trace lines on standard error: every area at info, or
only the areas named (transport, page, platform, all) at
their levels (off, error, info, detail; info when left out);
QTC3300_TRACE=AREA[:LEVEL],... does the same without the option)"),
     SetTrace,
     {},
     {},
     "[=AREA[:LEVEL],...]"},
    {"--help", "-h", "", QTC_TR_NOOP("this text"),
     [](Options& o, std::string_view, std::string&) { return o.help = true; }},
    {"--version", "", "", QTC_TR_NOOP("the program's version"),
     [](Options& o, std::string_view, std::string&) { return o.version = true; }},
};

// The table is filled during static initialisation, after kNotWithHistory, which the --history row
// copies and which must therefore stay above it. A static initialiser in another source file might
// run earlier and find the table empty.
const std::vector<OptionSpec>& Table() {
    return kTable;
}

// Matches the whole name or alias, so abbreviations such as "--dev" are not found. The pointer
// stays valid for the program's life because the table is const, and IndexOf relies on it pointing
// into the table itself.
const OptionSpec* Find(std::string_view arg) {
    for (const auto& spec : Table()) {
        // Without the test for an empty alias, an empty argument would equal the alias of the
        // first row that has none and be taken for --emulate.
        if (arg == spec.name || (!spec.alias.empty() && arg == spec.alias)) return &spec;
    }
    return nullptr;
}

// One argument as the parser met it: the option's row and its value.
struct Taken {
    // Set in each Taken that TakeOne returns; failure is told by an empty optional, not by a null
    // here.
    const OptionSpec* spec = nullptr;
    // Views the text in argv, so nothing is copied until a setter stores it. Its data() is null
    // for a flag given without "=".
    std::string_view value;
};

// Reads argv[i] (and the value after it); moves `i` past what it used.
std::optional<Taken> TakeOne(int argc, const char* const* argv, int& i, std::string& error) {
    std::string_view arg = argv[i];
    // Optional, so that "--record=" (an empty value, which is an error of its own) differs from
    // "--record" (the value is the next argument).
    std::optional<std::string_view> inline_value;
    // Short forms are not split: "-y=1" is looked up whole and ends as an unknown option.
    if (arg.starts_with("--")) {
        // Splits at the first "=", because values may contain more of them:
        // "--emulate=leave=3A01@300" gives the name "--emulate" and the value "leave=3A01@300".
        if (const auto eq = arg.find('='); eq != std::string_view::npos) {
            inline_value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
    }
    const OptionSpec* spec = Find(arg);
    if (!spec) {
        // There are no positional arguments, so a bare word is refused as well, with its own
        // wording. A lone "--" has no special meaning and counts as an unknown option.
        error = platform::Fill(arg.starts_with("-") ? QTC_TR("unknown option '{1}'")
                                                    : QTC_TR("unexpected argument '{1}'"),
                               {platform::Shown(arg)});
        return std::nullopt;
    }
    if (!TakesValue(*spec)) {
        // The one way for a flag to carry a value: its row has to declare an inline_value. For the
        // other flags, "--yes=1" is an error.
        if (inline_value && !spec->inline_value.empty()) return Taken{spec, *inline_value};
        if (inline_value) {
            error = platform::Fill(QTC_TR("option '{1}' takes no value"), {platform::Shown(arg)});
            return std::nullopt;
        }
        // The empty braces make a view with null data(), which SetTrace uses to tell "--trace"
        // from "--trace=".
        return Taken{spec, {}};
    }
    if (inline_value) return Taken{spec, *inline_value};
    if (i + 1 >= argc) {
        error = platform::Fill(QTC_TR("option '{1}' needs a value"), {platform::Shown(arg)});
        return std::nullopt;
    }
    // The next argument is the value whatever it looks like: "--record --yes" records to a file
    // named "--yes". WantsJson skips values by the same rule, so the two must change together.
    // Moving `i` here lets the caller's loop go on behind the value.
    return Taken{spec, argv[++i]};
}

// Pointer subtraction is defined only within one array, so `spec` must come from Find or from a
// loop over the table by reference.
std::size_t IndexOf(const OptionSpec* spec) {
    return static_cast<std::size_t>(spec - Table().data());
}

// `given` holds one entry per table row. The name may belong to an option that was not typed, or
// to none at all; both answer false.
bool Given(const std::vector<bool>& given, std::string_view name) {
    const OptionSpec* spec = Find(name);
    return spec && given[IndexOf(spec)];
}

// The first combination that the table refuses, as its usage error; empty when none is.
std::string Combination(const std::vector<bool>& given, bool time_scale_on_hid) {
    // Goes by table order, not by the order typed, so the row order decides which error is shown
    // when several apply. With "--all --device X --list", the --list row comes first and the
    // message is that --list lists every controller, no --device.
    for (const auto& spec : Table()) {
        if (!given[IndexOf(&spec)]) continue;
        for (const auto& exclusion : spec.excludes) {
            for (const auto other : exclusion.options) {
                // A pair needs to stand in just one of its two rows, because each given row is
                // visited: --list does not name --check, yet "--list --check" is refused through
                // the --check row.
                if (Given(given, other))
                    return platform::Fill(QTC_TR("{1}: no {2}"),
                                          {QTC_TR(exclusion.why.data()), other});
            }
        }
        // A scaled clock shortens every time limit of the protocol: only an emulated
        // controller keeps pace with it.
        const bool waived = spec.name == "--time-scale" && time_scale_on_hid;
        // Reached once none of the row's exclusions applied. The caller's time_scale_on_hid lifts
        // this need for --time-scale alone.
        if (!spec.needs.empty() && !waived && !Given(given, spec.needs))
            return platform::Fill(QTC_TR("{1} needs {2}"), {spec.name, spec.needs});
    }
    return {};
}

// Carries no Options, so a half-filled one cannot be used by mistake. The json flag goes along so
// that the caller knows which form of output was asked for.
ParsedOptions Error(std::string text, bool json) {
    return {std::nullopt, std::move(text), json};
}

}  // namespace

// A pass of its own ahead of the real parse, because an error may come before --json is reached:
// for "--bogus --json" the usage error is still marked as JSON. It reports no errors and just
// steps over arguments it does not know.
bool WantsJson(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--json") return true;
        const OptionSpec* spec = Find(arg);
        // Keeps the --json in "--record --json" from counting, since there it is a file name.
        // "--record=FILE" is not found as a row name, so nothing is skipped after it, which is
        // right as its value is already attached.
        if (spec && TakesValue(*spec)) ++i;  // its value, whatever it reads
    }
    return false;
}

ParsedOptions ParseOptions(int argc, const char* const* argv, bool time_scale_on_hid) {
    const bool json = WantsJson(argc, argv);
    Options options;
    std::vector<bool> given(Table().size(), false);
    // Kept for the error about a repeated option, which quotes the earlier value beside the new
    // one.
    std::vector<std::string_view> values(Table().size());
    for (int i = 1; i < argc; ++i) {
        std::string error;
        // May advance `i` by one over a separate value; the loop's own step then lands on the next
        // option.
        const auto taken = TakeOne(argc, argv, i, error);
        if (!taken) return Error(error, json);
        const std::size_t index = IndexOf(taken->spec);
        // A flag twice says it once more; a value twice leaves the choice unclear.
        if (given[index] && TakesValue(*taken->spec)) {
            // Even the same value twice is refused. Name and alias share a row, so "-y --yes" is
            // one flag repeated and passes. --trace is a flag too: given twice, the later one
            // replaces the earlier selection.
            return Error(
                platform::Fill(QTC_TR("{1} is given twice ('{2}' and '{3}'): give it once"),
                               {taken->spec->name, platform::Shown(values[index]),
                                platform::Shown(taken->value)}),
                json);
        }
        given[index] = true;
        values[index] = taken->value;
        // Runs in the order typed, so the leftmost bad argument is the one reported.
        if (!taken->spec->set(options, taken->value, error)) return Error(error, json);
    }
    // --help and --version answer whatever else is asked.
    if (!options.help && !options.version) {
        // Has to wait for the whole command line: in "--time-scale 5 --emulate X" the needed
        // option comes second. Asking for help or the version lifts this check alone; a bad
        // argument has already returned from the loop above.
        if (std::string error = Combination(given, time_scale_on_hid); !error.empty())
            return Error(error, json);
    }
    return {options, {}, json};
}

// Lays the rows out in two columns: option heads start at column 2, help texts at column 22.
// "--list" has 6 characters and gets 14 spaces of padding, while "--device PLACE|PATH|SERIAL" has
// 26 and stands on a line of its own with the text indented below.
std::string OptionsHelp() {
    constexpr std::size_t kColumn = 20;  // where the help's text starts, after two spaces
    std::string text;
    for (const auto& spec : Table()) {
        // Appended piece by piece: GCC 12's -O3 sees false overlaps in "x" + text.
        std::string head(spec.name);
        if (!spec.alias.empty()) {
            head += ", ";
            head += spec.alias;
        }
        if (TakesValue(spec)) {
            head += ' ';
            head += spec.value_name;
        }
        // Empty for rows without an optional value, so it then adds nothing.
        head += spec.inline_value;
        const std::string indent(2 + kColumn, ' ');
        text += "  ";
        text += head;
        // Strictly less, so at least one space parts head and text: a head of 19 characters gets
        // one, and a head of 20 would touch the text and so moves to its own line.
        if (head.size() < kColumn) {
            text.append(kColumn - head.size(), ' ');
        } else {
            text += '\n';
            text += indent;
        }
        // The rows' texts are literals, so each ends where its view does.
        const std::string_view help = QTC_TR(spec.help.data());
        // Writes each line of the text with its line end. The loop does not run for an empty text,
        // which would leave the head without a line end, so every row needs help text.
        for (std::size_t at = 0; at < help.size();) {
            // The last line has no newline behind it: find then returns npos, and min brings that
            // down to the end of the text.
            const auto end = std::min(help.find('\n', at), help.size());
            // The first line is already in place behind the head or its indent; later lines are
            // stored unindented and get their 22 spaces here.
            if (at > 0) text += indent;
            text.append(help, at, end - at);
            text += '\n';
            // Steps over the newline. After the last line this lies past the end and stops the
            // loop, and a text that ends in a newline gains no blank line.
            at = end + 1;
        }
    }
    return text;
}

namespace {

#ifdef _WIN32
// Marked for translation here and looked up in UsageText. "exit status:" follows directly behind
// it, so the text has to end with a blank line on either platform.
constexpr const char* kClosing = QTC_TR_NOOP(
    R"(Ctrl-C or Ctrl-Break is the operator's close: the step that runs ends, nothing after
it runs, the controller is released. A second one ends the
program at once, saying what the stop leaves. Closing the console window, logging off
and shutting down end the program at once in the same way: Windows gives a console
program only a few seconds then. The history keeps the update's entry in every case.

The record folder holds the result file and history.jsonl, one line per update: the
program's own folder (also on a network share) when it takes a new file, else
%LOCALAPPDATA%\QTC3300 FWUpdate; --record-folder names another. Both records are checked
before anything is sent, with room for what an update writes.

)");
// Starts in mid-sentence on purpose: it completes the "With --all: 0 when ..." sentence that
// UsageText leaves open after a comma. A change to either half has to read on from the other, on
// both platforms.
constexpr const char* kCloseStatuses = QTC_TR_NOOP(R"(129 or 143 after the
console's or the session's end, 130 after Ctrl-C, 6 when none is attached.
  129  ended by the console window's close
  130  closed with Ctrl-C or Ctrl-Break
  143  ended by logoff or shutdown
)");
#else
constexpr const char* kClosing = QTC_TR_NOOP(
    R"(Ctrl-C, SIGTERM or SIGQUIT (Ctrl-\) is the operator's close: the step that runs ends,
nothing after it runs, the controller is released. A second one
ends the program at once, saying what the stop leaves. Ctrl-Z is refused while an update
runs. SIGHUP does not end the update.

The record folder holds the result file and history.jsonl, one line per update:
$XDG_STATE_HOME/qtc3300-fwupdate (~/.local/state/qtc3300-fwupdate when unset) for a user,
/var/log/qtc3300-fwupdate for root. A line record-folder=/path in
/etc/qtc3300-fwupdate.conf names another for every program; --record-folder wins over
it. Both records are checked before anything is sent, with room for what an update
writes.

)");
constexpr const char* kCloseStatuses = QTC_TR_NOOP(R"(130, 131 or 143 after a
close, 6 when none is attached.
  130  closed with Ctrl-C
  131  closed with SIGQUIT (Ctrl-\)
  143  closed with SIGTERM
)");
#endif

}  // namespace

// Joins fixed paragraphs around the generated option list, so a new option shows up through its
// table row without a change here. The exit statuses are plain text: when one changes, this list,
// the --all sentence and kCloseStatuses have to be brought in line by hand.
std::string UsageText() {
    return QTC_TR(R"(usage: qtc3300-fwupdate-cli [options]

Replaces the firmware of the attached touch-screen controller with the built-in image,
showing the update in the terminal: as a live view on a terminal, as plain lines
otherwise (one per change of the status line or a percentage text, one per error-log line).

options:
)") + OptionsHelp() +
           "\n" +
           QTC_TR(
               R"(After a final failure, the lines above the last one say what state the controller is
left in (in its boot loader without firmware, touch does not work until an update
succeeds), that running the update again is safe, and how to gather what support needs
(--support-bundle).

)") + std::string(QTC_TR(kClosing)) +
           QTC_TR(R"(exit status:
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
(7 when a failed one's result file could not be written), )") +
           std::string(QTC_TR(kCloseStatuses));
}

// One line, name and version parted by a space, and not passed through translation, so it reads
// the same in every language.
std::string VersionText() {
    return std::string(kProgramName) + " " + std::string(settings::kProgramVersion) + "\n";
}

}  // namespace qtc::ui::cli
