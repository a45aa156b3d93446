#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/time.h"

namespace qtc::platform {

// What the kernel said of HID and USB devices lately, for a person who has to find out why
// a controller went away; nullopt and `why` when it cannot be read (no journal, or a log
// this user may not read).
struct KernelLines {
    std::optional<std::string> text;  // one line each, oldest first
    std::string source;               // where they were read: "the journal", "/dev/kmsg"
    std::string why;
};
KernelLines KernelHidLines(std::size_t max_lines);

// The standard output of one of the programs installed beside this one (`name` found in
// this program's own folder, never through PATH), run with `arguments` for at most `limit`
// and read up to `max_bytes`; nullopt and `why` when it is not there or fails.
std::optional<std::string> SiblingProgramOutput(const std::string& name,
                                                const std::vector<std::string>& arguments,
                                                std::size_t max_bytes, Millis limit,
                                                std::string* why);

}  // namespace qtc::platform
