#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/file.h"

namespace qtc::platform {
namespace {

bool Fail(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

bool FailErrno(std::string* why, const std::string& what, int error) {
    return Fail(why, what + ": " + std::strerror(error));
}

// Writes all of `bytes`; false on an error (errno tells which).
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string FolderOrCurrent(const std::string& path) {
    const std::string folder = FolderOf(path);
    return folder.empty() ? std::string("./") : folder;
}

std::string WithoutFinalSlash(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

// Why a file of this kind and owner is not one a record may replace; "" when it may.
std::string WrongFile(const std::string& path, const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return path + " is a symbolic link";
    if (S_ISDIR(st.st_mode)) return path + " is a folder";
    if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
    if (st.st_uid != ::geteuid()) return path + " belongs to another user";
    return {};
}

// The path itself, never what a link there points at: missing, or a regular file of ours.
bool TargetMayBeReplaced(const std::string& path, std::string* why) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        return FailErrno(why, path + " cannot be examined", errno);
    }
    const std::string wrong = WrongFile(path, st);
    return wrong.empty() || Fail(why, wrong);
}

// A new file beside `path`, open for writing; -1 and `why` when none can be made there.
int MakeSibling(const std::string& path, std::string& name, std::string* why) {
    std::vector<char> pattern(path.begin(), path.end());
    for (const char c : std::string_view(".new-XXXXXX")) pattern.push_back(c);
    pattern.push_back('\0');
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        // A folder that exists yet says ENOENT to a new name is one of the kernel's (/proc).
        if (errno == ENOENT)
            Fail(why, "the folder " + FolderOrCurrent(path) + " takes no new files");
        else
            FailErrno(why, "the folder " + FolderOrCurrent(path) + " cannot be written", errno);
        return -1;
    }
    name = pattern.data();
    return fd;
}

// Whether the folder takes a new file of `room` bytes: the bytes are really set aside (and
// given back), so that a full disk is found now and not when the record is written.
bool FolderTakesAFile(const std::string& folder, std::string* why, std::size_t room = 0) {
    std::string probe;
    const int fd = MakeSibling(WithoutFinalSlash(folder) + "/.qtc3300-probe", probe, why);
    if (fd < 0) return false;
    int error = room == 0 ? 0 : ::posix_fallocate(fd, 0, static_cast<off_t>(room));
    if (error == EOPNOTSUPP || error == EINVAL) {
        // A file system that cannot set bytes aside: its free blocks are what it can say.
        struct statvfs fs {};
        error = ::fstatvfs(fd, &fs) == 0 &&
                        static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < room
                    ? ENOSPC
                    : 0;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    if (error == ENOSPC || error == EDQUOT)
        return Fail(why, "the folder " + folder + " has no room for " + std::to_string(room) +
                             " bytes of records");
    if (error != 0) return FailErrno(why, "the folder " + folder + " cannot be written", error);
    return true;
}

// Whether the file ends in the middle of a line (torn by a short write or a power loss), so
// that what is appended must begin on a fresh one. Safe in a signal handler.
bool EndsTorn(int fd) noexcept {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) return false;
    char last = '\n';
    ssize_t n;
    do {
        n = ::pread(fd, &last, 1, st.st_size - 1);
    } while (n < 0 && errno == EINTR);
    return n == 1 && last != '\n';
}

}  // namespace

bool ReplaceFileContents(const std::string& path, std::string_view bytes, std::string* why) {
    if (!TargetMayBeReplaced(path, why)) return false;
    std::string temporary;
    const int fd = MakeSibling(path, temporary, why);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0644) == 0 && WriteAll(fd, bytes) && ::fsync(fd) == 0;
    const int error = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(temporary.c_str());
        return FailErrno(why, path + " cannot be written", error);
    }
    // Looked at again just before: the folder may have changed since. The rename replaces
    // whatever name stands there and never follows it.
    if (!TargetMayBeReplaced(path, why)) {
        ::unlink(temporary.c_str());
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int rename_error = errno;
        ::unlink(temporary.c_str());
        return FailErrno(why, path + " cannot be replaced", rename_error);
    }
    const int folder = ::open(FolderOrCurrent(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return true;
}

namespace {

// Why what stands at `path` is no file to open for writing, looked at without opening it
// (a device may act on an open, a FIFO may hold it); "" when it may be opened. A link is
// left to the open's O_NOFOLLOW, which also holds for one planted after this look.
bool MayBeOpened(const std::string& path, std::string* why) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        return FailErrno(why, path + " cannot be examined", errno);
    }
    if (S_ISLNK(st.st_mode)) return true;
    const std::string wrong = WrongFile(path, st);
    return wrong.empty() || Fail(why, wrong);
}

