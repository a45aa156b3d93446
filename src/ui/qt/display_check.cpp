/*
 * Judges from environment variables alone whether a display is named, and words the message when
 * none is. The caller supplies the reader, so it can substitute its own value for a variable. No
 * display is contacted: one that is set but unreachable passes.
 */
#include "display_check.h"

#include <string_view>

#include "platform/translation.h"

namespace qtc::ui {
namespace {

// An empty value counts as not set.
bool IsSet(const EnvironmentReader& environment, const char* name) {
    const char* value = environment(name);
    return value != nullptr && value[0] != '\0';
}

}  // namespace

std::optional<std::string> MissingDisplay(const EnvironmentReader& environment) {
    const bool x11 = IsSet(environment, "DISPLAY");
    const bool wayland = IsSet(environment, "WAYLAND_DISPLAY");
    const char* chosen = environment("QT_QPA_PLATFORM");
    if (chosen == nullptr || chosen[0] == '\0') {
        if (x11 || wayland) return std::nullopt;
        return QTC_TR("neither DISPLAY nor WAYLAND_DISPLAY is set");
    }
    // "name[:options]", or a list of them tried in turn.
    std::string_view list = chosen;
    // One usable entry is enough: "wayland;xcb" with only DISPLAY set passes at its second entry.
    while (!list.empty()) {
        const auto end = list.find(';');
        std::string_view entry = list.substr(0, end);
        entry = entry.substr(0, entry.find(':'));
        if (entry == "xcb") {
            if (x11) return std::nullopt;
        } else if (entry.starts_with("wayland")) {
            if (wayland) return std::nullopt;
        } else if (!entry.empty()) {
            return std::nullopt;  // offscreen, eglfs, vnc, ...: no display server needed
        }
        // The last entry has no ';'. npos + 1 wraps to 0, so without this break it would be read
        // forever.
        if (end == std::string_view::npos) break;
        list.remove_prefix(end + 1);
    }
    // A list naming both, such as "xcb;wayland", reports WAYLAND_DISPLAY.
    const bool wants_wayland = std::string_view(chosen).find("wayland") != std::string_view::npos;
    return platform::Fill(QTC_TR("QT_QPA_PLATFORM is \"{1}\" and {2} is not set"),
                          {chosen, wants_wayland ? "WAYLAND_DISPLAY" : "DISPLAY"});
}

std::string NoDisplayText(const std::string& why) {
    return platform::Fill(
        QTC_TR("qtc3300-fwupdate: no display to open the window on ({1}).\nWithout a desktop, "
               "update the controller with qtc3300-fwupdate-cli, the same update in a terminal.\n"),
        {why});
}

}  // namespace qtc::ui
