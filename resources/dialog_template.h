#pragma once

#include <span>
#include <string_view>

namespace qtc::resources {

enum class ControlKind { kStatic, kProgress };

inline constexpr unsigned kStyleCentered = 1u << 0;
inline constexpr unsigned kStyleRightAligned = 1u << 1;
inline constexpr unsigned kStyleSunken = 1u << 2;
inline constexpr unsigned kStyleBorder = 1u << 3;
inline constexpr unsigned kStyleSmooth = 1u << 4;  // continuous bar
inline constexpr unsigned kStyleHidden = 1u << 5;

// One control of a dialog template, in dialog units.
struct DialogControl {
    int id;  // -1: none
    ControlKind kind;
    std::string_view text;
    int x, y, width, height;
    unsigned style;
};

struct DialogTemplate {
    int id;
    std::string_view caption;
    int width, height;  // dialog units
    std::string_view font;
    int font_points;
    std::span<const DialogControl> controls;
};

// The update page, dialog template 129.
const DialogTemplate& UpdatePageTemplate();

// The program's icon.
inline constexpr int kProgramIcon = 128;

}  // namespace qtc::resources
