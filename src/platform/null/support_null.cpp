// The support bundle on the null platform: nothing to pack and nothing to ask.
#include "platform/archive.h"
#include "platform/diagnostics.h"

namespace qtc::platform {

std::string_view ArchiveKind() {
    return "none";
}

bool WriteArchive(const std::string&, const std::vector<ArchiveEntry>&, std::string* why) {
    if (why) *why = "the null platform writes no archive";
    return false;
}

KernelLines KernelHidLines(std::size_t) {
    KernelLines lines;
    lines.why = "the null platform has no kernel log";
    return lines;
}

std::optional<std::string> SiblingProgramOutput(const std::string&,
                                                const std::vector<std::string>&, std::size_t,
                                                Millis, std::string* why) {
    *why = "the null platform runs no program";
    return std::nullopt;
}

}  // namespace qtc::platform
