// The history file as read back: which lines are entries, and how an update's lines of
// course pair with its end.
#include "app/history.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qtc::app {
namespace {

TEST(HistoryLines, OnlyAWholeEntryWithItsStartAndOutcomeIsRead) {
    const struct {
        const char* line;
        bool entry;
    } cases[] = {
        {R"({"start":"2027-01-01T00:00:00Z","outcome":"finished"})", true},
        {R"({"end":"2027-01-01T00:00:09Z","outcome":"finished"})", false},  // no start
        {R"({"start":"2027-01-01T00:00:00Z"})", false},                     // no outcome
        {R"({"start":"","outcome":"finished"})", false},
        {R"({"start":"2027-01-01T00:00:00Z","outcome":"fini)", false},  // torn
        {R"(["start","outcome"])", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseHistoryLine(c.line).has_value(), c.entry) << c.line;
    }
}

// A history file may have been edited by hand or written by an older version: what the
// reader always took, it still takes.
TEST(HistoryLines, LinesOfEveryVersionAndEditAreReadAsBefore) {
    const std::string start = R"({"start":"2027-01-01T00:00:00Z","outcome":"failed",)";
    const struct {
        std::string line;
        std::optional<int> exit_status;
        std::string path;
    } cases[] = {
        {start + R"("exit_status":1,"exit_status":3})", 3, ""},  // a name twice: the last
        {start + R"("exit_status":+1})", 1, ""},
        {start + R"("exit_status":01})", 1, ""},
        {start + R"("exit_status":1.})", 1, ""},
        {start + "\"path\":\"a\tb\"}", std::nullopt, "a\tb"},  // a tab as it stands
        {start + "\"path\":" + std::string(15, '[') + "1" + std::string(15, ']') + "}",
         std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto entry = ParseHistoryLine(c.line);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->exit_status, c.exit_status);
        EXPECT_EQ(entry->path, c.path);
    }
    // Sixteen within the entry is deeper than any version wrote.
    EXPECT_FALSE(ParseHistoryLine(start + "\"path\":" + std::string(16, '[') + "1" +
                                  std::string(16, ']') + "}"));
    // An attempt's log keeps its texts and passes over anything else in it.
    const auto mixed = ParseHistoryLine(
        start + R"("attempts":[{"status":"s","log":["a",1,null,true,{"b":"x"},["c"],"d"]}]})");
    ASSERT_TRUE(mixed);
    ASSERT_EQ(mixed->attempts.size(), 1u);
    EXPECT_EQ(mixed->attempts[0].status, "s");
    EXPECT_EQ(mixed->attempts[0].log, (std::vector<std::string>{"a", "d"}));
}

TEST(HistoryLines, TheRunItsMarksAndItsStepGoThroughALine) {
    HistoryEntry e;
    e.start = "2027-01-01T00:00:00Z";
    e.outcome = std::string(kInProgress);
    e.run = "00c0ffee00c0ffee";
    e.emulated = true;
    e.step = "the download";
    const auto back = ParseHistoryLine(HistoryLine(e));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->run, e.run);
    EXPECT_TRUE(back->emulated);
    EXPECT_EQ(back->step, e.step);
    EXPECT_EQ(HistoryText(*back).substr(0, HistoryText(*back).find('\n')),
              "2027-01-01T00:00:00Z to ?  interrupted during the download");
    // A line of an older file, without them.
    const auto old = ParseHistoryLine(R"({"start":"2026-01-01T00:00:00Z","outcome":"failed"})");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->run, "");
    EXPECT_FALSE(old->emulated);
    EXPECT_FALSE(old->step);
}

// Records gathered from many machines: which machine, and which image, an entry is of. A
// host name the machine sets may hold anything, a line end or an escape too.
TEST(HistoryLines, TheHostAndTheImagesHashGoThroughALineAndOlderLinesHaveNeither) {
    const struct {
        std::optional<std::string> host;
        const char* shown;  // the line of the text; null: none
    } cases[] = {
        {"kiosk-17", "\n  host kiosk-17\n"},
        {"k\"i\\o\nsk\x1b[2J", "\n  host k\"i\\o\\x0ask\\x1b[2J\n"},
        {std::nullopt, nullptr},
    };
    HistoryEntry e;
    e.start = "2027-01-01T00:00:00Z";
    e.end = "2027-01-01T00:00:09Z";
    e.outcome = "finished";
    e.image_sha256 = "0dd7d9c38a226cfd04641aa576ae1361d9f2b94d90fd44294a668f0597a36340";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host.value_or("(none)"));
        e.host = c.host;
        const auto back = ParseHistoryLine(HistoryLine(e));
        ASSERT_TRUE(back) << HistoryLine(e);
        EXPECT_EQ(back->host, c.host);
        EXPECT_EQ(back->image_sha256, e.image_sha256);
        const std::string text = HistoryText(*back);
        EXPECT_NE(text.find("\n  built-in image sha256 " + e.image_sha256 + "\n"),
                  std::string::npos)
            << text;
        if (c.shown) {
            EXPECT_NE(text.find(c.shown), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("host"), std::string::npos) << text;
        }
    }
    const auto old = ParseHistoryLine(
        R"({"start":"2026-01-01T00:00:00Z","outcome":"failed","program_version":"1.0.2"})");
    ASSERT_TRUE(old);
    EXPECT_FALSE(old->host);
    EXPECT_EQ(old->image_sha256, "");
    EXPECT_EQ(HistoryText(*old).find("sha256"), std::string::npos);
    EXPECT_EQ(HistoryText(*old).find("host"), std::string::npos);
}

std::string Line(const char* run, const char* outcome, const char* step = nullptr) {
    HistoryEntry e;
    e.start = "2027-01-01T00:00:00Z";
    e.run = run;
    e.outcome = outcome;
    if (step) e.step = step;
    return HistoryLine(e) + "\n";
}

TEST(HistoryLines, AnEndSupersedesItsRunsLinesOfCourseAndARunWithoutOneWasInterrupted) {
    const std::string text =
        R"({"start":"2026-01-01T00:00:00Z","outcome":"finished"})"
        "\n" +
        Line("a", "in_progress", "the erase") + Line("b", "in_progress", "the erase") +
        Line("a", "in_progress", "the download") + Line("b", "in_progress", "the download") +
        Line("a", "finished") + "\n" + R"({"start":"2027-01-01T0)" + "\n" +
        Line("c", "in_progress", "the erase") + Line("c", "stopped");
    const auto records = ReadHistory(text);
    struct Shown {
        std::size_t line;
        std::string run;
        std::string outcome;  // "" for an unreadable line
        bool interrupted;
        std::string step;
        bool operator==(const Shown&) const = default;
    };
    std::vector<Shown> shown;
    for (const auto& r : records) {
        shown.push_back({r.line_number, r.entry ? r.entry->run : "",
                         r.entry ? r.entry->outcome : "", r.interrupted,
                         r.entry ? r.entry->step.value_or("") : ""});
    }
    const std::vector<Shown> expected = {
        {1, "", "finished", false, ""},
        {5, "b", "in_progress", true, "the download"},
        {6, "a", "finished", false, ""},
        {8, "", "", false, ""},  // torn; the blank line 7 is skipped
        {10, "c", "stopped", false, ""},
    };
    EXPECT_EQ(shown, expected);
}

}  // namespace
}  // namespace qtc::app
