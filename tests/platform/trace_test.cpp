// The trace's areas and levels: the text that chooses them, and which lines then reach the
// sink.
#include "platform/trace.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "support/test_services.h"

namespace qtc {
namespace {

using platform::TraceArea;
using platform::TraceLevel;
using platform::TraceSelection;

// Listed from least to most: an area set to one of these lets through lines of that level and of
// the levels before it. A line traced at kOff itself does not pass, even when its area stands at
// detail.
constexpr TraceLevel kOff = TraceLevel::kOff;
constexpr TraceLevel kError = TraceLevel::kError;
constexpr TraceLevel kInfo = TraceLevel::kInfo;
constexpr TraceLevel kDetail = TraceLevel::kDetail;

// The items of the text apply from left to right to a selection that starts with every area off,
// and an item without a level means info. So "all,page:off" first sets all three to info, then
// page to off: {info, off, info}.
TEST(TraceSelectionText, AreasAndLevels) {
    const struct {
        const char* text;
        TraceSelection::Levels levels;  // transport, page, platform
    } cases[] = {
        {"transport", {kInfo, kOff, kOff}},
        {"transport:detail", {kDetail, kOff, kOff}},
        {"page:error,platform", {kOff, kError, kInfo}},
        {"all:detail", {kDetail, kDetail, kDetail}},
        {"all,page:off", {kInfo, kOff, kInfo}},
        {"page:off,all:error", {kError, kError, kError}},  // the last word on an area counts
        {"platform:info,platform:detail", {kOff, kOff, kDetail}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        const auto selection = platform::ParseTraceSelection(c.text, error);
        // Ends the test before the empty optional is read below, and prints the parser's own
        // message.
        ASSERT_TRUE(selection) << error;
        EXPECT_EQ(selection->levels, c.levels);
    }
}

// Items are split at commas and each item at its first colon, which is why "page:info:detail"
// complains of the level 'info:detail' and "transport," of an area with an empty name. Only a
// wholly empty text gets "no area named". Names are matched with their case.
TEST(TraceSelectionText, WhatItCannotTakeIsNamed) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "no area named"},
        {"usb", "unknown area 'usb' (transport, page, platform, all)"},
        {"transport,", "unknown area '' (transport, page, platform, all)"},
        {",page", "unknown area '' (transport, page, platform, all)"},
        {"page:loud", "unknown level 'loud' (off, error, info, detail)"},
        {"page:", "unknown level '' (off, error, info, detail)"},
        {"Page", "unknown area 'Page' (transport, page, platform, all)"},
        {"page:info:detail", "unknown level 'info:detail' (off, error, info, detail)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(platform::ParseTraceSelection(c.text, error));
        EXPECT_EQ(error, c.error);
    }
}

class TraceFilterTest : public ::testing::Test {
  protected:
    // The selection belongs to the process, not to the fixture, so it would otherwise stay in
    // force for the tests that run after this one.
    ~TraceFilterTest() override { platform::SetTraceSelection(TraceSelection{}); }
    // No HID layer is handed in, since these tests need only the sink that collects the traced
    // lines.
    test::TestServices services_{nullptr};
};

TEST_F(TraceFilterTest, EachAreaTakesItsLevelAndTheOnesBeforeIt) {
    // Until a selection is made every area traces at info, as the programs always did.
    platform::Trace(TraceArea::kTransport, kError, "transport error");
    platform::Trace(TraceArea::kPlatform, kInfo, "platform info");
    platform::Trace("page info");
    // Detail lies beyond the info that holds before any selection, so this line is missing from
    // the list below.
    platform::Trace(TraceArea::kTransport, kDetail, "transport detail");
    EXPECT_EQ(services_.trace.Lines(),
              (std::vector<std::string>{"transport error", "platform info", "page info"}));

    std::string error;
    // A selection replaces the former one whole. Platform is not named here, so it goes to off
    // rather than staying at info, and even its error line below is held back.
    platform::SetTraceSelection(
        *platform::ParseTraceSelection("transport:detail,page:error", error));
    platform::Trace(TraceArea::kTransport, kDetail, "transport detail");
    platform::Trace(TraceArea::kPage, kError, "page error");
    platform::Trace("page info");
    platform::Trace(TraceArea::kPlatform, kError, "platform error");
    // kOff is a level to select, not one for a line: this is dropped although transport stands at
    // detail.
    platform::Trace(TraceArea::kTransport, kOff, "never");
    // The sink is not emptied between the two halves, so the first three lines are expected again.
    EXPECT_EQ(services_.trace.Lines(),
              (std::vector<std::string>{"transport error", "platform info", "page info",
                                        "transport detail", "page error"}));
    // The question callers can ask before building a line must agree with what Trace lets through.
    EXPECT_TRUE(platform::TraceWanted(TraceArea::kTransport, kInfo));
    EXPECT_FALSE(platform::TraceWanted(TraceArea::kPage, kInfo));
    EXPECT_FALSE(platform::TraceWanted(TraceArea::kPlatform, kError));
}

// The option wins over the environment; an empty variable is none.
TEST(TraceChoice, TheOptionThenTheEnvironment) {
    // An option of nullopt was not given, while an empty one was given bare and means every area
    // at info, not the parser's "no area named". No levels means no selection results, both when
    // nothing was asked for and when the text is bad; only the error tells these apart.
    struct Case {
        const char* name;
        std::optional<std::string> option;
        const char* variable;  // nullptr: unset
        std::optional<TraceSelection::Levels> levels;
        const char* error;
    } cases[] = {
        {"nothing", std::nullopt, nullptr, std::nullopt, ""},
        {"empty variable", std::nullopt, "", std::nullopt, ""},
        {"bare option", "", "page:error", TraceSelection::Levels{kInfo, kInfo, kInfo}, ""},
        {"option", "platform", "page", TraceSelection::Levels{kOff, kOff, kInfo}, ""},
        {"variable", std::nullopt, "transport:error", TraceSelection::Levels{kError, kOff, kOff},
         ""},
        {"bad option", "x", "page", std::nullopt,
         "--trace: unknown area 'x' (transport, page, platform, all)"},
        {"bad variable", std::nullopt, "page:loud", std::nullopt,
         "QTC3300_TRACE: unknown level 'loud' (off, error, info, detail)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both branches are needed, because a variable set for one case would still be there for
        // the next.
        if (c.variable) {
            ::setenv("QTC3300_TRACE", c.variable, 1);
        } else {
            ::unsetenv("QTC3300_TRACE");
        }
        const auto choice = platform::ChooseTrace(c.option);
        // The error starts with the source of the bad text, then gives the parser's message. A bad
        // option is reported as such: the valid "page" in the variable does not step in for it.
        EXPECT_EQ(choice.error, c.error);
        ASSERT_EQ(choice.selection.has_value(), c.levels.has_value());
        if (c.levels) {
            EXPECT_EQ(choice.selection->levels, *c.levels);
        }
    }
    ::unsetenv("QTC3300_TRACE");
}

}  // namespace
}  // namespace qtc
