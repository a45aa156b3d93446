// The support bundle's archive on Windows: a zip, which Explorer opens as it is, made by
// the tar that Windows carries (System32\tar.exe) from a private folder of the files.
#include <chrono>
#include <string>
#include <vector>

#include "platform/archive.h"
#include "platform/time.h"
#include "platform/windows/wide.h"
#include "platform/windows/win32.h"

namespace qtc::platform {
namespace {

std::string LastErrorText(const std::string& what) {
    return what + ": error " + std::to_string(::GetLastError());
}

bool WriteOne(const std::wstring& path, const std::string& bytes) {
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok =
        bytes.empty() ||
        (::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size());
    ::CloseHandle(file);
    return ok;
}

// A folder of this program's own under the user's temporary folder, gone afterwards.
class Staging {
  public:
    Staging() {
        wchar_t temp[MAX_PATH + 1];
        const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
        if (n == 0 || n > MAX_PATH) return;
        folder_ = std::wstring(temp, n) + L"qtc3300-bundle-" +
                  std::to_wstring(::GetCurrentProcessId()) + L"-" +
                  std::to_wstring(::GetTickCount64());
        if (!::CreateDirectoryW(folder_.c_str(), nullptr)) folder_.clear();
    }
    ~Staging() {
        if (kept_) return;
        for (const auto& name : names_) ::DeleteFileW((folder_ + L"\\" + name).c_str());
        if (!folder_.empty()) ::RemoveDirectoryW(folder_.c_str());
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    bool Ok() const { return !folder_.empty(); }
    const std::wstring& Folder() const { return folder_; }
    bool Add(const std::string& name, const std::string& bytes) {
        names_.push_back(WideText(name));
        return WriteOne(folder_ + L"\\" + names_.back(), bytes);
    }
    const std::vector<std::wstring>& Names() const { return names_; }
    // Moves the files to `folder` and keeps them there: for a system without tar.exe.
    bool KeepAs(const std::wstring& folder) {
        kept_ = ::MoveFileExW(folder_.c_str(), folder.c_str(), MOVEFILE_COPY_ALLOWED) != 0;
        return kept_;
    }

  private:
    bool kept_ = false;
    std::wstring folder_;
    std::vector<std::wstring> names_;
};

std::wstring Quoted(const std::wstring& text) {
    return L"\"" + text + L"\"";
}

// Runs the system's tar; its exit status, or -1 when it did not run or end in time.
int RunTar(const std::wstring& command_line) {
    wchar_t system[MAX_PATH + 1];
    const UINT n = ::GetSystemDirectoryW(system, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return -1;
    const std::wstring tar = std::wstring(system, n) + L"\\tar.exe";
    std::wstring line = Quoted(tar) + L" " + command_line;
    STARTUPINFOW start{};
    start.cb = sizeof start;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(tar.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                          nullptr, nullptr, &start, &process))
        return -1;
    ::CloseHandle(process.hThread);
    const auto limit =
        std::chrono::duration_cast<std::chrono::milliseconds>(RealTime(60000)).count();
    DWORD status = 1;
    const bool ended =
        ::WaitForSingleObject(process.hProcess, static_cast<DWORD>(limit)) == WAIT_OBJECT_0;
    if (!ended) ::TerminateProcess(process.hProcess, 1);
    ::GetExitCodeProcess(process.hProcess, &status);
    ::CloseHandle(process.hProcess);
    return ended ? static_cast<int>(status) : -1;
}

}  // namespace

std::string_view ArchiveKind() {
    return "zip";
}

bool WriteArchive(const std::string& path, const std::vector<ArchiveEntry>& entries,
                  std::string* why) {
    Staging staging;
    if (!staging.Ok()) {
        if (why) *why = LastErrorText("the temporary folder");
        return false;
    }
    for (const auto& entry : entries) {
        if (!staging.Add(entry.name, entry.bytes)) {
            if (why) *why = LastErrorText(entry.name);
            return false;
        }
    }
    // Made beside the target and renamed over it, so that a half-made zip never stands
    // under its name.
    const std::wstring target = SystemPath(path);
    const std::wstring part = target + L".part";
    std::wstring line = L"--format zip -c -f " + Quoted(part) + L" -C " + Quoted(staging.Folder());
    for (const auto& name : staging.Names()) line += L" " + Quoted(name);
    const int status = RunTar(line);
    // Windows before 10 has no tar.exe: the files are left for the operator to zip.
    if (status < 0 && staging.KeepAs(target + L" files")) {
        if (why)
            *why = path + ": the system's tar.exe cannot be run; the files are in " + path +
                   " files, to be zipped by hand (Send to, Compressed folder)";
        return false;
    }
    if (status != 0) {
        ::DeleteFileW(part.c_str());
        if (why)
            *why = path + ": " +
                   (status < 0 ? "the system's tar.exe cannot be run"
                               : "the system's tar.exe failed (" + std::to_string(status) + ")");
        return false;
    }
    if (!::MoveFileExW(part.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        ::DeleteFileW(part.c_str());
        if (why) *why = LastErrorText(path);
        return false;
    }
    return true;
}

}  // namespace qtc::platform
