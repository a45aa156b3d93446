// Windows keeps no kernel log of device lines that a user may read, and the programs a
// support bundle asks beside this one (the hidraw listing) are Linux tools.
#include "platform/diagnostics.h"

namespace qtc::platform {

KernelLines KernelHidLines(std::size_t) {
    KernelLines lines;
    lines.why = "Windows keeps no kernel log of this kind (see the Event Viewer's System log)";
    return lines;
}

std::optional<std::string> SiblingProgramOutput(const std::string& name,
                                                const std::vector<std::string>&, std::size_t,
                                                Millis, std::string* why) {
    *why = name + " is not a program of this platform";
    return std::nullopt;
}

}  // namespace qtc::platform
