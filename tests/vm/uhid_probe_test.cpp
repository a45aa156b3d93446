// What the guest kernel does with a uhid-made vendor collection, checked with nothing but
// the kernel's own interfaces: the facts every other guest test builds on.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/uhid.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "vm/vm_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qtc::test::Fd;
using qtc::test::kProbeDescriptor;

// CreateEvent gives these IDs to the device and AwaitHidraw searches by them. The first test also
// spells them out in its HID_ID check, so a change here needs one there.
constexpr std::uint16_t kVendor = 0x1D6B;
constexpr std::uint16_t kProduct = 0x7F01;

// uhid takes one event per write, so anything short of the full structure counts as failure.
bool SendEvent(int uhid, const uhid_event& ev) {
    return ::write(uhid, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev);
}

// Next uhid event of `type`, answering report requests on the way so that the kernel
// never stalls on them.
std::optional<uhid_event> AwaitEvent(int uhid, std::uint32_t type,
                                     std::chrono::milliseconds limit = 10s) {
    // Events of other types are read and dropped. Callers must therefore await events in the order
    // they occur: one passed over while waiting for another is gone.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{uhid, POLLIN, 0};
        // Waits in slices of 100 ms so that the deadline is looked at again even when nothing
        // arrives. The limit can be overrun by about one slice.
        if (::poll(&p, 1, 100) <= 0) continue;
        uhid_event ev{};
        if (::read(uhid, &ev, sizeof ev) <= 0) return std::nullopt;
        if (ev.type == type) return ev;
        if (ev.type == UHID_GET_REPORT) {
            // The reply carries the request's id, by which the kernel pairs the two, and an error,
            // so the caller in the kernel is released without any report data.
            uhid_event reply{};
            reply.type = UHID_GET_REPORT_REPLY;
            reply.u.get_report_reply.id = ev.u.get_report.id;
            reply.u.get_report_reply.err = EIO;
            SendEvent(uhid, reply);
        } else if (ev.type == UHID_SET_REPORT) {
            uhid_event reply{};
            reply.type = UHID_SET_REPORT_REPLY;
            reply.u.set_report_reply.id = ev.u.set_report.id;
            reply.u.set_report_reply.err = EIO;
            SendEvent(uhid, reply);
        }
    }
    return std::nullopt;
}