// Opens `path` for writing with the checks of every record and of the recording: no link,
// a regular file of the running user with one name, never waiting on a FIFO; -1 and `why`
// when it may not be. `append`: at the end; otherwise from its start, emptied once checked.
int OpenChecked(const std::string& path, bool append, std::string* why) {
    if (!MayBeOpened(path, why)) return -1;
    // O_NONBLOCK: a FIFO planted here must not hold the program; it is refused below. Read
    // access lets an appender see whether the file ends in a torn line.
    const int fd = ::open(
        path.c_str(),
        (append ? O_RDWR | O_APPEND : O_WRONLY) | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
        0644);
    if (fd < 0) {
        if (errno == ELOOP)
            Fail(why, path + " is a symbolic link");
        else
            FailErrno(why, path + " cannot be opened", errno);
        return -1;
    }
    struct stat st {};
    std::string wrong;
    if (::fstat(fd, &st) != 0) {
        wrong = path + " cannot be examined: " + std::strerror(errno);
    } else {
        wrong = WrongFile(path, st);
        // Another name of the file may stand in a folder that others write in.
        if (wrong.empty() && st.st_nlink > 1) wrong = path + " has other names (hard links)";
    }
    if (wrong.empty()) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
            (!append && ::ftruncate(fd, 0) != 0))
            wrong = path + " cannot be opened: " + std::strerror(errno);
    }
    if (!wrong.empty()) {
        ::close(fd);
        Fail(why, wrong);
        return -1;
    }
    return fd;
}

int OpenForAppending(const std::string& path, std::string* why) {
    return OpenChecked(path, true, why);
}

// The rest of the open file `fd`, which it closes.
std::optional<std::string> ReadAllAndClose(int fd, const std::string& path, std::string* why) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            FailErrno(why, path + " cannot be read", errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMaxReadFileSize) {
            Fail(why, path + " is larger than " + std::to_string(kMaxReadFileSize >> 20) + " MiB");
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

}  // namespace

bool AppendToFile(const std::string& path, std::string_view bytes, std::string* why) {
    const int fd = OpenForAppending(path, why);
    if (fd < 0) return false;
    // One write, so that the fresh line and the entry land together.
    std::string fresh;
    if (EndsTorn(fd)) {
        fresh.reserve(bytes.size() + 1);
        fresh += '\n';
        fresh.append(bytes);
        bytes = fresh;
    }
    const bool ok = WriteAll(fd, bytes) && ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    return ok || FailErrno(why, path + " cannot be written", error);
}

std::unique_ptr<HeldAppendFile> HeldAppendFile::Open(const std::string& path, std::string* why) {
    const int fd = OpenForAppending(path, why);
    if (fd < 0) return nullptr;
    return std::unique_ptr<HeldAppendFile>(new HeldAppendFile(fd));
}

HeldAppendFile::~HeldAppendFile() {
    ::close(static_cast<int>(native_));
}

bool HeldAppendFile::AppendNow(const std::string_view* pieces, std::size_t count) const noexcept {
    constexpr std::size_t kMostPieces = 8;
    iovec parts[kMostPieces + 1];
    if (count > kMostPieces) return false;
    std::size_t used = 0;
    std::size_t total = 0;
    static const char kLineEnd[] = "\n";
    if (EndsTorn(static_cast<int>(native_))) {
        parts[used].iov_base = const_cast<char*>(kLineEnd);
        parts[used++].iov_len = 1;
        total = 1;
    }
    for (std::size_t i = 0; i < count; ++i) {
        parts[used].iov_base = const_cast<char*>(pieces[i].data());
        parts[used++].iov_len = pieces[i].size();
        total += pieces[i].size();
    }
    // One call, so that O_APPEND puts the line at the end as one piece beside any other
    // writer's; a short write is not retried, since the rest would land apart from it.
    ssize_t n;
    do {
        n = ::writev(static_cast<int>(native_), parts, static_cast<int>(used));
    } while (n < 0 && errno == EINTR);
    return n >= 0 && static_cast<std::size_t>(n) == total &&
           ::fsync(static_cast<int>(native_)) == 0;
}

