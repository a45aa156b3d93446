#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/hid.h"

namespace qtc::platform::hidraw {

// Which input reports of a node reach one collection's file, and how big they can be.
struct InputRouting {
    // The node's reports start with a report ID; otherwise they carry none and the file
    // presents each with a leading 0, as a report ID byte.
    bool numbered = false;
    // For numbered nodes: accepted[id] when report `id` belongs to this collection.
    std::array<bool, 256> accepted{};
    // The node's largest input report in bytes, report ID included.
    std::size_t largest_input = 0;
};

// One collection of an open hidraw node.
//
// Reads poll the node and the stop event together, so a stop ends a pending read at
// once. A write is bounded by the limit only while it waits for the node to become
// writable; the write() itself is synchronous in the kernel and cannot be cancelled.
class HidrawFile : public HidFile {
  public:
    // Takes ownership of `fd`, which must be non-blocking and not 0.
    HidrawFile(int fd, const InputRouting& routing);
    ~HidrawFile() override;
    HidrawFile(const HidrawFile&) = delete;
    HidrawFile& operator=(const HidrawFile&) = delete;

    PlatformHandle Handle() const override { return fd_; }
    std::size_t Write(std::span<const std::uint8_t> report, Event& completion,
                      Millis limit) override;
    // One reader at a time (the port thread): the receive buffer is the file's own.
    ReadResult Read(std::span<std::uint8_t> buffer, Event& completion, const Event& stop,
                    Millis limit) override;
    std::string LastError() const override { return last_error_.Get(); }

  private:
    ReadResult Gone(std::string why);
    std::size_t WriteFailed(std::string why);
    // One read of the ready node: the result, or nothing when the wait goes on.
    std::optional<ReadResult> TakeReport(std::span<std::uint8_t> buffer, Event& completion,
                                         std::chrono::steady_clock::time_point deadline);

    int fd_;
    InputRouting routing_;
    std::vector<std::uint8_t> receive_;
    std::atomic<bool> gone_{false};
    LastErrorText last_error_;
};

}  // namespace qtc::platform::hidraw