// Reads to the end of the stream instead of trusting the file size, which sysfs does not give
// truthfully. Zero bytes survive, as the binary report descriptor needs.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The hidraw node name ("hidraw0") under the uhid device of our IDs, other than `except`,
// waited for.
std::optional<std::string> AwaitHidraw(const std::string& except = {},
                                       std::chrono::milliseconds limit = 10s) {
    // With the IDs above this is "0003:1D6B:7F01.", and the instance number that follows the dot
    // is left open.
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "0003:%04X:%04X.", kVendor, kProduct);
    // Devices made through uhid hang below this directory, so real USB hardware with the same IDs
    // is not found.
    const fs::path base = "/sys/devices/virtual/misc/uhid";
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // While the device or its hidraw directory does not exist, the error code turns the loop
        // into an empty one and the search goes on.
        std::error_code ec;
        for (const auto& dev : fs::directory_iterator(base, ec)) {
            if (dev.path().filename().string().rfind(prefix, 0) != 0) continue;
            for (const auto& node : fs::directory_iterator(dev.path() / "hidraw", ec)) {
                if (node.path().filename() != except) return node.path().filename().string();
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

bool AwaitGone(const fs::path& path, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (!fs::exists(path)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Starts from a zeroed event, so the fields not set here are 0. Both tests create their device
// from it, the second one twice, so each device has the same identity.
uhid_event CreateEvent() {
    uhid_event ev{};
    ev.type = UHID_CREATE2;
    std::strcpy(reinterpret_cast<char*>(ev.u.create2.name), "probe vendor collection");
    std::strcpy(reinterpret_cast<char*>(ev.u.create2.phys), "vm-probe/0");
    std::strcpy(reinterpret_cast<char*>(ev.u.create2.uniq), "PROBE-0001");
    // The size must match the bytes copied into rd_data below, since the kernel parses just that
    // many.
    ev.u.create2.rd_size = kProbeDescriptor.size();
    ev.u.create2.bus = 0x03;  // USB
    ev.u.create2.vendor = kVendor;
    ev.u.create2.product = kProduct;
    std::memcpy(ev.u.create2.rd_data, kProbeDescriptor.data(), kProbeDescriptor.size());
    return ev;
}

// Plays both ends: `uhid` is the device's side, `raw` the host's. Each step on one end is checked
// on the other, up to the removal.
TEST(UhidProbe, VendorCollectionRoundTripAndRemoval) {
    Fd uhid(::open("/dev/uhid", O_RDWR | O_CLOEXEC));
    // Only a missing node skips the test. Any other failure, such as a lack of permission, fails
    // the assertion that follows.
    if (uhid.get() < 0 && errno == ENOENT) GTEST_SKIP() << "no /dev/uhid on this kernel";
    ASSERT_GE(uhid.get(), 0) << std::strerror(errno);
    ASSERT_TRUE(SendEvent(uhid.get(), CreateEvent())) << std::strerror(errno);
    ASSERT_TRUE(AwaitEvent(uhid.get(), UHID_START)) << "kernel never started the device";

    const auto node = AwaitHidraw();
    ASSERT_TRUE(node) << "no hidraw node under the uhid device (hid-generic loaded?)";
    const fs::path dev = fs::path("/dev") / *node;
    const fs::path sys = fs::path("/sys/class/hidraw") / *node / "device";
    ASSERT_TRUE(fs::exists(dev));

    const std::string uevent = ReadText(sys / "uevent");
    // HID_ID pads vendor and product to eight digits, where the device's directory name uses four.
    EXPECT_NE(uevent.find("HID_ID=0003:00001D6B:00007F01"), std::string::npos) << uevent;
    EXPECT_NE(uevent.find("HID_NAME=probe vendor collection"), std::string::npos) << uevent;
    EXPECT_NE(uevent.find("HID_PHYS=vm-probe/0"), std::string::npos) << uevent;
    EXPECT_NE(uevent.find("HID_UNIQ=PROBE-0001"), std::string::npos) << uevent;
    EXPECT_EQ(ReadText(sys / "report_descriptor"),
              std::string(kProbeDescriptor.begin(), kProbeDescriptor.end()));

    Fd raw(::open(dev.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(raw.get(), 0) << std::strerror(errno);
    // The kernel tells the device's side of the first open. Input reaches only hidraw files that
    // are open when it is sent, so `raw` must be open before any report goes out.
    ASSERT_TRUE(AwaitEvent(uhid.get(), UHID_OPEN));

    // Host to device: the report ID byte travels with the report.
    std::array<std::uint8_t, 64> out{};
    out[0] = 3;
    // Each byte after the ID holds its own index, so a lost or shifted byte shows up in the
    // comparison below.
    for (std::size_t i = 1; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
    ASSERT_EQ(::write(raw.get(), out.data(), out.size()), 64) << std::strerror(errno);
    const auto output = AwaitEvent(uhid.get(), UHID_OUTPUT);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->u.output.rtype, UHID_OUTPUT_REPORT);
    ASSERT_EQ(output->u.output.size, 64);
    EXPECT_EQ(0, std::memcmp(output->u.output.data, out.data(), out.size()));

    // Device to host: one read returns one whole report, ID first.
    auto send_input = [&](std::uint8_t tag) {
        // The tag in byte 1 tells one report from another, and the mark in byte 63 shows that the
        // report arrived at its full length.
        uhid_event in{};
        in.type = UHID_INPUT2;
        in.u.input2.size = 64;
        in.u.input2.data[0] = 3;
        in.u.input2.data[1] = tag;
        in.u.input2.data[63] = 0xEE;
        return SendEvent(uhid.get(), in);
    };
    ASSERT_TRUE(send_input(0x11));
    // One byte larger than a report, so a read of 64 shows where the report ends and not where the
    // buffer does.
    std::array<std::uint8_t, 65> in{};
    pollfd p{raw.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    ASSERT_EQ(::read(raw.get(), in.data(), in.size()), 64);
    EXPECT_EQ(in[0], 3);
    EXPECT_EQ(in[1], 0x11);
    EXPECT_EQ(in[63], 0xEE);

    // Removal with the hidraw file still open: queued reports first, then EIO; the node
    // goes away.
    ASSERT_TRUE(send_input(0x22));
    uhid_event destroy{};
    destroy.type = UHID_DESTROY;
    ASSERT_TRUE(SendEvent(uhid.get(), destroy));
    // POLLHUP and POLLERR are reported without being asked for. The 0x22 report is still unread
    // here, which the reads below depend on.
    p = {raw.get(), POLLIN | POLLOUT, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    EXPECT_TRUE(p.revents & POLLHUP) << std::hex << p.revents;
    EXPECT_TRUE(p.revents & POLLERR) << std::hex << p.revents;
    // The report sent before the removal is still delivered, and only the next read fails.
    ASSERT_EQ(::read(raw.get(), in.data(), in.size()), 64);
    EXPECT_EQ(in[1], 0x22);
    EXPECT_EQ(::read(raw.get(), in.data(), in.size()), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(::write(raw.get(), out.data(), out.size()), -1);
    EXPECT_EQ(errno, ENODEV);
    // The node leaves /dev although `raw` is still open on it.
    EXPECT_TRUE(AwaitGone(dev));
}

TEST(UhidProbe, DeviceMadeAgainWhileOldFileOpenGetsNextNumber) {
    Fd uhid(::open("/dev/uhid", O_RDWR | O_CLOEXEC));
    if (uhid.get() < 0 && errno == ENOENT) GTEST_SKIP() << "no /dev/uhid on this kernel";
    ASSERT_GE(uhid.get(), 0) << std::strerror(errno);
    ASSERT_TRUE(SendEvent(uhid.get(), CreateEvent()));
    const auto first = AwaitHidraw();
    ASSERT_TRUE(first);
    // Holding this file keeps the old node's number taken after the device is gone, which is what
    // forces a new number below.
    Fd old(::open(("/dev/" + *first).c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(old.get(), 0);

    uhid_event destroy{};
    destroy.type = UHID_DESTROY;
    ASSERT_TRUE(SendEvent(uhid.get(), destroy));
    // The old node has to be gone before the device is made again, so that the two are never
    // present together.
    ASSERT_TRUE(AwaitGone(fs::path("/dev") / *first));
    // The same uhid file serves a second device once the first is destroyed.
    ASSERT_TRUE(SendEvent(uhid.get(), CreateEvent()));
    // Skips the first node's name, so only a node with another number ends the wait.
    const auto second = AwaitHidraw(*first);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    Fd fresh(::open(("/dev/" + *second).c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_GE(fresh.get(), 0);
}

}  // namespace
