// Where the sheet fits the work area: the page's scale against tables of rooms.
#include <gtest/gtest.h>

#include "sheet_layout.h"

namespace qtc::ui {
namespace {

TEST(SheetLayout, ThePageKeepsItsSizeWhereItFitsAndIsScaledToTheRoomWhereItDoesNot) {
    const PixelSize page{880, 330};
    const PixelSize chrome{40, 150};
    struct Case {
        const char* name;
        PixelSize room;
        int scale;  // -1: below full, the largest that fits
    };
    const Case cases[] = {
        {"ample", {1280, 1024}, kFullScale},
        {"just enough", {920, 480}, kFullScale},
        {"a pixel too narrow", {919, 480}, -1},
        {"a pixel too low", {920, 479}, -1},
        {"800x600", {800, 600}, -1},
        {"640x480", {640, 480}, -1},
        {"scale 2 on 1024x768", {512, 384}, -1},
        {"no room", {10, 10}, kSmallestScale},
        {"nothing", {0, 0}, kSmallestScale},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int scale = FitScale(page, chrome, c.room);
        if (c.scale >= 0) {
            EXPECT_EQ(scale, c.scale);
            continue;
        }
        ASSERT_LT(scale, kFullScale);
        EXPECT_LE(Scaled(page.width, scale) + chrome.width, c.room.width);
        EXPECT_LE(Scaled(page.height, scale) + chrome.height, c.room.height);
        // The largest: a thousandth more would pass the room.
        EXPECT_TRUE(Scaled(page.width, scale + 1) + chrome.width > c.room.width ||
                    Scaled(page.height, scale + 1) + chrome.height > c.room.height);
    }
}

TEST(SheetLayout, ScaledRoundsToTheNearestPixel) {
    struct Case {
        int value;
        int scale;
        int expected;
    };
    const Case cases[] = {
        {880, 1000, 880}, {880, 500, 440}, {3, 500, 2}, {1, 499, 0},
        {-20, 500, -10},  {-3, 500, -2},   {0, 700, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Scaled(c.value, c.scale), c.expected) << c.value << " at " << c.scale;
    }
}

}  // namespace
}  // namespace qtc::ui
