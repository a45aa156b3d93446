#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transport/discovery.h"

namespace qtc::app {

// What one attached controller says of itself, asked only the identification questions
// ('E', 'F', the firmware version, the loader status and the loader version); nothing
// on it is changed.
struct ControllerReport {
    transport::FoundController found;
    bool opened = false;  // false: it could not be opened, and nothing below was asked
    bool loader = false;  // running its boot loader
    std::string firmware_version;
    std::string string_e;
    std::string string_f;
    std::optional<std::pair<std::uint8_t, std::uint8_t>> loader_version;  // when it answered
    // Whether the built-in image would be taken: a boot loader always, an application
    // when its version is older than the built-in one (start-up's gate).
    bool built_in_newer = false;
};

// Every supported controller attached, one per place, in discovery's order; a place of
// several devices is not asked, and is added to `shared` when given.
std::vector<ControllerReport> ReportControllers(
    std::vector<transport::SharedPlace>* shared = nullptr);

}  // namespace qtc::app
