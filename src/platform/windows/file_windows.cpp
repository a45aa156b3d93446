/*
 * Does the Windows file work behind UTF-8 paths: replacing a file whole, appending records,
 * reading within a size limit, and making folders. SystemPath widens a path just before a file
 * call and gives a long one its extended form. Writers first check the target by name with
 * TargetMayBeReplaced; those that open the target itself then check the open handle with
 * WrongOpenFile. Failures come back as false, null or nullopt, with the reason put into `why`
 * through Fail where the caller gave one.
 */
#include <fcntl.h>
#include <io.h>

#include <string>

#include "platform/file.h"
#include "platform/windows/wide.h"
#include "platform/windows/win32.h"

namespace qtc::platform {

// Converts in two calls, one to measure and one to fill. The length -1 means "up to the
// terminator", so the measure counts it and text after an embedded null is dropped: "abc" measures
// 4 and is cut back to 3.
std::wstring WideText(const std::string& utf8) {
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    // Even empty text measures 1 for its terminator, so zero means that the conversion failed.
    if (size <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide.data(), size);
    wide.resize(static_cast<std::size_t>(size - 1));
    return wide;
}

// The reverse of WideText, measured in bytes: "é" is one wide character but measures 3, two bytes
// and the terminator, and is cut back to 2.
std::string Utf8Text(const std::wstring& wide) {
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string text(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, text.data(), size, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(size - 1));
    return text;
}

namespace {

bool IsSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// Already in the form the system takes as it stands: \\?\ (extended) or \\.\ (a device).
bool IsVerbatim(const std::wstring& path) {
    return path.size() >= 4 && IsSeparator(path[0]) && IsSeparator(path[1]) &&
           (path[2] == L'?' || path[2] == L'.') && IsSeparator(path[3]);
}

// The full path with `.`, `..` and forward slashes resolved; the path as given when it
// cannot be resolved.
std::wstring FullPath(const std::wstring& path) {
    // Asked with no buffer, the call returns the size with the terminator; with a large enough
    // buffer it returns the length without it.
    const DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) return path;
    std::wstring full(size, L'\0');
    const DWORD n = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    // A result not below `size` means that the path no longer fits, as when the current folder
    // changed between the two calls.
    if (n == 0 || n >= size) return path;
    full.resize(n);
    return full;
}

}  // namespace

// Paths below kPlainPathLimit and verbatim ones pass unchanged, so a short relative path stays
// relative. Longer ones are resolved and prefixed, which lifts the system's ordinary length limit.
std::wstring SystemPath(const std::string& path) {
    std::wstring wide = WideText(path);
    if (wide.size() < kPlainPathLimit || IsVerbatim(wide)) return wide;
    // The extended form takes no relative part and no forward slash: resolved first.
    std::wstring full = FullPath(wide);
    // Resolving can shorten a path, as when it holds many `..` parts, and then no prefix is
    // needed.
    if (full.size() < kPlainPathLimit) return full;
    // C:\a\b becomes \\?\C:\a\b. In the next case \\server\share\a becomes \\?\UNC\server\share\a,
    // its two leading separators dropped by substr(2).
    if (full.size() > 2 && full[1] == L':' && IsSeparator(full[2])) return L"\\\\?\\" + full;
    if (full.size() > 2 && IsSeparator(full[0]) && IsSeparator(full[1]) && !IsVerbatim(full))
        return L"\\\\?\\UNC\\" + full.substr(2);
    return full;
}

// The length of the leading part that names a drive or share and not a folder in it: 3 for C:\a, 2
// for C:a, 1 for \a, 0 for a, and 15 for \\server\share\a. PrepareFolderWith makes folders only
// beyond it.
std::size_t RootLength(const std::string& path) {
    const auto separator = [&](std::size_t at) {
        return at < path.size() && (path[at] == '\\' || path[at] == '/');
    };
    // After the n-th separator from `from`, or the whole path.
    const auto after_parts = [&](std::size_t from, int parts) {
        std::size_t at = from;
        for (int part = 0; part < parts; ++part) {
            while (at < path.size() && !separator(at)) ++at;
            // A path that ends before its last separator, such as \\server\share, is all root.
            if (at == path.size()) return at;
            ++at;
        }
        return at;
    };
    std::size_t start = 0;
    if (path.size() >= 4 && separator(0) && separator(1) && (path[2] == '?' || path[2] == '.') &&
        separator(3)) {
        // The prefix counts as part of the root: \\?\C:\a gives 7. After a UNC prefix the server
        // and share are counted too, from position 8, so \\?\UNC\server\share\a gives 21.
        start = 4;
        if (path.size() >= 8 &&
            (path.compare(4, 4, "UNC\\") == 0 || path.compare(4, 4, "UNC/") == 0))
            return after_parts(8, 2);
    } else if (separator(0) && separator(1)) {
        return after_parts(2, 2);  // \\server\share\ .
    }
    if (path.size() >= start + 2 && path[start + 1] == ':')
        return separator(start + 2) ? start + 3 : start + 2;
    return separator(start) ? start + 1 : start;
}

