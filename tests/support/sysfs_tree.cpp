/*
 * Builds a temporary directory laid out like the hidraw part of sysfs and backs each node with a
 * socket pair. Code under test reads the files and opens nodes through Opener, which hands out
 * duplicates of one socket end; the test plays the device on the other end, which Peer returns.
 * SendReport and ReceiveReport move single reports over that end, and AnsweringPeer replies to
 * them from a thread of its own. The tree owns both ends, so it must outlive its openers and any
 * peer that uses its descriptors.
 */
#include "support/sysfs_tree.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace qtc::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHidParent = "devices/virtual/misc/uhid";

void WriteFile(const fs::path& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Tests the stream after the write, so a file that could not be opened is reported here too.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void CloseIfOpen(int& fd) {
    if (fd >= 0) ::close(fd);
    // Marks the descriptor as closed, so a second call cannot close a number that has since been
    // reused.
    fd = -1;
}

}  // namespace

// Two top-level collections with numbered reports. A count of 63 bytes plus the report ID byte
// makes 64 bytes on the wire. The logical maximum takes two data bytes because the item is signed:
// a single 0xFF would mean -1.
std::vector<std::uint8_t> ControllerDescriptor() {
    return {
        0x05, 0x0D,        // Usage Page (Digitizer)
        0x09, 0x04,        // Usage (Touch Screen)
        0xA1, 0x01,        // Collection (Application)
        0x85, 0x01,        //   Report ID (1)
        0x15, 0x00,        //   Logical Minimum (0)
        0x26, 0xFF, 0x00,  //   Logical Maximum (255)
        0x75, 0x08,        //   Report Size (8)
        0x95, 0x3F,        //   Report Count (63)
        0x09, 0x51,        //   Usage (Contact Identifier)
        0x81, 0x02,        //   Input
        0xC0,              // End Collection
        0x06, 0x00, 0xFF,  // Usage Page (0xFF00)
        0x09, 0x01,        // Usage (1)
        0xA1, 0x01,        // Collection (Application)
        0x85, 0x03,        //   Report ID (3)
        0x15, 0x00,        //   Logical Minimum (0)
        0x26, 0xFF, 0x00,  //   Logical Maximum (255)
        0x75, 0x08,        //   Report Size (8)
        0x95, 0x3F,        //   Report Count (63)
        0x09, 0x02,        //   Usage (2)
        0x81, 0x02,        //   Input
        0x09, 0x03,        //   Usage (3)
        0x91, 0x02,        //   Output
        0xC0,              // End Collection
    };
}

// Has no Report ID item, so all 64 bytes are data and no number precedes them in the descriptor's
// own layout.
std::vector<std::uint8_t> UnnumberedDescriptor() {
    return {
        0x06, 0x00, 0xFF,  // Usage Page (0xFF00)
        0x09, 0x01,        // Usage (1)
        0xA1, 0x01,        // Collection (Application)
        0x15, 0x00,        //   Logical Minimum (0)
        0x26, 0xFF, 0x00,  //   Logical Maximum (255)
        0x75, 0x08,        //   Report Size (8)
        0x95, 0x40,        //   Report Count (64)
        0x09, 0x02,        //   Usage (2)
        0x81, 0x02,        //   Input
        0x09, 0x03,        //   Usage (3)
        0x91, 0x02,        //   Output
        0xC0,              // End Collection
    };
}

SysfsTree::SysfsTree() {
    // A socket whose peer has closed raises SIGPIPE on write, which a hidraw node never
    // does; the tests want the write's error instead.
    std::signal(SIGPIPE, SIG_IGN);
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one. mkdtemp replaces the X characters in place, so
    // `pattern` then holds the real path.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qtc-sysfs-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    // Symbolic links are resolved here, so paths built from root_ match those that code under test
    // gets by canonicalizing.
    root_ = fs::canonical(pattern).string();
    fs::create_directories(fs::path(root_) / "class/hidraw");
    fs::create_directories(fs::path(root_) / kHidParent);
    fs::create_directories(fs::path(root_) / "dev");
}

SysfsTree::~SysfsTree() {
    {
        std::lock_guard lock(mutex_);
        for (auto& [number, node] : nodes_) {
            CloseIfOpen(node.node_end);
            CloseIfOpen(node.device_end);
        }
    }
    std::error_code ignored;
    // The error code overload keeps a failed deletion from throwing out of the destructor.
    fs::remove_all(root_, ignored);
}

std::string SysfsTree::Add(unsigned node, const Device& device) {
    const std::string name = "hidraw" + std::to_string(node);
    const fs::path parent = device.parent.empty() ? fs::path(kHidParent) : fs::path(device.parent);
    const fs::path device_dir = fs::path(root_) / parent / device.name;
    const fs::path node_dir = device_dir / "hidraw" / name;
    fs::create_directories(node_dir);
    WriteFile(device_dir / "uevent", device.uevent.data(), device.uevent.size());
    WriteFile(device_dir / "report_descriptor", device.descriptor.data(), device.descriptor.size());
    // A relative link is resolved from the directory that holds it: from <device>/hidraw/hidraw0,
    // two steps up is the device directory.
    fs::create_directory_symlink("../..", node_dir / "device");
    // Here two steps up from class/hidraw is the root. A number that is still listed makes this
    // throw because its link exists, so Remove must come before adding it again.
    fs::create_directory_symlink(fs::path("../..") / parent / device.name / "hidraw" / name,
                                 fs::path(root_) / "class/hidraw" / name);

    int pair[2];
    // SOCK_SEQPACKET keeps message boundaries, so one send arrives as one report, as with a hidraw
    // node; a byte stream could merge or split them.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        throw std::system_error(errno, std::generic_category(), "socketpair");
    }
    std::lock_guard lock(mutex_);
    Node& n = nodes_[node];
    // The entry may already exist, for instance through FailOpen, so its descriptors are closed
    // before they are overwritten.
    CloseIfOpen(n.node_end);
    CloseIfOpen(n.device_end);
    n = Node{pair[0], pair[1], 0, device_dir.string()};
    return n.device_dir;
}

