// qtc3300-fwupdate-cli --json read the way a script reads it: every line parsed.
#include "support/json.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/process.h"

namespace qtc::test {
namespace {

using namespace std::chrono_literals;

const std::string kProgram = QTC_CLI_PROGRAM;

struct JsonLines {
    ProcessResult process;
    std::vector<Json> events;
    std::string bad_line;  // the first line that is not a JSON object with an event
};

JsonLines JsonRun(std::vector<std::string> args) {
    args.insert(args.begin(), {kProgram, "--json"});
    JsonLines run{RunProcess(args, 60s), {}, {}};
    for (const auto& line : Lines(run.process.out)) {
        // Texts from a controller are not known to be UTF-8: every byte beyond ASCII is
        // escaped, so that a strict reader takes each line.
        const bool ascii = std::all_of(line.begin(), line.end(),
                                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        auto parsed = ParseJson(line);
        if (!ascii || !parsed || !parsed->AsObject() || parsed->StringOf("event").empty()) {
            if (run.bad_line.empty()) run.bad_line = line.empty() ? "(empty line)" : line;
            continue;
        }
        run.events.push_back(std::move(*parsed));
    }
    return run;
}

std::vector<const Json*> Events(const JsonLines& run, const std::string& event) {
    std::vector<const Json*> found;
    for (const auto& e : run.events) {
        if (e.StringOf("event") == event) found.push_back(&e);
    }
    return found;
}

int PercentOf(const std::string& text) {
    return std::atoi(text.c_str());
}

TEST(CliJsonTest, AWholeUpdateIsOneEventPerLineWithEachPercentageUnderItsLabel) {
    const JsonLines run = JsonRun({"--emulate", "", "--time-scale", "10"});
    ASSERT_TRUE(run.process.exited) << run.process.err;
    EXPECT_EQ(run.process.status, 0) << run.process.out;
    EXPECT_EQ(run.bad_line, "");

    // The erase shows its own steps only; the download counts up.
    std::vector<int> erase, download;
    for (const Json* e : Events(run, "percent")) {
        const std::string label = e->StringOf("label");
        const int percent = PercentOf(e->StringOf("text"));
        EXPECT_TRUE(label == "erase" || label == "download") << label;
        (label == "erase" ? erase : download).push_back(percent);
    }
    for (const int p : erase) EXPECT_TRUE(p % 25 == 0) << p;
    ASSERT_FALSE(erase.empty());
    EXPECT_EQ(erase.back(), 100);
    ASSERT_GT(download.size(), 50u);
    EXPECT_EQ(download.back(), 100);
    // Up to 100 % over the main blocks, then again over the extended groups.
    const auto main_end = std::find(download.begin(), download.end(), 100);
    ASSERT_NE(main_end, download.end());
    EXPECT_TRUE(std::is_sorted(download.begin(), main_end));
    EXPECT_TRUE(std::is_sorted(main_end + 1, download.end()));

    // A bar never shows a position outside its range.
    std::size_t bars = 0;
    for (const Json* e : Events(run, "bar")) {
        const std::string name = e->StringOf("bar");
        EXPECT_TRUE(name == "erase" || name == "download" || name == "wait") << name;
        ASSERT_TRUE(e->Get("low") && e->Get("low")->Number());
        const double low = *e->Get("low")->Number();
        const double high = *e->Get("high")->Number();
        const double position = *e->Get("position")->Number();
        EXPECT_LE(low, position) << name;
        EXPECT_LE(position, std::max(low, high)) << name << " high " << high;
        ++bars;
    }
    EXPECT_GT(bars, 50u);

    // The start-up warning, as the operator saw it.
    const auto boxes = Events(run, "box");
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes[0]->StringOf("text"),
              "The software is going to update the firmware of multitouch digitizer. Do not touch "
              "the screen and turn off your computer during the process.");
    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(run.events.back().StringOf("event"), "outcome");
    EXPECT_EQ(run.events.back().StringOf("outcome"), "finished");
}

// Texts from outside the program (a path the operator gave, a controller's texts) carry
// quotes, backslashes, control bytes and bytes beyond ASCII; each comes back as it was.
TEST(CliJsonTest, TextsWithQuotesBackslashesAndControlBytesComeBackAsTheyWere) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("qtc-cli-json-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "a \"quoted\" back\\slash\ttab \xE9.txt").string();
    const JsonLines run =
        JsonRun({"--emulate", "noreturn", "--time-scale", "100", "--result-file", path});
    ASSERT_TRUE(run.process.exited) << run.process.err;
    EXPECT_EQ(run.process.status, 1) << run.process.out;
    EXPECT_EQ(run.bad_line, "");
    ASSERT_FALSE(run.events.empty());
    const Json& outcome = run.events.back();
    EXPECT_EQ(outcome.StringOf("event"), "outcome");
    EXPECT_EQ(outcome.StringOf("result_file"), path);
    EXPECT_EQ(outcome.StringOf("text"),
              "Firmware update failed after its retries; result file: " + path);
    std::ifstream in(path, std::ios::binary);
    std::stringstream file;
    file << in.rdbuf();
    EXPECT_EQ(file.str().rfind("FAIL\r\n", 0), 0u);
    // The log lines, as they are in the file.
    std::string log;
    for (const Json* e : Events(run, "log")) log += e->StringOf("text") + "\r\n";
    EXPECT_EQ("FAIL\r\n" + log, file.str());
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qtc::test
