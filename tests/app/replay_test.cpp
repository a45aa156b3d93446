// A recording of the tool's traffic, replayed by the emulator, must drive the same update to
// the same end; the first command that differs must end the replay with a report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/headless_update.h"
#include "app/traffic_recording.h"
#include "program_resources.h"
#include "sim/controller.h"
#include "sim/recording.h"
#include "sim/sim_hid.h"
#include "support/test_services.h"
#include "transport/registry.h"

namespace qtc::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

fs::path TempFile(const std::string& name) {
    return fs::temp_directory_path() / ("qtc-replay-" + std::to_string(::getpid()) + "-" + name);
}

struct Run {
    UpdateOutcome outcome;
    sim::ControllerState state;
    // The finish step, or the end at the built-in version.
    bool Succeeded() const { return outcome.finished || outcome.ended; }
};

// One whole update against `scenario`, with the services of a test.
// The clock is scaled down less than in other tests: a replay's departures are timed, and at a
// hundredth a restart of a few milliseconds is shorter than some systems' timer ticks.
constexpr std::uint32_t kDivisor = 20;

Run Update(const sim::Scenario& scenario, const fs::path& result_file,
           const fs::path* record_to = nullptr, std::uint32_t divisor = kDivisor) {
    sim::SimHid hid;
    TestServices services(&hid, divisor);
    auto installed = platform::Current();
    installed.resources = &resources::ProgramResources();
    platform::ScopedServices with_image(installed);
    auto& controller = hid.Add(scenario);
    std::unique_ptr<app::TrafficRecording> recording;
    if (record_to) {
        std::string why;
        recording = app::TrafficRecording::Start(record_to->string(), "replay_test", &why);
        EXPECT_NE(recording, nullptr) << why;
    }
    Run run;
    {
        HeadlessUpdate update;
        update.Page().SetResultFilePath(result_file.string());
        run.outcome = update.Run(20s);
    }
    transport::Registry().RemoveAllChannels();
    recording.reset();
    run.state = controller.State();
    return run;
}

sim::Scenario Parsed(const std::string& text) {
    auto parsed = sim::ParseScenario(text);
    EXPECT_TRUE(parsed.scenario) << parsed.error;
    return parsed.scenario.value_or(sim::Scenario{});
}

struct Case {
    const char* name;
    const char* scenario;
    bool finishes;
    std::uint32_t divisor;  // a final failure waits four minutes: faster
};

class ReplayTest : public ::testing::TestWithParam<Case> {};

TEST_P(ReplayTest, ARecordedUpdateReplaysToTheSameEndWithEveryCommandMatched) {
    const auto recording_file = TempFile("recorded.jsonl");
    const auto recorded = Update(Parsed(GetParam().scenario), TempFile("r1.txt"), &recording_file,
                                 GetParam().divisor);
    ASSERT_EQ(recorded.Succeeded(), GetParam().finishes) << recorded.outcome.log;
    ASSERT_EQ(recorded.outcome.final_failure, !GetParam().finishes);

    auto loaded = sim::LoadRecording(recording_file.string());
    ASSERT_TRUE(loaded.recording) << loaded.error;
    EXPECT_EQ(loaded.recording->vendor_id, 0xF1E3);
    EXPECT_EQ(loaded.recording->program, "replay_test");
    const auto own = sim::Controller::ReportDescriptor();
    EXPECT_EQ(loaded.recording->report_descriptor,
              std::vector<std::uint8_t>(own.begin(), own.end()));
    // A write that failed with the controller there is a step it never saw.
    const auto failed_writes =
        std::count_if(loaded.recording->steps.begin(), loaded.recording->steps.end(),
                      [](const auto& step) { return step.write_fails; });
    EXPECT_EQ(loaded.recording->steps.size() - static_cast<std::size_t>(failed_writes),
              recorded.state.commands);

    const auto replayed = Update(sim::ReplayScenario(loaded.recording), TempFile("r2.txt"), nullptr,
                                 GetParam().divisor);
    EXPECT_EQ(replayed.state.replay_error, "");
    EXPECT_EQ(replayed.Succeeded(), GetParam().finishes) << replayed.outcome.log;
    EXPECT_EQ(replayed.outcome.log, recorded.outcome.log);
    EXPECT_EQ(replayed.state.replayed, loaded.recording->steps.size());
    fs::remove(recording_file);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, ReplayTest,
    ::testing::Values(Case{"Healthy", "", true, kDivisor},
                      Case{"LeavesAtBlock300", "leave=3A01@300", true, kDivisor},
                      Case{"EveryEraseFails", "erasefail", false, 100},
                      // The host's write fails with the controller there.
                      Case{"AWriteFails", "writefail=3A01@5", true, kDivisor},
                      Case{"AReplyIsLost", "drop=3A01@3", true, kDivisor},
                      Case{"UnpluggedAndBack", "unplug=3A01@200", true, kDivisor}),
    [](const auto& info) { return std::string(info.param.name); });

