// The terminal front end's option parser in-process: what each invocation gives, and the
// help that the option table makes.
#include "ui/cli/options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace qtc::ui::cli {
namespace {

// Puts a program name in front, as main would receive it, so a case lists just its arguments. With
// `time_scale_on_hid` set, --time-scale is accepted without --emulate; by default it is refused.
ParsedOptions Parse(const std::vector<const char*>& args, bool time_scale_on_hid = false) {
    std::vector<const char*> argv = {"qtc3300-fwupdate-cli"};
    for (const char* arg : args) argv.push_back(arg);
    return ParseOptions(static_cast<int>(argv.size()), argv.data(), time_scale_on_hid);
}

TEST(OptionsTest, EveryRefusedInvocationNamesItsBadPart) {
    const struct {
        std::vector<const char*> args;
        // A part of the message, looked for anywhere in it, so a case can give just the telling
        // end, as ": no --all" does. Where two options clash, the text also fixes which of them is
        // blamed: "--check --list" must name --list.
        std::string error;
    } cases[] = {
        {{"-x"}, "unknown option '-x'"},
        {{"--Json"}, "unknown option '--Json'"},
        {{"-"}, "unknown option '-'"},
        {{""}, "unexpected argument ''"},
        {{"--yes=no"}, "option '--yes' takes no value"},
        {{"--device"}, "option '--device' needs a value"},
        {{"--record="}, "--record: the path is empty"},
        {{"--record-folder", ""}, "--record-folder: the path is empty"},
        {{"--emulate", "", "--time-scale", "1001"}, "--time-scale '1001'"},
        {{"--emulate", "", "--time-scale", "-1"}, "--time-scale '-1'"},
        {{"--emulate", "", "--time-scale", " 5"}, "--time-scale ' 5'"},
        {{"--device", "a", "--device=a"}, "--device is given twice ('a' and 'a'): give it once"},
        {{"--result-file", "a", "--result-file", "b"}, "--result-file is given twice"},
        {{"--record", "a", "--record", "b"}, "--record is given twice"},
        {{"--list", "--device", "1-1"}, "--list lists every controller: no --device"},
        {{"--list", "--result-file", "f"}, "--list writes no result file: no --result-file"},
        {{"--check", "--list"}, "--check changes nothing already: no --list"},
        {{"--all", "--device", "1-1"}, "--all updates every controller: no --device"},
        {{"--history", "--yes"},
         "--history takes no other option but --json, --trace and "
         "--record-folder: no --yes"},
        {{"--history", "--emulate", ""}, ": no --emulate"},
        {{"--history", "--all"}, ": no --all"},
        {{"--history", "--result-file", "f"}, ": no --result-file"},
        {{"--time-scale", "2"}, "--time-scale needs --emulate"},
        // Escaped: the error goes to a terminal.
        {{"\x1b[H"}, "unexpected argument '\\x1b[H'"},
        {{"--device", "\xe2\x80", "--device", "b"}, "('\\xe2\\x80' and 'b')"},
        {{"--trace=\x1b[2J"}, "--trace: unknown area '\\x1b[2J'"},
    };
    for (const auto& c : cases) {
        // The brackets make empty and blank arguments visible in the trace: "" appears as [] and "
        // 5" as [ 5].
        std::ostringstream shown;
        for (const char* a : c.args) shown << " [" << a << "]";
        SCOPED_TRACE(shown.str());
        const auto parsed = Parse(c.args);
        // A refusal leaves `options` empty and puts its reason in `error`; the two are checked
        // together.
        EXPECT_FALSE(parsed.options);
        EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
    }
}

TEST(OptionsTest, WhatScriptsGiveIsTaken) {
    // The "" after --emulate is that option's value and is accepted, whereas a lone "" is refused
    // above as an unexpected argument.
    const std::vector<std::vector<const char*>> cases = {
        {"--check", "--json", "--all", "--record-folder", "/r"},
        {"--list", "--json", "--emulate", "", "--time-scale", "10", "--record-folder", "/r"},
        {"--history", "--json", "--trace", "--record-folder", "/r"},
        {"--json", "--yes", "--device", "1-2.3", "--record", "/tmp/r"},
        // A flag said twice says nothing new.
        {"--json", "--json", "-y", "--yes", "--trace", "--trace"},
        // --help and --version answer whatever else is given with them.
        {"--help", "--history", "--list", "--device", "x"},
        {"--version", "--time-scale", "3"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        const auto parsed = Parse(args);
        EXPECT_TRUE(parsed.options) << parsed.error;
    }
    // The same option without --emulate is refused in the table above; here the flag of Parse
    // allows it.
    const auto scaled = Parse({"--time-scale", "7"}, true);
    ASSERT_TRUE(scaled.options) << scaled.error;
    EXPECT_EQ(scaled.options->time_scale, 7u);
    const auto device = Parse({"--device=1-1"});
    // Both levels are checked before the dereference below: that the parse succeeded, and that a
    // device was given.
    ASSERT_TRUE(device.options && device.options->device);
    EXPECT_EQ(*device.options->device, "1-1");
}

TEST(OptionsTest, JsonIsKnownEvenWhenTheRestIsWrong) {
    const struct {
        std::vector<const char*> args;
        // `json` stands beside `options` in the result, so it can be read although every case here
        // is refused. It needs --json as an argument in its own right: in "--device --json" the
        // second word is used up as the device's name, and "--json=1" does not count.
        bool json;
    } cases[] = {
        {{"--bogus", "--json"}, true},
        {{"--json", "--device", "a", "--device", "b"}, true},
        {{"--device", "--json", "--bogus"}, false},  // --json is the device named
        {{"--device=--json", "--bogus"}, false},
        {{"--json=1"}, false},
        {{"--bogus"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        const auto parsed = Parse(c.args);
        EXPECT_FALSE(parsed.options);
        EXPECT_EQ(parsed.json, c.json);
    }
}

// Each option of the table has its entry in the help, its text in the help's column.
TEST(OptionsTest, HelpHasOneEntryPerOptionWithItsTextInOneColumn) {
    // The layout checked here is an entry line that begins with two spaces and a dash, followed by
    // lines whose text starts at column 22, counted from 0.
    const std::string help = OptionsHelp();
    std::istringstream lines(help);
    std::string line;
    std::vector<std::string> entries;
    while (std::getline(lines, line)) {
        ASSERT_GE(line.size(), 3u) << "an empty line in the options' help";
        EXPECT_LE(line.size(), 95u) << line;
        if (line.starts_with("  -")) {
            // Takes the first word after the indent. A comma stays on it where another spelling
            // follows, as in "--yes,"; with no space after the word, the rest of the line is
            // taken.
            entries.push_back(line.substr(2, line.find(' ', 2) - 2));
            const bool own_line = line.size() <= 2 + 20 || line[21] != ' ';
            if (!own_line) continue;
        }
        if (!line.starts_with("  -")) {
            // A continuation line has exactly 22 spaces: fewer fail here, and one more fails the
            // next check.
            EXPECT_EQ(line.substr(0, 22), std::string(22, ' ')) << line;
            EXPECT_NE(line[22], ' ') << line;
        }
    }
    // The order counts too, as the whole vectors are compared; a new, renamed or moved option must
    // be changed here as well.
    const std::vector<std::string> expected = {"--emulate",     "--time-scale",
                                               "--list",        "--check",
                                               "--device",      "--all",
                                               "--result-file", "--record-folder",
                                               "--history",     "--support-bundle",
                                               "--record",      "--json",
                                               "--yes,",        "--trace[=AREA[:LEVEL],...]",
                                               "--help,",       "--version"};
    EXPECT_EQ(entries, expected);
    // Each entry is then parsed, so the help cannot list an option that the parser refuses. The
    // entry is first cut down to the bare name: "--yes," loses its comma and the --trace entry its
    // bracketed part.
    for (const auto& entry : entries) {
        std::string name = entry;
        if (name.back() == ',') name.pop_back();
        if (name.starts_with("--trace")) name = "--trace";
        // `args` points into `name`, which must therefore stay unchanged until Parse has returned.
        std::vector<const char*> args = {name.c_str()};
        // These options take a value and would be refused alone; "x" is enough for the parser.
        if (name == "--emulate" || name == "--device" || name == "--result-file" ||
            name == "--record-folder" || name == "--record" || name == "--support-bundle")
            args.push_back("x");
        // Replaces the whole list, because --time-scale is refused without --emulate.
        if (name == "--time-scale") args = {"--emulate", "", "--time-scale", "2"};
        const auto parsed = Parse(args);
        EXPECT_TRUE(parsed.options) << name << ": " << parsed.error;
    }
    // The usage text must contain the options' help unbroken, so the checks above hold for what it
    // shows too.
    EXPECT_NE(UsageText().find(help), std::string::npos);
}

}  // namespace
}  // namespace qtc::ui::cli