void SysfsTree::Remove(unsigned node) {
    std::string device_dir;
    {
        std::lock_guard lock(mutex_);
        auto it = nodes_.find(node);
        if (it == nodes_.end()) return;
        // Copied out because erasing the entry destroys the string, while the files are deleted
        // after the lock is released.
        device_dir = it->second.device_dir;
        CloseIfOpen(it->second.node_end);
        CloseIfOpen(it->second.device_end);
        nodes_.erase(it);
    }
    // The class link goes before its target, so a listing does not meet a link that leads nowhere.
    fs::remove(fs::path(root_) / "class/hidraw" / ("hidraw" + std::to_string(node)));
    fs::remove_all(device_dir);
}

// The descriptor stays the tree's: callers must not close it. Gives -1 for an unknown node or
// after ClosePeer.
int SysfsTree::Peer(unsigned node) const {
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(node);
    return it == nodes_.end() ? -1 : it->second.device_end;
}

// Hangs up the device's side while the node's files stay in place, so reads on an open node reach
// the end of the stream.
void SysfsTree::ClosePeer(unsigned node) {
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(node);
    if (it != nodes_.end()) CloseIfOpen(it->second.device_end);
}

void SysfsTree::FailOpen(unsigned node, int error) {
    std::lock_guard lock(mutex_);
    nodes_[node].open_error = error;
}

// Behaves like open(2): a descriptor the caller must close, or -1 with errno set. A forced error
// takes precedence over the socket.
int SysfsTree::OpenNode(const std::string& name) {
    std::lock_guard lock(mutex_);
    for (const auto& [number, node] : nodes_) {
        if ("hidraw" + std::to_string(number) != name) continue;
        if (node.open_error != 0) {
            errno = node.open_error;
            return -1;
        }
        if (node.node_end < 0) break;
        // A duplicate lets the caller close its descriptor without closing the tree's. All
        // duplicates share one socket, so each report reaches only one reader.
        return ::fcntl(node.node_end, F_DUPFD_CLOEXEC, 0);
    }
    errno = ENOENT;
    return -1;
}

platform::HidrawNodeOpener SysfsTree::Opener() {
    return [this](const std::string& name) { return OpenNode(name); };
}

// Bus 3, vendor 0x1234 and product 0xABCD give "HID_ID=0003:00001234:0000ABCD". Without a name the
// HID_NAME line is left out, while an empty name leaves the line with nothing after the sign.
std::string SysfsTree::Uevent(std::uint16_t bus, std::uint16_t vendor, std::uint16_t product,
                              const std::optional<std::string>& name) {
    char id[64];
    std::snprintf(id, sizeof id, "HID_ID=%04X:%08X:%08X\n", unsigned{bus}, unsigned{vendor},
                  unsigned{product});
    std::string text = "DRIVER=hid-generic\n";
    text += id;
    if (name) text += "HID_NAME=" + *name + "\n";
    text += "HID_PHYS=\nHID_UNIQ=\n";
    return text;
}

bool SendReport(int fd, std::span<const std::uint8_t> report) {
    const ssize_t n = ::send(fd, report.data(), report.size(), MSG_NOSIGNAL);
    return n == static_cast<ssize_t>(report.size());
}

std::optional<std::vector<std::uint8_t>> ReceiveReport(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    // Covers both a timeout and a failed poll; the caller sees nullopt for either.
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    std::vector<std::uint8_t> report(4096);
    const ssize_t n = ::recv(fd, report.data(), report.size(), MSG_DONTWAIT);
    // 0 means that the other end has closed, so an empty report cannot be told from a hang-up.
    if (n <= 0) return std::nullopt;
    report.resize(static_cast<std::size_t>(n));
    return report;
}

AnsweringPeer::AnsweringPeer(int fd, Answer answer)
    : fd_(fd), stop_fd_(::eventfd(0, EFD_CLOEXEC)), answer_(std::move(answer)) {
    // Checked before the thread starts, since throwing with a running thread in a member would end
    // the process.
    if (stop_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    thread_ = std::thread([this] { Run(); });
}

AnsweringPeer::~AnsweringPeer() {
    const std::uint64_t one = 1;
    // Makes the eventfd readable and so wakes the poll in Run; a write interrupted by a signal is
    // tried again.
    while (::write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    // Joined before the close, because Run polls stop_fd_ until it returns. fd_ is left open, as
    // it belongs to the caller.
    thread_.join();
    ::close(stop_fd_);
}

void AnsweringPeer::Run() {
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at first, so a stop wins over reports that are still waiting. The counter is
        // never read, so it stays readable.
        if (p[1].revents) return;
        // A hang-up or error with no data left ends the loop, which would otherwise spin because
        // poll keeps reporting it.
        if (!(p[0].revents & POLLIN)) return;
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n == 0) return;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return;
        }
        // Counted before the answer is sent, so a report that has been answered is already in the
        // count.
        ++received_;
        const auto reply = answer_(std::span(buffer.data(), static_cast<std::size_t>(n)));
        // An empty answer means silence, which lets a test script a device that does not reply.
        if (!reply.empty()) SendReport(fd_, reply);
    }
}

}  // namespace qtc::test