// Each line of a recording says what crossed the HID system, in the protocol's own time.
TEST(RecordingLinesTest, EachFaultLeavesItsLinesAndTimesAreTheProtocols) {
    const struct {
        const char* scenario;
        std::vector<std::string> lines;  // each found in the recording
    } cases[] = {
        {"writefail=3A01@5", {R"("ev":"write_failed","handle":)", R"("outcome":"write_failed")"}},
        {"drop=3A01@3", {R"("outcome":"timeout")", R"("outcome":"reply")"}},
        {"unplug=3A01@200",
         {R"("ev":"notice","event":"remove","type":"handle")",
          R"("ev":"notice","event":"remove","type":"interface")",
          R"("ev":"notice","event":"arrival","type":"interface")", R"("ev":"list","paths":[")"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        const auto file = TempFile("lines.jsonl");
        Update(Parsed(c.scenario), TempFile("r7.txt"), &file);
        const std::string text = ReadFile(file);
        for (const auto& line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << line;
        fs::remove(file);
    }

    // The restart after 3A FF takes the emulator's 500 ms of the protocol's time, though the
    // clock runs twenty times faster.
    const auto file = TempFile("times.jsonl");
    Update(Parsed("restart=500ms"), TempFile("r8.txt"), &file);
    const std::string text = ReadFile(file);
    const auto reset = text.find(R"(,"data":"03023aff)");
    ASSERT_NE(reset, std::string::npos);
    const auto write_line = text.rfind('\n', reset) + 1;
    const auto reopen = text.find(R"("ev":"open")", write_line);
    ASSERT_NE(reopen, std::string::npos);
    const auto time_of = [&](std::size_t at) {
        const auto line = text.rfind('\n', at) + 1;
        return std::stoull(text.substr(line + 5, text.find(',', line) - line - 5));
    };
    EXPECT_GE(time_of(reopen) - time_of(write_line), 500u);
    fs::remove(file);
}

// A slow timer (a loaded machine, a coarse system tick) must not let the host find a
// controller that the recording shows gone, or miss one that it shows back.
TEST(ReplayTimingTest, DeparturesAndReturnsFollowTheHostsListingsHoweverLateTheirTimers) {
    const auto recording_file = TempFile("late.jsonl");
    Update(Parsed("leave=3A01@300"), TempFile("r5.txt"), &recording_file);
    auto loaded = sim::LoadRecording(recording_file.string());
    ASSERT_TRUE(loaded.recording) << loaded.error;
    auto late = std::make_shared<sim::Recording>(*loaded.recording);
    int moved = 0;
    for (auto& step : late->steps) {
        for (auto& action : step.actions) {
            if (action.kind == sim::ReplayAction::Kind::kInput) continue;
            action.after_ms += 3'600'000;  // an hour
            ++moved;
        }
    }
    ASSERT_GE(moved, 6);  // three departures and three returns
    const auto run = Update(sim::ReplayScenario(late), TempFile("r6.txt"));
    EXPECT_EQ(run.state.replay_error, "");
    EXPECT_TRUE(run.Succeeded()) << run.outcome.log;
    EXPECT_EQ(run.state.replayed, late->steps.size());
    fs::remove(recording_file);
}

TEST(ReplayDifferenceTest, TheFirstDifferentCommandEndsTheReplayWithItsIndexAndBothReports) {
    const auto recording_file = TempFile("planted.jsonl");
    Update(Parsed(""), TempFile("r3.txt"), &recording_file, 100);
    // Plant a difference in the 500th write (a block of the download).
    std::string text = ReadFile(recording_file);
    std::size_t at = 0;
    for (int n = 0; n < 500; ++n) at = text.find("\"ev\":\"write\"", at + 1);
    ASSERT_NE(at, std::string::npos);
    const auto data = text.find("\"data\":\"", at) + 8 + 20;  // byte 10 of the report
    text[data] = text[data] == 'f' ? '0' : 'f';
    std::ofstream(recording_file, std::ios::binary | std::ios::trunc) << text;

    auto loaded = sim::LoadRecording(recording_file.string());
    ASSERT_TRUE(loaded.recording) << loaded.error;
    std::string reported;
    auto scenario = sim::ReplayScenario(loaded.recording);
    scenario.on_replay_end = [&](const std::string& why) { reported = why; };
    // No departure before the difference: a faster clock is safe, and the failure's waits
    // are short.
    const auto run = Update(scenario, TempFile("r4.txt"), nullptr, 100);
    EXPECT_FALSE(run.Succeeded());
    EXPECT_EQ(run.state.replayed, 499u);
    EXPECT_EQ(run.state.replay_error, reported);
    EXPECT_NE(reported.find("command 500 "), std::string::npos) << reported;
    EXPECT_NE(reported.find("differs at byte 10"), std::string::npos) << reported;
    EXPECT_NE(reported.find("expected 03 "), std::string::npos) << reported;
    EXPECT_NE(reported.find("received 03 "), std::string::npos) << reported;
    fs::remove(recording_file);
}

// The lines of a recording with one controller and one command answered, for the cases
// below to change.
const std::string kHeader = R"({"t":0,"ev":"header","program":"p","version":"1","format":1})"
                            "\n";
const std::string kController =
    R"({"t":1,"ev":"list","paths":["c"]})"
    "\n"
    R"({"t":2,"ev":"attributes","path":"c","vendor":"F1E3","product":"1501"})"
    "\n"
    R"({"t":3,"ev":"caps","path":"c","usage_page":"FF00"})"
    "\n"
    R"({"t":4,"ev":"open","path":"c","handle":7})"
    "\n";
const std::string kCommand = R"({"t":10,"ev":"write","handle":7,"data":"033a01"})"
                             "\n";
const std::string kAnswer = R"({"t":15,"ev":"read","handle":7,"data":"033a0100"})"
                            "\n";

TEST(RecordingParseTest, ALineThatIsNotARecordingsIsNamed) {
    const std::string header = kHeader;
    const std::string body = kHeader + kController + kCommand;
    const std::string deep(200000, '[');
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {"", "no header line"},
        {R"({"t":0,"ev":"list","paths":[]})", "line 1: no header line"},
        {header + "not json\n", "line 2: not a JSON object"},
        {header + R"({"ev":"list"})" + "\n", "line 2: no \"ev\" or \"t\""},
        {header + R"({"t":1,"ev":"attributes","path":"a","vendor":"F1","product":"0001"})",
         "line 2: bad vendor or product"},
        {header, "no controller was opened"},
        // The format is this program's own, and the header comes first, once.
        {R"({"t":0,"ev":"header","program":"p","version":"1","format":99})",
         "line 1: recording format 99, which this program does not read"},
        {R"({"t":0,"ev":"header","program":"p","version":"1","format":"banana"})",
         "line 1: \"format\" is not a whole number"},
        {R"({"t":0,"ev":"header"})", "line 1: a header without its format"},
        {R"({"t":0,"ev":"header","format":1})", "line 1: a header without the program"},
        {kController + kHeader, "line 1: no header line"},
        {body + kHeader, "line 7: a second header"},
        // Numbers are whole, in range and numbers; bytes are hex strings.
        {body + R"({"t":-5,"ev":"read","handle":7,"data":"03"})" + "\n",
         "line 7: \"t\" is not a whole number"},
        {body + R"({"t":"1040","ev":"read","handle":7,"data":"03"})" + "\n",
         "line 7: \"t\" is not a whole number"},
        {body + R"({"t":1.5,"ev":"read","handle":7,"data":"03"})" + "\n",
         "line 7: \"t\" is not a whole number"},
        {body + R"({"t":18446744073709551611,"ev":"read","handle":7,"data":"03"})" + "\n",
         "line 7: \"t\" is not a whole number"},
        {body + R"({"t":9000000000000,"ev":"read","handle":7,"data":"03"})" + "\n",
         "line 7: a time too far after its command"},
        {body + R"({"t":11,"ev":"read","handle":7,"data":12345678})" + "\n",
         "line 7: \"data\" is not a string"},
        {body + R"({"t":11,"ev":"read","handle":"7","data":"03"})" + "\n",
         "line 7: \"handle\" is not a whole number"},
        {body + R"({"t":11,"ev":"read","handle":7,"data":")" + std::string(200000, '0') + "\"}\n",
         "line 7: a read longer than any report"},
        {kHeader + R"({"t":1,"ev":"list","paths":[["c"]]})" + "\n", "line 2: not a JSON object"},
        {kHeader + R"({"t":1,"ev":"list","paths":["c"],"more":{}})" + "\n",
         "line 2: not a JSON object"},
        {kHeader + R"({"t":1,"ev":"list","paths":[1]})" + "\n",
         "line 2: \"paths\" is not an array of strings"},
        {kHeader + R"({"t":1,"ev":"list","paths":[],"paths":["c"]})" + "\n",
         "line 2: not a JSON object"},
        {kHeader + R"({"t":1,"ev":"list","paths":[")" + std::string(2 << 20, 'a') + "\"]}\n",
         "line 2: a line longer than any recording's"},
        {kHeader + "{\"t\":1,\"ev\":\"list\",\"paths\":" + deep + "\n",
         "line 2: not a JSON object"},
        {kHeader + R"({"t":1,"ev":"product_string","path":"c","text":"a\q"})" + "\n",
         "line 2: not a JSON object"},
        {kHeader + "{\"t\":1,\"ev\":\"product_string\",\"path\":\"c\",\"text\":\"a\tb\"}\n",
         "line 2: not a JSON object"},
        // A report's length is at least its bytes and at most any report's.
        {body + R"({"t":11,"ev":"read","handle":7,"data":"030201","length":2})" + "\n",
         "line 7: a length shorter than its bytes"},
        {body + R"({"t":11,"ev":"read","handle":7,"data":"03","length":5000})" + "\n",
         "line 7: a length shorter than its bytes or longer than any report"},
        {body + R"({"t":11,"ev":"read","handle":7,"data":"03","length":"64"})" + "\n",
         "line 7: \"length\" is not a whole number"},
        // A descriptor is hex bytes, at most as many as the kernel takes.
        {kHeader + R"({"t":1,"ev":"descriptor","path":"c","data":"05 0d"})" + "\n",
         "line 2: a descriptor that is not hex bytes"},
        {kHeader + R"({"t":1,"ev":"descriptor","path":"c","data":"050"})" + "\n",
         "line 2: a descriptor that is not hex bytes"},
        {kHeader + R"({"t":1,"ev":"descriptor","path":"c","data":""})" + "\n",
         "line 2: a descriptor that is not hex bytes"},
        {kHeader + R"({"t":1,"ev":"descriptor","path":"c"})" + "\n",
         "line 2: a descriptor without its bytes"},
        {kHeader + R"({"t":1,"ev":"descriptor","path":"c","data":[5]})" + "\n",
         "line 2: \"data\" is not a string"},
        {kHeader + R"({"t":1,"ev":"descriptor","path":"c","data":")" + std::string(8194, '0') +
             "\"}\n",
         "line 2: a descriptor longer than any (4096 bytes)"},
        // Only the very last line, cut before its line end, is taken for a torn one.
        {body + R"({"t":11,"ev":"re)" + "\n" + kAnswer, "line 7: not a JSON object"},
    };
    for (const auto& c : cases) {
        const auto parsed = sim::ParseRecording(c.text);
        EXPECT_EQ(parsed.recording, nullptr) << c.text.substr(0, 200);
        EXPECT_NE(parsed.error.find(c.error), std::string::npos)
            << parsed.error << " <- " << c.text.substr(0, 200);
    }
}

