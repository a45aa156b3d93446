/*
 * Lays out the update page as constant data and hands it out by reference. The page holds only a
 * span over the control array, so both stay at namespace scope, where they outlive every caller.
 */
#include "dialog_template.h"

#include <array>

namespace qtc::resources {
namespace {

// Controls that share an id of -1 are fixed labels, which cannot be told apart by id. Each
// percentage text sits on the same row as its label, directly above its bar: 1009 at y 78 over bar
// 1007 at y 88.
constexpr std::array kUpdatePageControls{
    DialogControl{1000, ControlKind::kStatic, "N/A", 35, 7, 8, 8, 0},
    DialogControl{1001, ControlKind::kStatic, "N/A", 46, 7, 8, 8, 0},
    DialogControl{1002, ControlKind::kStatic, "N/A", 57, 7, 8, 8, 0},
    DialogControl{1013, ControlKind::kStatic, "N/A", 83, 7, 8, 8, 0},
    DialogControl{1011, ControlKind::kStatic, "N/A", 98, 7, 8, 8, 0},
    DialogControl{1012, ControlKind::kStatic, "N/A", 114, 7, 8, 8, 0},
    DialogControl{1023, ControlKind::kStatic,
                  "The software is going to update the firmware of multitouch digitizer.\n"
                  "Do not touch the screen and turn off your computer during the process.",
                  16, 20, 394, 51, kStyleCentered | kStyleSunken},
    DialogControl{-1, ControlKind::kStatic, "Erase :", 14, 78, 64, 8, 0},
    DialogControl{1009, ControlKind::kStatic, "0 %", 82, 78, 30, 8, 0},
    DialogControl{1007, ControlKind::kProgress, "", 13, 88, 402, 7, kStyleBorder},
    DialogControl{-1, ControlKind::kStatic, "Download :", 14, 97, 64, 8, 0},
    DialogControl{1010, ControlKind::kStatic, "0 %", 82, 97, 30, 8, 0},
    DialogControl{1008, ControlKind::kProgress, "", 13, 107, 402, 7, kStyleBorder},
    DialogControl{1015, ControlKind::kProgress, "", 13, 117, 401, 6, kStyleBorder | kStyleSmooth},
    DialogControl{1017, ControlKind::kStatic, "-", 7, 131, 414, 8, kStyleRightAligned},
};

constexpr DialogTemplate kUpdatePage{129, "Update", 428, 148, "System", 10, kUpdatePageControls};

}  // namespace

const DialogTemplate& UpdatePageTemplate() {
    // The reference stays valid for the whole run, and so do the views inside it.
    return kUpdatePage;
}

}  // namespace qtc::resources
