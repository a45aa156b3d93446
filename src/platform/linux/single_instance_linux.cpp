#include "platform/linux/single_instance_linux.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/trace.h"

namespace qtc::platform {
namespace {

class GuardHandle : public InstanceHandle {
  public:
    GuardHandle(int socket, int lock) : socket_(socket), lock_(lock) {}
    ~GuardHandle() override {
        if (socket_ >= 0) ::close(socket_);
        if (lock_ >= 0) ::close(lock_);
    }
    GuardHandle(const GuardHandle&) = delete;
    GuardHandle& operator=(const GuardHandle&) = delete;

  private:
    int socket_;
    int lock_;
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

// The lock file, opened for reading: flock needs no more, and nobody but its maker may
// change it. An existing file is opened without O_CREAT, which fs.protected_regular refuses
// on another user's file in a sticky folder such as /run/lock; the maker sets its mode
// itself, so that its umask cannot keep other users out. -1 with `why` when the file
// cannot be used; with `missing` too when there is none and none can be made (no folder,
// a read-only root, a folder this user may not write in), which leaves nothing in its
// place that another process could hold.
int OpenLockFile(const std::string& path, bool create, std::string& why, bool& missing) {
    missing = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Non-blocking: a FIFO put in its place must not hold this copy up.
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0 && errno == ENOENT) {
            if (!create) {
                missing = true;
                why = std::strerror(ENOENT);
                return -1;
            }
            fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0 && errno == EEXIST) continue;  // made by another copy just now
            if (fd < 0) {
                missing = true;
                why = std::strerror(errno);
                return -1;
            }
            if (::fchmod(fd, 0644) != 0) {
                Trace(TraceArea::kPlatform, TraceLevel::kError,
                      std::string("single-instance guard: fchmod: ") + std::strerror(errno));
            }
        }
        if (fd < 0) {
            why = errno == ELOOP ? std::string("it is a symbolic link") : std::strerror(errno);
            return -1;
        }
        struct stat status {};
        if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
            ::close(fd);
            why = "it is not a regular file";
            return -1;
        }
        return fd;
    }
    why = "it is made and removed again and again";
    return -1;
}

// Whose flock holds the file with this device and inode, from /proc/locks; 0 when none is
// listed (or its holder is in another process namespace).
std::int64_t LockHolder(dev_t device, ino_t inode) {
    std::ifstream locks("/proc/locks");
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(device), minor(device),
                  static_cast<unsigned long long>(inode));
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5678 0 EOF"; blocked waiters have "->".
        std::istringstream fields(line);
        std::string number, type, mode, access, place;
        std::int64_t pid = 0;
        if (!(fields >> number >> type)) continue;
        if (type == "->") continue;
        if (!(fields >> mode >> access >> pid >> place)) continue;
        if (type == "FLOCK" && place == wanted && pid > 0) return pid;
    }
    return 0;
}

std::string Executable(std::int64_t pid) {
    char path[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t size = ::readlink(link.c_str(), path, sizeof path - 1);
    if (size <= 0) return {};
    std::string program(path, static_cast<std::size_t>(size));
    // An upgrade replaces the file under a running copy.
    constexpr std::string_view kDeleted = " (deleted)";
    if (program.ends_with(kDeleted)) program.resize(program.size() - kDeleted.size());
    return program;
}

}  // namespace

LinuxInstanceGuard::LinuxInstanceGuard(std::string lock_folder, std::vector<std::string> programs)
    : lock_folder_(std::move(lock_folder)), programs_(std::move(programs)) {}

std::string LinuxInstanceGuard::LockPath(std::string_view name) const {
    return lock_folder_ + "/" + std::string(name) + ".lock";
}

namespace {

// The lock file at `path`, locked without waiting: its descriptor, -1 where no lock can be
// made here, nothing where another copy holds it or someone else's file is in its place.
std::optional<int> TakeLock(const std::string& path) {
    std::string why;
    bool missing = false;
    const int lock = OpenLockFile(path, true, why, missing);
    // Someone else's file in the lock's place: whoever made it may be driving a controller,
    // and nothing tells otherwise.
    if (lock < 0 && !missing) return std::nullopt;
    if (lock < 0) {
        // No lock can be made here (a minimal container, a read-only root): the socket
        // alone guards.
        Trace(TraceArea::kPlatform, TraceLevel::kError,
              "single-instance guard: no lock file: " + path + ": " + why);
        return -1;
    }
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) return lock;
    const int error = errno;
    ::close(lock);
    if (error == EWOULDBLOCK) return std::nullopt;
    Trace(TraceArea::kPlatform, TraceLevel::kError,
          std::string("single-instance guard: flock: ") + std::strerror(error));
    return -1;
}

}  // namespace

