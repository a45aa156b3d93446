#include "platform/linux/single_instance_linux.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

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

}  // namespace

std::unique_ptr<InstanceHandle> LinuxInstanceGuard::Create(std::string_view name,
                                                           bool& already_existed) {
    already_existed = false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract address: a zero byte, then the name (no terminator).
    if (name.empty() || name.size() > sizeof address.sun_path - 1) {
        Trace("single-instance guard: unusable name");
        return nullptr;
    }
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

    // Close-on-exec: a program this copy starts must not keep the guard after it ends. A
    // stream socket that never listens takes no connections and queues nothing.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Trace(std::string("single-instance guard: socket: ") + std::strerror(errno));
        return nullptr;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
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

}  // namespace qtc::platform