TEST(RecordingParseTest, ATornLastLineEndsTheRecordingAndIsSaid) {
    const std::string whole = kHeader + kController + kCommand + kAnswer;
    const auto intact = sim::ParseRecording(whole);
    ASSERT_NE(intact.recording, nullptr) << intact.error;
    EXPECT_EQ(intact.note, "");
    ASSERT_EQ(intact.recording->steps.size(), 1u);
    EXPECT_EQ(intact.recording->steps[0].actions.size(), 1u);
    EXPECT_EQ(intact.recording->steps[0].line, 6u);

    // Cut anywhere inside the answer's line: the command stays, without its answer.
    for (std::size_t cut = 1; cut + 1 < kAnswer.size(); ++cut) {
        const auto torn = sim::ParseRecording(whole.substr(0, whole.size() - kAnswer.size() + cut));
        ASSERT_NE(torn.recording, nullptr) << cut << ": " << torn.error;
        EXPECT_EQ(torn.note, "line 7 is torn; the recording ends before it") << cut;
        ASSERT_EQ(torn.recording->steps.size(), 1u);
        EXPECT_TRUE(torn.recording->steps[0].actions.empty()) << cut;
    }
}

// What the reader made of a recording, a step a group: its line, then each action as kind,
// delay after the command and the host's listings before it.
std::string Render(const sim::Recording& recording) {
    std::string text;
    for (const auto& step : recording.steps) {
        if (!text.empty()) text += " | ";
        // Appended piece by piece: GCC 12's -O3 takes a chain of + for an overlapping copy.
        text += "line ";
        text += std::to_string(step.line);
        text += ':';
        for (const auto& action : step.actions) {
            text += action.kind == sim::ReplayAction::Kind::kInput   ? " in"
                    : action.kind == sim::ReplayAction::Kind::kLeave ? " leave"
                                                                     : " join";
            text += '+';
            text += std::to_string(action.after_ms);
            text += '/';
            text += std::to_string(action.listings);
        }
    }
    return text;
}

