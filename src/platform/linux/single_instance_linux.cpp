#include "platform/linux/single_instance_linux.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/trace.h"

namespace qtc::platform {
namespace {

class SocketHandle : public InstanceHandle {
  public:
    explicit SocketHandle(int fd) : fd_(fd) {}
    ~SocketHandle() override {
        if (fd_ >= 0) ::close(fd_);
    }
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;

  private:
    int fd_;
};

// An abstract address: a zero byte, then the name (no terminator). False for a name that
// does not fit.
bool AbstractAddress(std::string_view name, sockaddr_un& address, socklen_t& length) {
    address = {};
    address.sun_family = AF_UNIX;
    if (name.empty() || name.size() > sizeof address.sun_path - 1) return false;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return true;
}

std::string UserName(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name && *found->pw_name) {
        return found->pw_name;
    }
    return std::to_string(uid);
}

}  // namespace

std::unique_ptr<InstanceHandle> LinuxInstanceGuard::Create(std::string_view name,
                                                           bool& already_existed) {
    already_existed = false;
    sockaddr_un address;
    socklen_t length = 0;
    if (!AbstractAddress(name, address, length)) {
        Trace("single-instance guard: unusable name");
        return nullptr;
    }

    // Close-on-exec: a program this copy starts must not keep the guard after it ends.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Trace(std::string("single-instance guard: socket: ") + std::strerror(errno));
        return nullptr;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        // Listening only lets another copy connect and read who holds the name; nothing
        // is ever accepted, so each asking copy leaves one queued connection until this
        // copy ends, and with the queue full they are told only that a copy runs.
        if (::listen(fd, SOMAXCONN) != 0) {
            Trace(std::string("single-instance guard: listen: ") + std::strerror(errno));
        }
        return std::make_unique<SocketHandle>(fd);
    }
    const int error = errno;
    ::close(fd);
    if (error == EADDRINUSE) {
        already_existed = true;
        // A handle that holds nothing: closing it leaves the running copy's guard alone.
        return std::make_unique<SocketHandle>(-1);
    }
    Trace(std::string("single-instance guard: bind: ") + std::strerror(error));
    return nullptr;
}

std::optional<InstanceHolder> LinuxInstanceGuard::Holder(std::string_view name) const {
    sockaddr_un address;
    socklen_t length = 0;
    if (!AbstractAddress(name, address, length)) return std::nullopt;
    // Non-blocking: a holder whose queue is full (or that does not listen) refuses at once
    // instead of keeping this copy waiting.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::nullopt;
    std::optional<InstanceHolder> holder;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer) {
        // The kernel's credentials of the holder as it began to listen; a process of another
        // process namespace reads as 0.
        holder = InstanceHolder{peer.pid, UserName(peer.uid)};
    }
    ::close(fd);
    return holder;
}

}  // namespace qtc::platform
