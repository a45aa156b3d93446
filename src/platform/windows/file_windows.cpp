#include <string>

#include "platform/file.h"
#include "platform/windows/win32.h"

namespace qtc::platform {
namespace {

std::string Reason(const char* what) {
    return std::string(what) + " (error " + std::to_string(::GetLastError()) + ")";
}

// The path as the wide API takes it. A full path too long for the plain form goes in the
// extended form, which only the wide API accepts and which takes backslashes only: a
// program deep in folders still gets its result file.
std::wstring SystemPath(const std::string& path) {
    std::string text = path;
    const bool drive = text.size() > 2 && text[1] == ':' && (text[2] == '\\' || text[2] == '/');
    if (text.size() >= MAX_PATH - 12 && drive) {
        for (char& c : text) {
            if (c == '/') c = '\\';
        }
        text = "\\\\?\\" + text;
    }
    const int size = ::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    if (size <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), size);
    wide.resize(static_cast<std::size_t>(size - 1));
    return wide;
}

}  // namespace

bool ReplaceFileContents(const std::string& path, std::string_view bytes, std::string* why) {
    HANDLE file = ::CreateFileW(SystemPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        if (why) *why = Reason("cannot be opened");
        return false;
    }
    bool ok = ::SetFilePointer(file, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
              ::SetEndOfFile(file);
    while (ok && !bytes.empty()) {
        const DWORD chunk =
            bytes.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        ok = ::WriteFile(file, bytes.data(), chunk, &written, nullptr) && written > 0;
        if (ok) bytes.remove_prefix(written);
    }
    if (!ok && why) *why = Reason("cannot be written");
    ::CloseHandle(file);
    return ok;
}

std::string FolderOf(const std::string& path) {
    const auto separator = path.find_last_of("\\/");
    return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

}  // namespace qtc::platform