TEST(RecordingParseTest, DeparturesReturnsAndListingsAreTimedFromTheirOwnLines) {
    const std::vector<std::string> lines = {
        R"({"t":0,"ev":"header","program":"p","version":"1","format":1})",
        R"({"t":1,"ev":"list","paths":["c","d"]})",
        R"({"t":2,"ev":"attributes","path":"c","vendor":"F1E3","product":"1501"})",
        R"({"t":2,"ev":"caps","path":"c","usage_page":"FF00"})",
        R"({"t":2,"ev":"caps","path":"d","usage_page":"000D"})",
        R"({"t":3,"ev":"open","path":"c","handle":1})",
        R"({"t":3,"ev":"open","path":"d","handle":2})",
        // Line 8: the first command, answered; the digitizer's failed read is not the
        // controller leaving.
        R"({"t":100,"ev":"write","handle":1,"data":"0301"})",
        R"({"t":105,"ev":"read","handle":1,"data":"0301aa"})",
        R"({"t":110,"ev":"list","paths":["c","d"]})",
        R"({"t":120,"ev":"read_failed","handle":2})",
        R"({"t":130,"ev":"read","handle":1,"data":"0302"})",
        // Line 13: it leaves; a read after that is none of its; it is listed at 300 after
        // one listing without it, and opened after a further one.
        R"({"t":200,"ev":"write","handle":1,"data":"0302"})",
        R"({"t":210,"ev":"read_failed","handle":1})",
        R"({"t":215,"ev":"read","handle":1,"data":"03ff"})",
        R"({"t":220,"ev":"list","paths":["d"]})",
        R"({"t":300,"ev":"list","paths":["c","d"]})",
        R"({"t":310,"ev":"list","paths":["c","d"]})",
        R"({"t":320,"ev":"open","path":"c","handle":3})",
        // Line 20: it leaves again, and is back when the next listing shows it.
        R"({"t":400,"ev":"write","handle":3,"data":"0303"})",
        R"({"t":410,"ev":"notice","event":"remove","type":"handle","handle":3})",
        R"({"t":500,"ev":"list","paths":["c","d"]})",
        R"({"t":520,"ev":"open","path":"c","handle":4})",
    };
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    const auto parsed = sim::ParseRecording(text);
    ASSERT_NE(parsed.recording, nullptr) << parsed.error;
    EXPECT_EQ(Render(*parsed.recording),
              "line 8: in+5/0 in+30/1 | line 13: leave+10/0 join+100/1 | line 20: leave+10/0 "
              "join+100/0");
}