std::unique_ptr<InstanceHandle> LinuxInstanceGuard::Create(std::string_view name,
                                                           bool& already_existed) {
    already_existed = false;
    sockaddr_un address;
    socklen_t length = 0;
    if (!AbstractAddress(name, address, length) || name.find('/') != std::string_view::npos ||
        name == "." || name == "..") {
        Trace(TraceArea::kPlatform, TraceLevel::kError, "single-instance guard: unusable name");
        return nullptr;
    }

    // Close-on-exec, both: a program this copy starts must not keep the guard after it ends.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Trace(TraceArea::kPlatform, TraceLevel::kError,
              std::string("single-instance guard: socket: ") + std::strerror(errno));
        return nullptr;
    }
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    const int bind_error = errno;
    if (!bound) ::close(fd);
    if (!bound && bind_error == EADDRINUSE) {
        already_existed = true;
        // A handle that holds nothing: closing it leaves the running copy's guard alone.
        return std::make_unique<GuardHandle>(-1, -1);
    }

    const std::optional<int> lock = TakeLock(LockPath(name));
    if (!lock) {
        // cppcheck-suppress doubleFree ; closed above only when not bound
        if (bound) ::close(fd);
        already_existed = true;
        return std::make_unique<GuardHandle>(-1, -1);
    }

    if (!bound) {
        Trace(TraceArea::kPlatform, TraceLevel::kError,
              std::string("single-instance guard: bind: ") + std::strerror(bind_error));
        if (*lock < 0) return nullptr;
        return std::make_unique<GuardHandle>(-1, *lock);
    }
    // Listening only lets another copy connect and read who holds the name; nothing is
    // ever accepted, so each asking copy leaves one queued connection until this copy ends,
    // and with the queue full they are told only that a copy runs.
    if (::listen(fd, SOMAXCONN) != 0) {
        Trace(TraceArea::kPlatform, TraceLevel::kError,
              std::string("single-instance guard: listen: ") + std::strerror(errno));
    }
    // cppcheck-suppress deallocret
    return std::make_unique<GuardHandle>(fd, *lock);
}

namespace {

// Who listens on the name in this network namespace, asked through the socket `fd`.
std::optional<InstanceHolder> AskSocket(int fd, const sockaddr_un& address, socklen_t length) {
    std::optional<InstanceHolder> holder;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer) {
            // The kernel's credentials of the holder as it began to listen; a process of
            // another process namespace reads as 0.
            holder = InstanceHolder{};
            holder->process = peer.pid;
            holder->user = UserName(peer.uid);
        }
    } else if (errno == EAGAIN) {
        holder = InstanceHolder{};  // a copy whose queue is full: it listens, but says no more
    } else if (errno == ECONNREFUSED) {
        // Refused: nobody has the name here, or a socket has it that does not listen.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe >= 0 && ::bind(probe, reinterpret_cast<const sockaddr*>(&address), length) != 0 &&
            errno == EADDRINUSE) {
            holder = InstanceHolder{};
            holder->kind = InstanceHolder::Kind::kSilentSocket;
        }
        if (probe >= 0) ::close(probe);
    }
    return holder;
}

// A holder in another network namespace is known by its lock only: fills in its process and
// user from the lock's line, or makes `holder` the unusable file in the lock's place.
void AskLock(const std::string& path, std::optional<InstanceHolder>& holder) {
    std::string why;
    bool missing = false;
    const int lock = OpenLockFile(path, false, why, missing);
    struct stat status {};
    if (lock < 0 && !missing) {
        InstanceHolder squatted;
        squatted.kind = InstanceHolder::Kind::kUnusableLock;
        squatted.detail = path + ": " + why;
        if (::lstat(path.c_str(), &status) == 0) squatted.user = UserName(status.st_uid);
        holder = squatted;
        return;
    }
    if (lock < 0) return;
    if (::fstat(lock, &status) == 0) {
        if (const std::int64_t pid = LockHolder(status.st_dev, status.st_ino)) {
            if (!holder) holder = InstanceHolder{};
            holder->process = pid;
            struct stat process {};
            const std::string folder = "/proc/" + std::to_string(pid);
            if (::stat(folder.c_str(), &process) == 0) holder->user = UserName(process.st_uid);
        }
    }
    ::close(lock);
}

// Where the holder's program can be read (its own user's, or root's): a process of another
// program is named as such.
void NameProgram(InstanceHolder& holder, const std::vector<std::string>& programs) {
    holder.program = Executable(holder.process);
    if (holder.program.empty()) return;
    const std::string own = Executable(::getpid());
    const std::string file = holder.program.substr(holder.program.rfind('/') + 1);
    const bool ours = holder.program == own ||
                      std::find(programs.begin(), programs.end(), file) != programs.end();
    if (!ours) holder.kind = InstanceHolder::Kind::kOtherProgram;
}

}  // namespace

std::optional<InstanceHolder> LinuxInstanceGuard::Holder(std::string_view name) const {
    sockaddr_un address;
    socklen_t length = 0;
    if (!AbstractAddress(name, address, length)) return std::nullopt;
    // Non-blocking: a holder whose queue is full (or that does not listen) refuses at once
    // instead of keeping this copy waiting.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::nullopt;
    std::optional<InstanceHolder> holder = AskSocket(fd, address, length);
    ::close(fd);
    if (holder && holder->kind == InstanceHolder::Kind::kSilentSocket) return holder;
    if (!holder || holder->process == 0) {
        AskLock(LockPath(name), holder);
        if (holder && holder->kind == InstanceHolder::Kind::kUnusableLock) return holder;
    }
    if (!holder || holder->process == 0) return holder;
    NameProgram(*holder, programs_);
    return holder;
}

}  // namespace qtc::platform
