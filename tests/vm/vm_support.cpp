/*
 * Follows uhid devices through sysfs while the kernel adds and removes them on its own time.
 * UhidDevices takes one snapshot of the folders matching a vendor and product; AwaitHidraw and
 * AwaitNoDevice repeat it until their condition holds or the limit passes. No state is kept
 * between calls.
 */
#include "vm/vm_support.h"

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

std::string ReadText(const std::string& path) {
    // Binary mode keeps descriptor bytes unchanged; an unreadable file gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> UhidDevices(std::uint16_t vendor, std::uint16_t product) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "0003:%04X:%04X.", vendor, product);
    std::vector<std::string> found;
    std::error_code ec;
    // With the error code, a missing folder counts as no devices.
    for (const auto& dev : fs::directory_iterator("/sys/devices/virtual/misc/uhid", ec)) {
        if (dev.path().filename().string().rfind(prefix, 0) == 0) found.push_back(dev.path());
    }
    return found;
}

std::optional<std::string> AwaitHidraw(std::uint16_t vendor, std::uint16_t product,
                                       const std::string& except, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    // Checking before the deadline means even a zero limit gets one look.
    do {
        for (const auto& dev : UhidDevices(vendor, product)) {
            std::error_code ec;
            for (const auto& node : fs::directory_iterator(fs::path(dev) / "hidraw", ec)) {
                const auto name = node.path().filename().string();
                // The sysfs entry may precede the /dev node, which callers open next.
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

}  // namespace qtc::test
