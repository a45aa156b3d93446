#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file.h"

namespace qtc::platform {
namespace {

// Writes all of `bytes`; false on an error.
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

}  // namespace

bool ReplaceFileContents(const std::string& path, std::string_view bytes, std::string* why) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (why) *why = std::string("cannot be opened: ") + std::strerror(errno);
        return false;
    }
    const bool ok = ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_END) >= 0 && WriteAll(fd, bytes);
    if (!ok && why) *why = std::string("cannot be written: ") + std::strerror(errno);
    ::close(fd);
    return ok;
}

std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace qtc::platform