// Two recordings of one scenario differ in every time, and are alike; a planted change is
// named where it is.
TEST(RecordingDiffTest, TwoRecordingsOfOneScenarioAreAlikeAndAPlantedChangeIsNamed) {
    const auto first = TempFile("diff-1.jsonl");
    const auto second = TempFile("diff-2.jsonl");
    Update(Parsed("leave=3A01@300"), TempFile("r9.txt"), &first);
    Update(Parsed("leave=3A01@300"), TempFile("r10.txt"), &second);
    const std::string text = ReadFile(second);
    ASSERT_NE(ReadFile(first), text);  // their times differ
    const auto a = sim::ParseRecordings(ReadFile(first));
    ASSERT_FALSE(a.recordings.empty()) << a.error;
    EXPECT_EQ(sim::DiffRecordings(a, sim::ParseRecordings(text)), "");

    // The n-th line of a kind, changed at a byte of its data.
    const auto changed = [&](const char* kind, int n, std::size_t byte) {
        std::string planted = text;
        std::size_t at = 0;
        for (int i = 0; i < n; ++i) at = planted.find(kind, at + 1);
        const auto data = planted.find("\"data\":\"", at) + 8 + 2 * byte;
        planted[data] = planted[data] == 'f' ? '0' : 'f';
        return planted;
    };
    const auto every_descriptor_changed = [&](std::size_t byte) {
        std::string planted = text;
        for (auto at = planted.find("\"ev\":\"descriptor\""); at != std::string::npos;
             at = planted.find("\"ev\":\"descriptor\"", at + 1)) {
            const auto data = planted.find("\"data\":\"", at) + 8 + 2 * byte;
            planted[data] = planted[data] == 'f' ? '0' : 'f';
        }
        return planted;
    };
    const struct {
        const char* what;
        std::string planted;
        const char* said;
    } cases[] = {
        {"a command's byte", changed("\"ev\":\"write\"", 500, 10), "): 03 25 3a 01 "},
        {"a reply's byte", changed("\"ev\":\"read\"", 400, 6), ", what followed it, 1: input 03 "},
        {"the last commands gone", text.substr(0, text.rfind("\"ev\":\"write\"") - 7),
         " commands against "},
        {"a descriptor's byte", every_descriptor_changed(36), "another report descriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto difference = sim::DiffRecordings(a, sim::ParseRecordings(c.planted));
        EXPECT_NE(difference.find(c.said), std::string::npos) << difference;
    }
    fs::remove(first);
    fs::remove(second);
}

TEST(RecordingParseTest, StringsAreReadAsUtf8AndTheFirstCommandsFailedWriteIsKept) {
    const std::string named =
        kHeader +
        R"({"t":1,"ev":"product_string","path":"c","text":"Pr\u00fcfung \ud83d\ude00 \"q\" \\"})" +
        "\n" + kController;
    const auto parsed = sim::ParseRecording(named);
    ASSERT_NE(parsed.recording, nullptr) << parsed.error;
    EXPECT_EQ(parsed.recording->name,
              "Pr\xc3\xbc"
              "fung \xf0\x9f\x98\x80 \"q\" \\");

    // The very first command's write failed with the controller still there.
    // A report without its zero tail is whole again at its length.
    const auto short_reports = sim::ParseRecording(
        kHeader + kController + R"({"t":10,"ev":"write","handle":7,"data":"033a01","length":64})" +
        "\n" + R"({"t":11,"ev":"read","handle":7,"data":"","length":64})" + "\n");
    ASSERT_NE(short_reports.recording, nullptr) << short_reports.error;
    ASSERT_EQ(short_reports.recording->steps.size(), 1u);
    std::vector<std::uint8_t> command(64, 0);
    command[0] = 0x03, command[1] = 0x3a, command[2] = 0x01;
    EXPECT_EQ(short_reports.recording->steps[0].command, command);
    ASSERT_EQ(short_reports.recording->steps[0].actions.size(), 1u);
    EXPECT_EQ(short_reports.recording->steps[0].actions[0].report, std::vector<std::uint8_t>(64));

    const auto failed = sim::ParseRecording(kHeader + kController + kCommand +
                                            R"({"t":11,"ev":"write_failed","handle":7})" + "\n");
    ASSERT_NE(failed.recording, nullptr) << failed.error;
    ASSERT_EQ(failed.recording->steps.size(), 1u);
    EXPECT_TRUE(failed.recording->steps[0].write_fails);
}

