#include <cstdlib>
#include <string>

#include "platform/windows/wide.h"
#include "platform/windows/windows_services.h"

namespace qtc::platform {

std::optional<OsVersion> WindowsSystemInfo::WindowsVersion() const {
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    // Deprecated in the headers, yet the call whose answer the report mode is chosen by.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (!::GetVersionExA(&info)) return std::nullopt;
#pragma GCC diagnostic pop
    return OsVersion{static_cast<unsigned>(info.dwMajorVersion),
                     static_cast<unsigned>(info.dwMinorVersion)};
}

std::string SystemDescription() {
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (!::GetVersionExA(&info)) return "Windows";
#pragma GCC diagnostic pop
    return "Windows " + std::to_string(info.dwMajorVersion) + "." +
           std::to_string(info.dwMinorVersion) + " build " + std::to_string(info.dwBuildNumber);
}

std::optional<std::string> WindowsSystemInfo::ProgramPath() const {
    // A full buffer means the path may have been cut: grow it and ask again.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::nullopt;
        if (n < buffer.size()) {
            buffer.resize(n);
            return Utf8Text(buffer);
        }
        if (buffer.size() >= (1u << 16)) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::string> WindowsSystemInfo::HostName() const {
    // The DNS host name, as a fleet's inventory names the machine (not the NetBIOS name,
    // which is cut to 15 characters). The first call tells the room it needs.
    DWORD size = 0;
    ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
    if (size == 0) return std::nullopt;
    std::wstring buffer(size, L'\0');
    if (!::GetComputerNameExW(ComputerNameDnsHostname, buffer.data(), &size) || size == 0)
        return std::nullopt;
    buffer.resize(size);
    return Utf8Text(buffer);
}

std::optional<std::string> EnvironmentText(const char* name) {
    const wchar_t* value = ::_wgetenv(WideText(name).c_str());
    if (value == nullptr) return std::nullopt;
    return Utf8Text(value);
}

void OpenMissingStandardDescriptors() {}

}  // namespace qtc::platform
