#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace qtc::test {

// Generous bounds for what the guest kernel does on its own time (device add and
// removal); they bound a failure, they do not measure anything.
inline constexpr std::chrono::milliseconds kKernelLimit{20000};

std::string ReadText(const std::string& path);

// An open file descriptor, closed with its owner.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes the one held and holds `fd` instead.
    void Reset(int fd = -1);

  private:
    int fd_;
};

// A vendor report on hidraw: report ID 3 and 63 data bytes.
using Report = std::array<std::uint8_t, 64>;
// `bytes` first, zeros after.
Report Command(std::initializer_list<std::uint8_t> bytes);
// The next vendor reply (report ID 3, bit 7 of byte 1 clear) read on `fd`, skipping touch
// and digitizer reports; nullopt when none comes within the kernel limit.
std::optional<Report> ReadReply(int fd);

// The probes' device: vendor page 0xFF00, report ID 3, 63 data bytes each way (64-byte
// reports on hidraw).
inline constexpr std::array<std::uint8_t, 28> kProbeDescriptor{
    0x06, 0x00, 0xFF,  // usage page (vendor 0xFF00)
    0x09, 0x01,        // usage 1
    0xA1, 0x01,        // collection (application)
    0x85, 0x03,        //   report ID 3
    0x15, 0x00,        //   logical minimum 0
    0x26, 0xFF, 0x00,  //   logical maximum 255
    0x75, 0x08,        //   report size 8
    0x95, 0x3F,        //   report count 63
    0x09, 0x02,        //   usage 2
    0x81, 0x02,        //   input (data, variable, absolute)
    0x09, 0x03,        //   usage 3
    0x91, 0x02,        //   output (data, variable, absolute)
    0xC0,              // end collection
};

// The uhid devices of (vendor, product) now present, as their sysfs folders.
std::vector<std::string> UhidDevices(std::uint16_t vendor, std::uint16_t product);

// The hidraw node ("hidraw3") of a uhid device of (vendor, product), other than
// `except`, once it is there; nullopt when none appears within `limit`.
std::optional<std::string> AwaitHidraw(std::uint16_t vendor, std::uint16_t product,
                                       const std::string& except = {},
                                       std::chrono::milliseconds limit = kKernelLimit);

// Whether no uhid device of (vendor, product) is left within `limit`.
bool AwaitNoDevice(std::uint16_t vendor, std::uint16_t product,
                   std::chrono::milliseconds limit = kKernelLimit);

}  // namespace qtc::test