namespace {

// Returns false in every case, so that a caller can set the reason and leave in one statement. A
// null `why` drops the text.
bool Fail(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

bool FailCode(std::string* why, const std::string& what, DWORD code) {
    return Fail(why, what + " (error " + std::to_string(code) + ")");
}

std::string FolderOrCurrent(const std::string& path) {
    const std::string folder = FolderOf(path);
    return folder.empty() ? std::string(".\\") : folder;
}

// A missing parent folder counts as missing too, so TargetMayBeReplaced lets such a path through
// and the later attempt to create the file reports it.
bool Missing(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// Missing, or a plain file: never a folder, a link or junction, or a device.
bool TargetMayBeReplaced(const std::string& path, std::string* why) {
    // The attributes are those of a link itself, not of what it points to, which is what lets the
    // next test see it.
    const DWORD attributes = ::GetFileAttributesW(SystemPath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = ::GetLastError();
        if (Missing(code)) return true;
        return FailCode(why, path + " cannot be examined", code);
    }
    // Tested before the folder bit, because a junction carries both and would otherwise be
    // reported as a folder.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return Fail(why, path + " is a symbolic link");
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Fail(why, path + " is a folder");
    if (attributes & FILE_ATTRIBUTE_DEVICE) return Fail(why, path + " is not a regular file");
    return true;
}

bool WriteAll(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        // WriteFile takes a 32-bit count, so large contents go in pieces of at most 256 MiB: 600
        // MiB is written as 256, 256 and 88.
        const DWORD chunk =
            bytes.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        // A write that succeeds with zero bytes is taken as a failure, or the loop might never
        // end.
        if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0)
            return false;
        bytes.remove_prefix(written);
    }
    return true;
}

// A new file beside `path`; INVALID_HANDLE_VALUE and `why` when none can be made there.
HANDLE MakeSibling(const std::string& path, std::string& name, DWORD flags, std::string* why) {
    // CREATE_NEW refuses a name that exists, so no other file is opened or overwritten. Only that
    // refusal moves on to the next number; another error would be the same for each name. For
    // a.txt in process 4321 the first name is a.txt.new-4321-0.
    for (unsigned n = 0; n < 100; ++n) {
        name = path + ".new-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(n);
        HANDLE file = ::CreateFileW(SystemPath(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | flags, nullptr);
        if (file != INVALID_HANDLE_VALUE) return file;
        if (::GetLastError() != ERROR_FILE_EXISTS) break;
    }
    FailCode(why, "the folder " + FolderOrCurrent(path) + " cannot be written", ::GetLastError());
    return INVALID_HANDLE_VALUE;
}

// Whether the folder takes a new file, with `room` bytes free for it.
bool FolderTakesAFile(const std::string& folder, std::string* why, std::size_t room = 0) {
    std::string probe;
    std::string base = folder;
    // The probe must be made inside the folder: without the separator, C:\logs would give a file
    // beside it.
    if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
    // Delete-on-close removes the probe with its handle, even if the process ends before it gets
    // to CloseHandle.
    HANDLE file = MakeSibling(base + ".qtc3300-probe", probe, FILE_FLAG_DELETE_ON_CLOSE, why);
    if (file == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(file);
    ULARGE_INTEGER free_bytes{};
    // The free space is what this user may have, quotas included. A failed query does not refuse
    // the folder; only a known shortage does.
    if (room != 0 &&
        ::GetDiskFreeSpaceExW(SystemPath(base).c_str(), &free_bytes, nullptr, nullptr) &&
        free_bytes.QuadPart < room)
        return Fail(why, "the folder " + folder + " has no room for " + std::to_string(room) +
                             " bytes of records");
    return true;
}

// Whether the file ends in the middle of a line (a short write, a power loss).
bool EndsTorn(HANDLE file) noexcept {
    LARGE_INTEGER size{};
    // An empty file has no torn line, and one whose size cannot be read is treated alike.
    if (!::GetFileSizeEx(file, &size) || size.QuadPart <= 0) return false;
    // The offset for ReadFile is given here, so no seek is needed. A last byte at 0x100000000
    // splits into Offset 0 and OffsetHigh 1. Appends are not disturbed, since their handles write
    // at the end wherever the read left the position.
    OVERLAPPED at{};
    const ULONGLONG last = static_cast<ULONGLONG>(size.QuadPart - 1);
    at.Offset = static_cast<DWORD>(last & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(last >> 32);
    char c = '\n';
    DWORD read = 0;
    return ::ReadFile(file, &c, 1, &read, &at) && read == 1 && c != '\n';
}

// Why an open file is no record to write: a link or junction opened as itself, a device, a
// file with other names; "" when it may be written.
std::string WrongOpenFile(const std::string& path, HANDLE file) {
    // Judges the open handle and not the name, so the file examined is the one that will be
    // written, even if the name was given to another since TargetMayBeReplaced looked.
    if (::GetFileType(file) != FILE_TYPE_DISK) return path + " is not a regular file";
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info))
        return path + " cannot be examined (error " + std::to_string(::GetLastError()) + ")";
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return path + " is a symbolic link";
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return path + " is a folder";
    // Writing in place would change the contents seen under the other names as well.
    if (info.nNumberOfLinks > 1) return path + " has other names (hard links)";
    return {};
}

}  // namespace

// The new contents are written to a sibling and renamed over the target, so the old file stands
// whole until the last step and a failure before it leaves the target as it was. The sibling
// shares the folder, which keeps the rename on one volume.
bool ReplaceFileContents(const std::string& path, std::string_view bytes, std::string* why) {
    if (!TargetMayBeReplaced(path, why)) return false;
    std::string temporary;
    HANDLE file = MakeSibling(path, temporary, 0, why);
    if (file == INVALID_HANDLE_VALUE) return false;
    // Flushed before the rename, so that the name does not come to stand for contents that have
    // not reached the disk.
    bool ok = WriteAll(file, bytes) && ::FlushFileBuffers(file);
    // Saved now, because closing and deleting the sibling may change the last error.
    const DWORD code = ::GetLastError();
    // CloseHandle comes first in the expression, so the handle is closed even when the write
    // failed.
    ok = ::CloseHandle(file) && ok;
    // Looked at again, since the target may have become a link or a folder while the sibling was
    // being written.
    if (ok && !TargetMayBeReplaced(path, why)) {
        ::DeleteFileW(SystemPath(temporary).c_str());
        return false;
    }
    if (!ok) {
        ::DeleteFileW(SystemPath(temporary).c_str());
        return FailCode(why, path + " cannot be written", code);
    }
    if (!::MoveFileExW(SystemPath(temporary).c_str(), SystemPath(path).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // Kept before DeleteFileW can overwrite it.
        const DWORD move_code = ::GetLastError();
        ::DeleteFileW(SystemPath(temporary).c_str());
        return FailCode(why, path + " cannot be replaced", move_code);
    }
    return true;
}

namespace {

// Opens `path` to append to, with the checks of every appended record. Others may append
// too (a held history file and a page's own append), each write landing whole at the end.
HANDLE OpenForAppending(const std::string& path, std::string* why) {
    if (!TargetMayBeReplaced(path, why)) return INVALID_HANDLE_VALUE;
    // Read access too: an appender looks whether the file ends in a torn line.
    HANDLE file = ::CreateFileW(SystemPath(path).c_str(), FILE_APPEND_DATA | FILE_READ_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    // The open asks for append access without general write access, so the system puts each write
    // at the current end. A link is opened as itself, which lets WrongOpenFile see and refuse it.
    // A missing file is created.
    if (file == INVALID_HANDLE_VALUE) {
        FailCode(why, path + " cannot be opened", ::GetLastError());
        return INVALID_HANDLE_VALUE;
    }
    if (const std::string wrong = WrongOpenFile(path, file); !wrong.empty()) {
        ::CloseHandle(file);
        Fail(why, wrong);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

}  // namespace

std::unique_ptr<HeldAppendFile> HeldAppendFile::Open(const std::string& path, std::string* why) {
    HANDLE file = OpenForAppending(path, why);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    // The object owns the handle from here, and its destructor closes it.
    return std::unique_ptr<HeldAppendFile>(
        new HeldAppendFile(reinterpret_cast<std::intptr_t>(file)));
}

HeldAppendFile::~HeldAppendFile() {
    ::CloseHandle(reinterpret_cast<HANDLE>(native_));
}

bool HeldAppendFile::AppendNow(const std::string_view* pieces, std::size_t count) const noexcept {
    // The console's control handler is an ordinary thread: it may build the line.
    try {
        const HANDLE file = reinterpret_cast<HANDLE>(native_);
        // A torn last line is ended first: pieces "a" and "b\n" after a torn line go out as
        // "\nab\n", and after a whole one as "ab\n".
        std::string line = EndsTorn(file) ? "\n" : "";
        for (std::size_t i = 0; i < count; ++i) line += pieces[i];
        DWORD written = 0;
        // One call and no loop as in WriteAll: the rest of a short write could land after another
        // appender's record. It is reported as a failure, and the next append finds the torn line
        // and starts a fresh one.
        return ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
               written == line.size() && ::FlushFileBuffers(file);
    } catch (...) {
        // Joining the pieces may run out of memory; the method is noexcept, so an exception that
        // left it would end the program.
        return false;
    }
}

bool AppendToFile(const std::string& path, std::string_view bytes, std::string* why) {
    HANDLE file = OpenForAppending(path, why);
    if (file == INVALID_HANDLE_VALUE) return false;
    // One write, so that the fresh line and the entry land together.
    std::string fresh;
    if (EndsTorn(file)) {
        fresh.reserve(bytes.size() + 1);
        fresh += '\n';
        fresh.append(bytes);
        // `bytes` now looks into `fresh`, which is declared outside this block so that it lives
        // until the write.
        bytes = fresh;
    }
    const bool ok = WriteAll(file, bytes) && ::FlushFileBuffers(file);
    const DWORD code = ::GetLastError();
    ::CloseHandle(file);
    return ok || FailCode(why, path + " cannot be written", code);
}

std::optional<std::string> ReadWholeFile(const std::string& path, std::string* why, bool* missing) {
    // Cleared first and set only for a file or folder that is not there, so a caller can tell an
    // absent file from an unreadable one.
    if (missing) *missing = false;
    // Opened without the reparse-point flag, so reading follows a link where the writers refuse
    // one. Others may go on reading and writing meanwhile.
    HANDLE file =
        ::CreateFileW(SystemPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        if (missing) *missing = Missing(code);
        FailCode(why, path + " cannot be opened", code);
        return std::nullopt;
    }
    // A pipe, a console or a device (NUL, COM1) never ends or blocks the read.
    if (::GetFileType(file) != FILE_TYPE_DISK) {
        ::CloseHandle(file);
        Fail(why, path + " is not a regular file");
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        DWORD read = 0;
        if (!::ReadFile(file, buffer, sizeof buffer, &read, nullptr)) {
            FailCode(why, path + " cannot be read", ::GetLastError());
            ::CloseHandle(file);
            return std::nullopt;
        }
        // A successful read of zero bytes is the end of a disk file.
        if (read == 0) break;
        text.append(buffer, read);
        // Checked as the text grows and not from the size beforehand, so a file that is still
        // being written is bounded too. At most one buffer is held beyond the limit.
        if (text.size() > kMaxReadFileSize) {
            ::CloseHandle(file);
            Fail(why, path + " is larger than " + std::to_string(kMaxReadFileSize >> 20) + " MiB");
            return std::nullopt;
        }
    }
    ::CloseHandle(file);
    return text;
}

std::optional<std::string> ReadConfigurationFile(const std::string& path, std::string* why,
                                                 bool* missing) {
    return ReadWholeFile(path, why, missing);
}

bool CanReplaceFile(const std::string& path, std::string* why, std::size_t room) {
    const std::string folder = FolderOrCurrent(path);
    const DWORD attributes = ::GetFileAttributesW(SystemPath(folder).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = ::GetLastError();
        if (Missing(code)) return Fail(why, "the folder " + folder + " does not exist");
        return FailCode(why, "the folder " + folder + " cannot be examined", code);
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return Fail(why, folder + " is not a folder");
    // The probe file is tried last, only when the target itself may be replaced. The target is not
    // opened or changed.
    return TargetMayBeReplaced(path, why) && FolderTakesAFile(folder, why, room);
}

bool CanAppendToFile(const std::string& path, std::size_t room, std::string* why) {
    // The open is the test itself, so a file that was missing exists afterwards, empty.
    HANDLE file = OpenForAppending(path, why);
    if (file == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(file);
    return FolderTakesAFile(FolderOrCurrent(path), why, room);
}

bool PrepareFolderWith(const std::string& path, MakeDirectory make, std::string* why) {
    // Resolved first: a `..` must not leave behind a folder made for the part before it.
    std::string folder = AbsolutePath(path);
    const std::size_t root = RootLength(folder);
    while (folder.size() > root && (folder.back() == '\\' || folder.back() == '/'))
        folder.pop_back();
    // Each separator after the root, and the end of the text, closes one part to make. C:\a\b has
    // root 3 and gives C:\a at 4 and C:\a\b at 6. For a bare root the loop does not run and only
    // the checks after it apply.
    for (std::size_t at = root + 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '\\' && folder[at] != '/') continue;
        const std::string part = folder.substr(0, at);
        const std::wstring system = SystemPath(part);
        if (make(system.c_str(), nullptr)) continue;
        const DWORD code = ::GetLastError();
        // A folder that is there already may still answer "access denied" (one the user
        // may not list, or a share's root): only one that is not there is refused.
        if (code != ERROR_ALREADY_EXISTS && code != ERROR_ACCESS_DENIED)
            return FailCode(why, "the folder " + part + " cannot be made", code);
        // The folder was not made, so what stands there decides. If nothing can be seen, the error
        // reported is the one from making it, which tells more than the failed look.
        const DWORD attributes = ::GetFileAttributesW(system.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return FailCode(why, "the folder " + part + " cannot be made", code);
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return Fail(why, part + " is not a folder");
    }
    // Only the last part is refused for being a link; the parts before it may be links to folders.
    const DWORD attributes = ::GetFileAttributesW(SystemPath(folder).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return FailCode(why, "the folder " + folder + " cannot be made", ::GetLastError());
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return Fail(why, folder + " is a symbolic link");
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return Fail(why, folder + " is not a folder");
    return FolderTakesAFile(folder, why);
}

bool PrepareFolder(const std::string& path, bool, std::string* why) {
    return PrepareFolderWith(path, &::CreateDirectoryW, why);
}

std::FILE* OpenStreamForWriting(const std::string& path, std::string* why) {
    if (!TargetMayBeReplaced(path, why)) return nullptr;
    // OPEN_ALWAYS keeps the old contents of an existing file until the checks below have passed;
    // CREATE_ALWAYS would empty it at once. Others may read the stream's file meanwhile but not
    // open it for writing.
    HANDLE file =
        ::CreateFileW(SystemPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        FailCode(why, path + " cannot be opened", ::GetLastError());
        return nullptr;
    }
    std::string wrong = WrongOpenFile(path, file);
    // Emptied only now that it is known to be ours.
    if (wrong.empty() && !::SetEndOfFile(file))
        wrong = path + " cannot be emptied (error " + std::to_string(::GetLastError()) + ")";
    if (!wrong.empty()) {
        ::CloseHandle(file);
        Fail(why, wrong);
        return nullptr;
    }
    // On success the descriptor owns the handle, and after _fdopen the stream owns the descriptor.
    // Each failure below therefore closes only the outermost owner. Binary mode keeps newlines as
    // they are written.
    const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(file), _O_BINARY | _O_WRONLY);
    if (fd < 0) {
        ::CloseHandle(file);
        Fail(why, path + " cannot be opened");
        return nullptr;
    }
    std::FILE* stream = ::_fdopen(fd, "wb");
    if (!stream) {
        ::_close(fd);
        Fail(why, path + " cannot be opened");
    }
    return stream;
}

// Gives the plain form without the extended prefix, which SystemPath adds when a call needs it. A
// path that cannot be resolved comes back as given.
std::string AbsolutePath(const std::string& path) {
    const std::wstring wide = WideText(path);
    const DWORD size = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (size == 0) return path;
    std::wstring full(size, L'\0');
    const DWORD n = ::GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
    if (n == 0 || n >= size) return path;
    full.resize(n);
    return Utf8Text(full);
}

std::string FolderOf(const std::string& path) {
    const auto separator = path.find_last_of("\\/");
    return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

}  // namespace qtc::platform