// The emulator's descriptor with 11-bit coordinates (Logical Maximum 2047) in place of 12.
std::vector<std::uint8_t> ElevenBitDescriptor() {
    const auto own = sim::Controller::ReportDescriptor();
    std::vector<std::uint8_t> descriptor(own.begin(), own.end());
    EXPECT_EQ(descriptor.at(36), 0x0F);
    descriptor.at(36) = 0x07;
    return descriptor;
}

TEST(RecordingDescriptorTest, AReplayPresentsTheRecordedDescriptorElseTheEmulatorsOwn) {
    const auto recorded = ElevenBitDescriptor();
    const auto line = [](const char* path, const std::vector<std::uint8_t>& bytes) {
        std::string hex;
        char digits[3];
        for (auto b : bytes) {
            std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned>(b));
            hex += digits;
        }
        return std::string(R"({"t":1,"ev":"descriptor","path":")") + path + R"(","data":")" + hex +
               "\"}\n";
    };
    const auto own = sim::Controller::ReportDescriptor();
    const std::vector<std::uint8_t> emulators(own.begin(), own.end());
    const struct {
        const char* what;
        std::string text;
        std::vector<std::uint8_t> presented;
    } cases[] = {
        {"recorded", kHeader + line("c", recorded) + kController + kCommand, recorded},
        {"none recorded", kHeader + kController + kCommand, emulators},
        // Only the controller's own interface's counts.
        {"another device's", kHeader + line("d", recorded) + kController + kCommand, emulators},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto parsed = sim::ParseRecording(c.text);
        ASSERT_NE(parsed.recording, nullptr) << parsed.error;
        sim::SimHid hid;
        TestServices services(&hid, kDivisor);
        hid.Add(sim::ReplayScenario(parsed.recording));
        for (const auto collection : {sim::Collection::kVendor, sim::Collection::kDigitizer}) {
            const auto path = hid.PathOf(0, collection);
            ASSERT_TRUE(path);
            const auto query = hid.OpenQuery(*path);
            ASSERT_NE(query, nullptr);
            EXPECT_EQ(query->ReportDescriptor(), c.presented) << *path;
        }
    }
}

}  // namespace
}  // namespace qtc::test
