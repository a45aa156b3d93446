#include "platform/file.h"
#include "platform/windows/wide.h"
#include "platform/windows/windows_services.h"

namespace qtc::platform {

std::int64_t UnixSecondsNow() noexcept {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // 100 ns ticks since 1601-01-01.
    return static_cast<std::int64_t>(ticks / 10000000u) - 11644473600LL;
}

std::optional<std::string> WindowsRecordFolder::ProgramFolder() const {
    const auto program = WindowsSystemInfo().ProgramPath();
    if (!program) return std::nullopt;
    return FolderOf(*program);
}

std::optional<std::string> WindowsRecordFolder::UserFolder() const {
    wchar_t buffer[32768];
    const DWORD n = ::GetEnvironmentVariableW(L"LOCALAPPDATA", buffer, 32768);
    // On success `n` leaves out the terminator; a value of 32768 or more would be the size needed.
    if (n == 0 || n >= 32768) return std::nullopt;
    std::string folder = Utf8Text(std::wstring(buffer, n));
    if (!folder.ends_with('\\') && !folder.ends_with('/')) folder += '\\';
    return folder + "QTC3300 FWUpdate\\";
}

std::optional<std::string> WindowsRecordFolder::Path() const {
    if (auto folder = ProgramFolder(); folder && PrepareFolder(*folder, false)) return folder;
    return UserFolder();
}

std::optional<std::string> WindowsRecordFolder::Prepare(std::string* why) {
    // Beside the program, unless that folder takes no file (Program Files, say).
    std::string beside;
    if (auto folder = ProgramFolder(); folder && PrepareFolder(*folder, false, &beside))
        return folder;
    auto folder = UserFolder();
    if (!folder) {
        if (why) *why = beside + ", and LOCALAPPDATA is not set";
        return std::nullopt;
    }
    std::string user;
    if (!PrepareFolder(*folder, true, &user)) {
        if (why) *why = beside + "; " + user;
        return std::nullopt;
    }
    return folder;
}

}  // namespace qtc::platform
