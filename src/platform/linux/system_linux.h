#pragma once

#include <optional>
#include <string>

#include "platform/system.h"

namespace qtc::platform {

// Linux: no Windows version; the program path from /proc/self/exe.
class LinuxSystemInfo : public SystemInfo {
  public:
    std::optional<OsVersion> WindowsVersion() const override { return std::nullopt; }
    std::optional<std::string> ProgramPath() const override;
    std::optional<std::string> HostName() const override;
};

}  // namespace qtc::platform
