#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/hidraw_system.h"

namespace qtc::test {

// A controller: touch input on report ID 1 (63 bytes, no output) in a digitizer
// collection, then the command collection on report ID 3 (63 bytes each way).
std::vector<std::uint8_t> ControllerDescriptor();
// One vendor collection of 64 bytes each way, without report IDs.
std::vector<std::uint8_t> UnnumberedDescriptor();

// A sysfs tree in a temporary directory, laid out as the kernel does for hidraw:
//   devices/virtual/misc/uhid/<hid device>/{uevent,report_descriptor,hidraw/hidrawN/device}
//   class/hidraw/hidrawN -> ../../devices/.../<hid device>/hidraw/hidrawN
// Each node is backed by a SOCK_SEQPACKET socket pair: Opener() hands out a duplicate of
// the node's end, and the device's end (Peer) sends input reports and receives what
// was written to the node.
class SysfsTree {
  public:
    struct Device {
        std::string name;  // the HID device directory, e.g. "0003:F1E3:1501.0004"
        std::string uevent;
        std::vector<std::uint8_t> descriptor;
        // Directory under the root that holds the HID device; empty: the uhid one.
        std::string parent;
    };

    SysfsTree();
    ~SysfsTree();
    SysfsTree(const SysfsTree&) = delete;
    SysfsTree& operator=(const SysfsTree&) = delete;

    // The resolved root, and the node directory (unused by Opener, present for paths).
    const std::string& root() const { return root_; }
    std::string dev_dir() const { return root_ + "/dev"; }

    // Adds `device` with node hidraw<node>; returns its resolved device directory.
    std::string Add(unsigned node, const Device& device);
    // The device of hidraw<node> leaves: its directory and class link go, and so does the
    // node's socket pair (files already open see the device end close).
    void Remove(unsigned node);
    // The device end of hidraw<node>'s socket pair; -1 when there is none.
    int Peer(unsigned node) const;
    // Closes the device end: the node's open files see the device gone.
    void ClosePeer(unsigned node);
    // Opening hidraw<node> fails with `error` from now on.
    void FailOpen(unsigned node, int error);

    platform::HidrawNodeOpener Opener();

    static std::string Uevent(std::uint16_t bus, std::uint16_t vendor, std::uint16_t product,
                              const std::optional<std::string>& name);

  private:
    struct Node {
        int node_end = -1;
        int device_end = -1;
        int open_error = 0;
        std::string device_dir;
    };
    int OpenNode(const std::string& name);

    std::string root_;
    mutable std::mutex mutex_;
    std::map<unsigned, Node> nodes_;
};

// Sends one report on a socket end; false when it could not.
bool SendReport(int fd, std::span<const std::uint8_t> report);
// Receives one report from a socket end, waiting at most `limit`; nullopt when none came
// or the other end has closed.
std::optional<std::vector<std::uint8_t>> ReceiveReport(int fd, std::chrono::milliseconds limit);

// A device end that answers every report it receives at once with what `answer` gives
// (nothing when it gives an empty report), on a thread of its own until destroyed.
class AnsweringPeer {
  public:
    using Answer = std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>)>;
    AnsweringPeer(int fd, Answer answer);
    ~AnsweringPeer();
    AnsweringPeer(const AnsweringPeer&) = delete;
    AnsweringPeer& operator=(const AnsweringPeer&) = delete;

    std::size_t Received() const { return received_.load(); }

  private:
    void Run();

    int fd_;
    int stop_fd_;
    Answer answer_;
    std::atomic<std::size_t> received_{0};
    std::thread thread_;
};

}  // namespace qtc::test
