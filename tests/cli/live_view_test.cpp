// The live view's page as it is drawn: the bars' captions, the course line below the page
// and the last frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware/stage_host.h"
#include "ui/cli/screen_parts.h"

namespace qtc::ui::cli {
namespace {

using screens::RenderPage;

// RenderPage is given this width in each frame test, so the texts expected below hold for this
// width.
constexpr std::size_t kWidth = 79;  // an 80-column terminal

// Each line, the last one too, gets its newline, so a case's text such as "\n took 0:04\n" matches
// a whole line and not a part of a longer one. The frame's first line has no newline before it and
// cannot be matched that way.
std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// The course as plain values: a table of std::string members trips GCC 12's -O3
// maybe-uninitialized check.
struct CourseValues {
    // Empty in the case of a failure before the download, where the line is expected to begin with
    // the time taken.
    const char* step;
    long blocks_done, blocks_total;
    int elapsed;
    int left;  // -1: none
    bool left_is_limit;
};

// The two lists hold substrings of the joined frame: each of `shown` must occur somewhere in it,
// none of `not_shown` may.
struct FrameCase {
    // Also the suffix of the gtest name, so it must be unique in the suite and made of letters and
    // digits.
    const char* name;
    CourseValues course;
    int wait_position;
    bool final_frame;
    std::vector<std::string> shown;
    std::vector<std::string> not_shown;
};

// gtest finds this by argument-dependent lookup and prints the case by its name; without it a
// failure would dump the object's bytes.
void PrintTo(const FrameCase& c, std::ostream* out) {
    *out << c.name;
}

class LiveFrameTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(LiveFrameTest, ShowsWhereTheUpdateIsAndHowLong) {
    const FrameCase& c = GetParam();
    PageModel page = PageModel::FromTemplate();
    page.title = "QTC3300 FWUpdate - No Link";
    // The bar runs from 0 to 60 with the case's position: 12 is expected to read "12 of 60 s",
    // while at 0 the caption stays and the count is absent.
    page.bars[firmware::kWaitBar] = {0, 60, c.wait_position};
    page.course.step = c.course.step;
    page.course.blocks_done = c.course.blocks_done;
    page.course.blocks_total = c.course.blocks_total;
    page.course.elapsed = c.course.elapsed;
    // Zero is a real time left, so only a negative value leaves the page's own field untouched;
    // the cases with -1 expect no "left" in the frame.
    if (c.course.left >= 0) page.course.left = c.course.left;
    page.course.left_is_limit = c.course.left_is_limit;
    const std::string frame = Joined(RenderPage(page, kWidth, c.final_frame));
    for (const auto& text : c.shown)
        EXPECT_NE(frame.find(text), std::string::npos) << text << "\n" << frame;
    for (const auto& text : c.not_shown)
        EXPECT_EQ(frame.find(text), std::string::npos) << text << "\n" << frame;
}

// Times are in seconds: 65 is drawn as 1:05 and 83 as 1:23. The success case still carries a step,
// a wait position of 1 and 59 s left, which shows that the last frame drops them and turns
// "elapsed" into "took".
INSTANTIATE_TEST_SUITE_P(
    Frames, LiveFrameTest,
    ::testing::Values(
        FrameCase{"Writing",
                  {"Writing", 197, 1629, 65, 5, false},
                  0,
                  false,
                  {"\n Writing  block 197/1629  1:05 elapsed  about 5 s left\n", " - No Link"},
                  {"at most"}},
        // Before two blocks are written no pace is known: no time left is guessed.
        FrameCase{"WritingWithoutAPaceYet",
                  {"Writing", 0, 1629, 3, -1, false},
                  0,
                  false,
                  {"\n Writing  block 0/1629  0:03 elapsed\n"},
                  {"left"}},
        FrameCase{"AWaitCountsToItsLimit",
                  {"Waiting for the boot loader", 0, 1629, 12, 48, true},
                  12,
                  false,
                  {"Wait :", "12 of 60 s",
                   "\n Waiting for the boot loader  0:12 elapsed  at most 48 s left\n"},
                  {"block", "about"}},
        FrameCase{"BeforeTheImageIsLoaded",
                  {"Loading the image", 0, 0, 0, -1, false},
                  0,
                  false,
                  {"\n Loading the image  0:00 elapsed\n", "Wait :"},
                  {"block", "of 60 s"}},
        FrameCase{"TheLastFrameAfterASuccess",
                  {"Waiting for the new firmware", 1629, 1629, 83, 59, true},
                  1,
                  true,
                  {"\n block 1629/1629  took 1:23\n", " QTC3300 FWUpdate"},
                  {"Wait :", "[=", "Waiting", "elapsed", "left"}},
        FrameCase{"TheLastFrameOfAFailureBeforeTheDownload",
                  {"", 0, 1629, 4, -1, false},
                  0,
                  true,
                  {"\n took 0:04\n"},
                  {"block", "Wait :"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every bar has its caption on the line above it.
TEST(LiveFrameLabelsTest, EveryBarHasACaptionAboveIt) {
    PageModel page = PageModel::FromTemplate();
    page.title = "QTC3300 FWUpdate";
    const auto lines = RenderPage(page, kWidth, false);
    int bars = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // A bar is known by its two spaces and opening bracket at the very start of the line;
        // another indent would make the count below fail.
        if (lines[i].find("  [") != 0) continue;
        ++bars;
        // Stops the test before `i - 1` could wrap around for a bar on the first line.
        ASSERT_GT(i, 0u);
        EXPECT_NE(lines[i - 1].find(" :"), std::string::npos) << Joined(lines);
    }
    // Without this count a page with no bars at all would pass, as the loop would check nothing.
    EXPECT_EQ(bars, 3) << Joined(lines);
}

struct ColorCase {
    const char* name;
    bool colors;
    bool escapes;
};

class LiveFrameColorTest : public ::testing::TestWithParam<ColorCase> {
  protected:
    // The text style outlives a test, so it is put back to its default after each case, also after
    // a failed one.
    void TearDown() override { SetTextStyle({}); }
};

TEST_P(LiveFrameColorTest, ColoursAndAttributesOnlyWhenWanted) {
    // The second member is true in both cases, so the presence of escapes depends on the first
    // alone.
    SetTextStyle({GetParam().colors, true});
    PageModel page = PageModel::FromTemplate();
    page.title = "QTC3300 FWUpdate";
    // Each label gets a colour and the large attribute, so the frame has something to style; in
    // the NoColor case neither may leave an escape byte behind.
    for (auto& [id, label] : page.labels) {
        label.color = 0x0000FF;
        label.large = true;
    }
    const std::string frame = Joined(RenderPage(page, kWidth, false));
    EXPECT_EQ(frame.find('\x1b') != std::string::npos, GetParam().escapes) << frame;
}

INSTANTIATE_TEST_SUITE_P(Styles, LiveFrameColorTest,
                         ::testing::Values(ColorCase{"Colors", true, true},
                                           ColorCase{"NoColor", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qtc::ui::cli

namespace qtc::ui::cli {
namespace {

// Boxes and the guidance are wrapped to the terminal: paragraphs and their blank lines kept,
// words moved whole to the next line, a word wider than the line cut.
TEST(WrapTextTest, KeepsParagraphsAndCutsOnlyWhatCannotFit) {
    // In "aa bbb cc" at width 3 each word fills or nearly fills a line, so the spaces at the
    // breaks vanish. Ten letters at width 4 are cut into 4, 4 and 2. A "\r\n" is one line end and
    // leaves no "\r", and an empty text gives one empty line, not an empty list.
    const struct {
        std::string text;
        std::size_t width;
        std::vector<std::string> lines;
    } cases[] = {
        {"a b", 10, {"a b"}},
        {"one\n\ntwo", 10, {"one", "", "two"}},
        {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
        {"aa bbb cc", 3, {"aa", "bbb", "cc"}},
        {"ab cd", 5, {"ab cd"}},  // the space counts: an exact fit
        {"ab cd", 4, {"ab", "cd"}},
        {"x\r\ny", 5, {"x", "y"}},
        {"", 5, {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(WrapText(c.text, c.width), c.lines);
    }
}

}  // namespace
}  // namespace qtc::ui::cli
