// The update page's dialog template, which every front end builds its window from,
// against the page as it is meant to look.
#include <gtest/gtest.h>

#include <string>

#include "dialog_template.h"

namespace qtc::test {
namespace {

using resources::ControlKind;
using resources::DialogControl;
using namespace resources;

constexpr ControlKind S = ControlKind::kStatic;
constexpr ControlKind P = ControlKind::kProgress;

// Written out here on purpose, not taken from the template: id, kind, text, x, y, width,
// height (dialog units) and style of every control, in the template's order.
const DialogControl kExpected[] = {
    {1000, S, "N/A", 35, 7, 8, 8, 0},
    {1001, S, "N/A", 46, 7, 8, 8, 0},
    {1002, S, "N/A", 57, 7, 8, 8, 0},
    {1013, S, "N/A", 83, 7, 8, 8, 0},
    {1011, S, "N/A", 98, 7, 8, 8, 0},
    {1012, S, "N/A", 114, 7, 8, 8, 0},
    {1023, S,
     "The software is going to update the firmware of multitouch digitizer.\n"
     "Do not touch the screen and turn off your computer during the process.",
     16, 20, 394, 51, kStyleCentered | kStyleSunken},
    {-1, S, "Erase :", 14, 78, 64, 8, 0},
    {1009, S, "0 %", 82, 78, 30, 8, 0},
    {1007, P, "", 13, 88, 402, 7, kStyleBorder},
    {-1, S, "Download :", 14, 97, 64, 8, 0},
    {1010, S, "0 %", 82, 97, 30, 8, 0},
    {1008, P, "", 13, 107, 402, 7, kStyleBorder},
    {1015, P, "", 13, 117, 401, 6, kStyleBorder | kStyleSmooth},
    {1017, S, "-", 7, 131, 414, 8, kStyleRightAligned},
};

TEST(DialogTemplateTest, TheUpdatePageHasItsControlsTextsGeometryAndStyles) {
    const auto& page = UpdatePageTemplate();
    EXPECT_EQ(page.id, 129);
    EXPECT_EQ(page.caption, "Update");
    EXPECT_EQ(page.width, 428);
    EXPECT_EQ(page.height, 148);
    EXPECT_EQ(page.font, "System");
    EXPECT_EQ(page.font_points, 10);
    ASSERT_EQ(page.controls.size(), std::size(kExpected));
    for (std::size_t i = 0; i < page.controls.size(); ++i) {
        const DialogControl& got = page.controls[i];
        const DialogControl& want = kExpected[i];
        SCOPED_TRACE("control " + std::to_string(i) + ", id " + std::to_string(want.id));
        EXPECT_EQ(got.id, want.id);
        EXPECT_EQ(got.kind, want.kind);
        EXPECT_EQ(got.text, want.text);
        EXPECT_EQ(got.x, want.x);
        EXPECT_EQ(got.y, want.y);
        EXPECT_EQ(got.width, want.width);
        EXPECT_EQ(got.height, want.height);
        EXPECT_EQ(got.style, want.style);
    }
    EXPECT_EQ(kProgramIcon, 128);
}

}  // namespace
}  // namespace qtc::test
