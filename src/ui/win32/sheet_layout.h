#pragma once

#include <algorithm>

namespace qtc::ui {

// How the sheet fits the work area of its screen: the page at the template's size where it
// fits, and otherwise its controls and fonts scaled down together, by a scale in thousandths,
// so that the whole page stays in view (the operator only watches it, and touch does not work
// while the update runs). Free of the system's types so that it is tested on its own.
struct PixelSize {
    int width;
    int height;
};

inline constexpr int kFullScale = 1000;
// Below this the texts could no longer be read.
inline constexpr int kSmallestScale = 400;

// `value` at `scale`, rounded to the nearest pixel.
constexpr int Scaled(int value, int scale) {
    const long long product = static_cast<long long>(value) * scale;
    return static_cast<int>(product >= 0 ? (product + kFullScale / 2) / kFullScale
                                         : (product - kFullScale / 2) / kFullScale);
}

// The largest scale at which a page of `page` with `chrome` around it (the tab, the frame,
// room for a note), which does not scale, fits in `room`.
constexpr int FitScale(PixelSize page, PixelSize chrome, PixelSize room) {
    if (page.width <= 0 || page.height <= 0) return kFullScale;
    const auto largest = [](int size, int around, int space) {
        const long long free = static_cast<long long>(space) - around;
        if (free >= size) return kFullScale;
        if (free <= 0) return 0;
        // The scaled page is rounded to whole pixels: the largest scale whose page does not
        // pass the room by one.
        int scale = static_cast<int>(free * kFullScale / size);
        while (scale + 1 < kFullScale && Scaled(size, scale + 1) <= free) ++scale;
        while (scale > 0 && Scaled(size, scale) > free) --scale;
        return scale;
    };
    const int scale = std::min(largest(page.width, chrome.width, room.width),
                               largest(page.height, chrome.height, room.height));
    return std::max(scale, kSmallestScale);
}

}  // namespace qtc::ui