std::optional<std::string> ReadWholeFile(const std::string& path, std::string* why, bool* missing) {
    if (missing) *missing = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT && missing) *missing = true;
        if (errno == ELOOP)
            Fail(why, path + " is a symbolic link");
        else
            FailErrno(why, path + " cannot be opened", errno);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        Fail(why, path + " is not a regular file");
        return std::nullopt;
    }
    return ReadAllAndClose(fd, path, why);
}

std::optional<std::string> ReadConfigurationFile(const std::string& path, std::string* why,
                                                 bool* missing) {
    if (missing) *missing = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT && missing) *missing = true;
        FailErrno(why, path + " cannot be opened", errno);
        return std::nullopt;
    }
    struct stat st {};
    std::string wrong;
    if (::fstat(fd, &st) != 0)
        wrong = path + " cannot be examined: " + std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        wrong = path + " is not a regular file";
    // What it names decides where root writes: only root or this user may have said it.
    else if (st.st_uid != 0 && st.st_uid != ::geteuid())
        wrong = path + " belongs to another user";
    else if ((st.st_mode & 0022) != 0)
        wrong = path + " may be written by other users";
    if (!wrong.empty()) {
        ::close(fd);
        Fail(why, wrong);
        return std::nullopt;
    }
    return ReadAllAndClose(fd, path, why);
}

bool CanReplaceFile(const std::string& path, std::string* why, std::size_t room) {
    const std::string folder = FolderOrCurrent(path);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return Fail(why, "the folder " + folder + " does not exist");
        return FailErrno(why, "the folder " + folder + " cannot be examined", errno);
    }
    if (!S_ISDIR(st.st_mode)) return Fail(why, folder + " is not a folder");
    return TargetMayBeReplaced(path, why) && FolderTakesAFile(folder, why, room);
}

bool CanAppendToFile(const std::string& path, std::size_t room, std::string* why) {
    const int fd = OpenForAppending(path, why);
    if (fd < 0) return false;
    ::close(fd);
    // Made by the open when missing: a file with nothing in it is as good as none.
    return FolderTakesAFile(FolderOrCurrent(path), why, room);
}

bool PrepareFolder(const std::string& path, bool private_folder, std::string* why) {
    const std::string folder = WithoutFinalSlash(path);
    const mode_t mode = private_folder ? 0700 : 0755;
    for (std::size_t at = 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/') continue;
        const std::string part = folder.substr(0, at);
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            return FailErrno(why, "the folder " + part + " cannot be made", errno);
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
        return FailErrno(why, "the folder " + folder + " cannot be examined", errno);
    if (S_ISLNK(st.st_mode)) return Fail(why, folder + " is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return Fail(why, folder + " is not a folder");
    if (st.st_uid != ::geteuid())
        return Fail(why, "the folder " + folder + " belongs to another user");
    if ((st.st_mode & 0022) != 0)
        return Fail(why, "the folder " + folder + " may be written by other users");
    return FolderTakesAFile(folder, why);
}

std::FILE* OpenStreamForWriting(const std::string& path, std::string* why) {
    const int fd = OpenChecked(path, false, why);
    if (fd < 0) return nullptr;
    std::FILE* stream = ::fdopen(fd, "wb");
    if (!stream) {
        FailErrno(why, path + " cannot be opened", errno);
        ::close(fd);
    }
    return stream;
}

std::string AbsolutePath(const std::string& path) {
    if (path.starts_with('/')) return path;
    std::vector<char> buffer(4096);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE || buffer.size() > (1u << 20)) return path;
        buffer.resize(buffer.size() * 2);
    }
    std::string folder = buffer.data();
    if (!folder.ends_with('/')) folder += '/';
    return folder + (path.starts_with("./") ? path.substr(2) : path);
}

std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace qtc::platform
