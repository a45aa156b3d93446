#pragma once

#include <functional>
#include <optional>
#include <string>

namespace qtc::ui {

// Reads one environment variable; nullptr when it is not set.
using EnvironmentReader = std::function<const char*(const char* name)>;

// Why the window cannot open, given the environment, before Qt is started: Qt ends the
// process (abort) when its platform finds no display. nullopt when the platform Qt will
// pick (QT_QPA_PLATFORM, or the desktop's X11 or Wayland display) has what it needs.
std::optional<std::string> MissingDisplay(const EnvironmentReader& environment);

// The text a user without a display gets, naming the terminal front end.
std::string NoDisplayText(const std::string& why);

}  // namespace qtc::ui
