#pragma once

#include <optional>
#include <string>

namespace qtc::platform {

struct OsVersion {
    unsigned major = 0;
    unsigned minor = 0;
};

// Facts about the machine and the program that the update asks of the platform.
class SystemInfo {
  public:
    virtual ~SystemInfo() = default;
    // The version of Windows the program runs on; nullopt elsewhere or when it cannot be
    // read. Never the version of another kernel.
    virtual std::optional<OsVersion> WindowsVersion() const = 0;
    // The program file's full path; nullopt when it cannot be read.
    virtual std::optional<std::string> ProgramPath() const = 0;
    // The machine's host name as UTF-8, for records gathered from many machines; nullopt
    // when it cannot be read.
    virtual std::optional<std::string> HostName() const = 0;
};

// The operating system and its kernel or build, for a person reading a recording
// ("Linux 6.1.0-28-amd64 x86_64", "Windows 10.0 build 19045").
std::string SystemDescription();

// The environment variable `name` as UTF-8 (on Windows from the wide environment, so that a
// path the ANSI code page cannot hold arrives whole); nullopt when it is unset.
std::optional<std::string> EnvironmentText(const char* name);

// Standard input, output and error opened on the null device where the program was started
// with them closed, so that the first files and pipes it opens do not take their numbers
// and receive what is written to the screen. First thing in main, before anything opens.
// Nothing to do on Windows, whose handles are not numbered that way.
void OpenMissingStandardDescriptors();

}  // namespace qtc::platform
