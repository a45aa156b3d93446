/*
 * Finds uhid devices through sysfs and exchanges fixed-size reports with their hidraw nodes. The
 * two Await functions poll UhidDevices until a node shows up or the last device goes, and
 * ReadReply filters what a node delivers. No state is kept between calls, so each look sees sysfs
 * as it is then.
 */
#include "vm/vm_support.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace qtc::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPollStep{20};

}  // namespace

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> UhidDevices(std::uint16_t vendor, std::uint16_t product) {
    char prefix[32];
    // For 0x1D6B and 0x7F01 this gives "0003:1D6B:7F01."; the instance number after the dot is
    // left unmatched.
    std::snprintf(prefix, sizeof prefix, "0003:%04X:%04X.", vendor, product);
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& dev : fs::directory_iterator("/sys/devices/virtual/misc/uhid", ec)) {
        if (dev.path().filename().string().rfind(prefix, 0) == 0) found.push_back(dev.path());
    }
    return found;
}

std::optional<std::string> AwaitHidraw(std::uint16_t vendor, std::uint16_t product,
                                       const std::string& except, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    // The body runs before the clock is checked, so even a zero limit gets one look.
    do {
        for (const auto& dev : UhidDevices(vendor, product)) {
            std::error_code ec;
            for (const auto& node : fs::directory_iterator(fs::path(dev) / "hidraw", ec)) {
                const auto name = node.path().filename().string();
                // The sysfs entry can precede its /dev node, and callers need a name they can
                // open.
                if (name != except && fs::exists("/dev/" + name)) return name;
            }
        }
        std::this_thread::sleep_for(kPollStep);
    } while (Clock::now() < end);
    return std::nullopt;
}

bool AwaitNoDevice(std::uint16_t vendor, std::uint16_t product, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    do {
        if (UhidDevices(vendor, product).empty()) return true;
        std::this_thread::sleep_for(kPollStep);
    } while (Clock::now() < end);
    return false;
}

void Fd::Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Report Command(std::initializer_list<std::uint8_t> bytes) {
    Report r{};
    std::size_t i = 0;
    for (auto b : bytes) r[i++] = b;
    return r;
}

std::optional<Report> ReadReply(int fd) {
    const auto end = std::chrono::steady_clock::now() + kKernelLimit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Short waits let the overall limit be checked again; a timeout or an interrupted poll
        // just goes round.
        if (::poll(&p, 1, 200) <= 0) continue;
        Report r{};
        const ssize_t n = ::read(fd, r.data(), r.size());
        // End of file or a read error, as after a hang-up, ends the wait early.
        if (n <= 0) return std::nullopt;
        // With byte 1 at 0x83 the report is skipped; at 0x03 it is returned.
        if (n == 64 && r[0] == 3 && !(r[1] & 0x80)) return r;
    }
    return std::nullopt;
}

}  // namespace qtc::test
