// What the guest kernel does with a vendor collection that arrives over USB: a configfs HID
// gadget on a dummy_hcd device controller, enumerated by the host side's root hub and
// usbhid. Checked with nothing but the kernel's own interfaces, as the uhid probe is; the
// facts seen are printed as "fact:" lines for the notes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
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
using qtc::test::kKernelLimit;
using qtc::test::kProbeDescriptor;
using qtc::test::ReadText;

bool WriteText(const fs::path& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

template <typename F>
bool AwaitTrue(F&& condition, std::chrono::milliseconds limit = kKernelLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

const char* Errno(int e) {
    switch (e) {
        case EIO:
            return "EIO";
        case ENODEV:
            return "ENODEV";
        case ESHUTDOWN:
            return "ESHUTDOWN";
        case EAGAIN:
            return "EAGAIN";
        case EPIPE:
            return "EPIPE";
        case EINVAL:
            return "EINVAL";
        case ENOENT:
            return "ENOENT";
        case ETIMEDOUT:
            return "ETIMEDOUT";
        case EPROTO:
            return "EPROTO";
        case ECONNRESET:
            return "ECONNRESET";
        default:
            return "other";
    }
}

// "n" for a count, "-1 ENAME" for a failure.
std::string Result(ssize_t n, int e) {
    return n >= 0 ? std::to_string(n) : "-1 " + std::string(Errno(e));
}

std::string Events(short revents) {
    std::string s;
    if (revents & POLLIN) s += "POLLIN|";
    if (revents & POLLOUT) s += "POLLOUT|";
    if (revents & POLLERR) s += "POLLERR|";
    if (revents & POLLHUP) s += "POLLHUP|";
    if (revents & POLLNVAL) s += "POLLNVAL|";
    if (s.empty()) return "0";
    s.pop_back();
    return s;
}

void Fact(const std::string& what) {
    std::printf("fact: %s\n", what.c_str());
}

// One configfs HID gadget with the vendor collection, on the first device controller.
class Gadget : public ::testing::Test {
  protected:
    static constexpr const char* kVendor = "0x1d6b";
    static constexpr const char* kProduct = "0x7f01";

    void SetUp() override {
        const fs::path configfs = "/sys/kernel/config/usb_gadget";
        if (!fs::exists(configfs)) GTEST_SKIP() << "no configfs gadgets on this kernel";
        std::error_code ec;
        for (const auto& udc : fs::directory_iterator("/sys/class/udc", ec)) {
            const std::string name = udc.path().filename().string();
            if (udc_.empty() || name < udc_) udc_ = name;
        }
        ASSERT_FALSE(udc_.empty()) << "no device controller (dummy_hcd loaded?)";
        root_ = configfs / ("probe-" + std::to_string(::getpid()));
        const fs::path strings = root_ / "strings/0x409";
        const fs::path function = root_ / "functions/hid.probe";
        const fs::path config = root_ / "configs/c.1";
        ASSERT_TRUE(fs::create_directory(root_, ec)) << ec.message();
        ASSERT_TRUE(WriteText(root_ / "idVendor", kVendor));
        ASSERT_TRUE(WriteText(root_ / "idProduct", kProduct));
        ASSERT_TRUE(WriteText(root_ / "bcdUSB", "0x0200"));
        ASSERT_TRUE(fs::create_directory(strings, ec)) << ec.message();
        ASSERT_TRUE(WriteText(strings / "manufacturer", "Probe Maker"));
        ASSERT_TRUE(WriteText(strings / "product", "probe vendor collection"));
        ASSERT_TRUE(WriteText(strings / "serialnumber", "PROBE-0001"));
        ASSERT_TRUE(fs::create_directory(function, ec)) << ec.message();
        ASSERT_TRUE(WriteText(function / "report_length", "64"));
        ASSERT_TRUE(WriteText(function / "report_desc",
                              std::string(kProbeDescriptor.begin(), kProbeDescriptor.end())));
        ASSERT_TRUE(fs::create_directories(config, ec)) << ec.message();
        fs::create_symlink(function, config / "hid.probe", ec);
        ASSERT_FALSE(ec) << ec.message();
        function_ = function;
        Bind();
    }

    void TearDown() override {
        if (root_.empty()) return;
        WriteText(root_ / "UDC", "\n");
        std::error_code ec;
        fs::remove(root_ / "configs/c.1/hid.probe", ec);
        fs::remove(root_ / "configs/c.1", ec);
        fs::remove(root_ / "functions/hid.probe", ec);
        fs::remove(root_ / "strings/0x409", ec);
        fs::remove(root_, ec);
    }

    void Bind() { ASSERT_TRUE(WriteText(root_ / "UDC", udc_)) << std::strerror(errno); }
    void Unbind() { ASSERT_TRUE(WriteText(root_ / "UDC", "\n")) << std::strerror(errno); }

    // The gadget side's node, made when the gadget binds.
    fs::path GadgetNode() const {
        const std::string dev = Trim(ReadText(function_ / "dev"));
        const std::string uevent = ReadText("/sys/dev/char/" + dev + "/uevent");
        const auto at = uevent.find("DEVNAME=");
        if (at == std::string::npos) return {};
        return fs::path("/dev") / Trim(uevent.substr(at + 8, uevent.find('\n', at) - at - 8));
    }

    // The host side's hidraw node of our IDs, other than `except`.
    std::optional<std::string> AwaitHidraw(const std::string& except = {}) const {
        std::optional<std::string> found;
        AwaitTrue([&] {
            std::error_code ec;
            for (const auto& node : fs::directory_iterator("/sys/class/hidraw", ec)) {
                const std::string name = node.path().filename().string();
                if (name == except) continue;
                const std::string uevent = ReadText((node.path() / "device/uevent").string());
                if (uevent.find("HID_ID=0003:00001D6B:00007F01") == std::string::npos) continue;
                found = name;
                return true;
            }
            return false;
        });
        return found;
    }

    std::string udc_;
    fs::path root_;
    fs::path function_;
};

TEST_F(Gadget, EnumeratedAsAUsbDeviceOnItsPort) {
    const auto node = AwaitHidraw();
    ASSERT_TRUE(node) << "no hidraw node for the gadget (usbhid, hid-generic loaded?)";
    const fs::path sys = fs::path("/sys/class/hidraw") / *node / "device";
    const std::string uevent = ReadText(sys / "uevent");
    std::istringstream lines(uevent);
    for (std::string line; std::getline(lines, line);) Fact("uevent " + line);
    EXPECT_NE(uevent.find("HID_NAME=Probe Maker probe vendor collection"), std::string::npos)
        << uevent;
    EXPECT_NE(uevent.find("HID_UNIQ=PROBE-0001"), std::string::npos) << uevent;
    EXPECT_NE(uevent.find("HID_PHYS=usb-dummy_hcd.0-1/input0"), std::string::npos) << uevent;
    EXPECT_EQ(ReadText(sys / "report_descriptor"),
              std::string(kProbeDescriptor.begin(), kProbeDescriptor.end()));

    // hidraw -> HID device -> USB interface 1-1:1.0 -> USB device 1-1 on root hub usb1.
    const fs::path real = fs::canonical(sys);
    Fact("sysfs " + real.string());
    const fs::path interface = real.parent_path();
    const fs::path usb = interface.parent_path();
    EXPECT_EQ(interface.filename(), "1-1:1.0");
    EXPECT_EQ(usb.filename(), "1-1");
    EXPECT_EQ(usb.parent_path().filename(), "usb1");
    EXPECT_EQ(Trim(ReadText(usb / "devpath")), "1");
    EXPECT_EQ(Trim(ReadText(usb / "busnum")), "1");
    EXPECT_EQ(Trim(ReadText(usb / "idVendor")), "1d6b");
    EXPECT_EQ(Trim(ReadText(usb / "idProduct")), "7f01");
    EXPECT_EQ(Trim(ReadText(usb / "serial")), "PROBE-0001");
    EXPECT_EQ(Trim(ReadText(interface / "bInterfaceClass")), "03");
    EXPECT_EQ(Trim(ReadText(interface / "bNumEndpoints")), "02");
}

TEST_F(Gadget, ReportsBothWaysAndWhatAnUnbindLeavesOpenFilesWith) {
    const auto node = AwaitHidraw();
    ASSERT_TRUE(node);
    const fs::path gadget = GadgetNode();
    ASSERT_FALSE(gadget.empty());
    Fact("gadget node " + gadget.string());
    Fd hidg(::open(gadget.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(hidg.get(), 0) << gadget << ": " << std::strerror(errno);
    const std::string dev = "/dev/" + *node;
    Fd raw(::open(dev.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(raw.get(), 0) << std::strerror(errno);

    // Host to device over the interrupt OUT endpoint: the report ID byte travels with it.
    std::array<std::uint8_t, 64> out{};
    out[0] = 3;
    for (std::size_t i = 1; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
    ASSERT_EQ(::write(raw.get(), out.data(), out.size()), 64) << std::strerror(errno);
    std::array<std::uint8_t, 65> got{};
    pollfd p{hidg.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    ASSERT_EQ(::read(hidg.get(), got.data(), got.size()), 64);
    EXPECT_EQ(0, std::memcmp(got.data(), out.data(), out.size()));

    // Device to host over the interrupt IN endpoint: one read, one whole report.
    std::array<std::uint8_t, 64> in{};
    in[0] = 3;
    in[1] = 0x11;
    in[63] = 0xEE;
    p = {hidg.get(), POLLOUT, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    ASSERT_EQ(::write(hidg.get(), in.data(), in.size()), 64) << std::strerror(errno);
    p = {raw.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    ASSERT_EQ(::read(raw.get(), got.data(), got.size()), 64);
    EXPECT_EQ(got[1], 0x11);
    EXPECT_EQ(got[63], 0xEE);

    // The gadget holds one input report at a time: with no host file open nothing polls
    // the endpoint for long, so a write soon finds the last one still waiting.
    raw.Reset();
    int taken = 0;
    ssize_t w = 0;
    int w_errno = 0;
    while (taken < 4 && (w = ::write(hidg.get(), in.data(), in.size())) == 64) ++taken;
    w_errno = errno;
    Fact("gadget writes with no host file open: " + std::to_string(taken) + " taken, then " +
         Result(w, w_errno));
    EXPECT_LT(taken, 4);
    EXPECT_EQ(w, -1);
    EXPECT_EQ(w_errno, EAGAIN);
    raw.Reset(::open(dev.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(raw.get(), 0);
    // What an unbind leaves the host's open file with.
    Unbind();
    // Before the host has learnt of it, a write goes to a device that is no longer there.
    const ssize_t early = ::write(raw.get(), out.data(), out.size());
    Fact("hidraw write at once after the unbind: " + Result(early, errno));
    // The host learns of it from its root hub, some time after the unbind: a hidraw file is
    // always writable, so only POLLIN waits for the hang-up.
    p = {raw.get(), POLLIN, 0};
    const int polled = ::poll(&p, 1, 20000);
    Fact("hidraw after unbind: poll " + std::to_string(polled) + " " + Events(p.revents));
    EXPECT_EQ(polled, 1);
    EXPECT_TRUE(p.revents & POLLHUP) << std::hex << p.revents;
    // The report the gadget held may or may not have reached the host before the unbind.
    ssize_t n;
    int queued = 0;
    while ((n = ::read(raw.get(), got.data(), got.size())) == 64) ++queued;
    const int read_errno = errno;
    Fact("hidraw after unbind: " + std::to_string(queued) + " queued report(s) read, then " +
         Result(n, read_errno));
    EXPECT_EQ(n, -1);
    EXPECT_EQ(read_errno, EIO);
    n = ::write(raw.get(), out.data(), out.size());
    const int write_errno = errno;
    Fact("hidraw after unbind: write " + Result(n, write_errno));
    EXPECT_EQ(n, -1);
    EXPECT_EQ(write_errno, ENODEV);
    EXPECT_TRUE(AwaitTrue([&] { return !fs::exists(dev); })) << dev << " stayed";

    // And the gadget's own file: its node goes with the unbind.
    p = {hidg.get(), POLLIN | POLLOUT, 0};
    const int gpolled = ::poll(&p, 1, 0);
    Fact("gadget file after unbind: poll " + std::to_string(gpolled) + " " + Events(p.revents));
    n = ::read(hidg.get(), got.data(), got.size());
    Fact("gadget file after unbind: read " + Result(n, errno));
    n = ::write(hidg.get(), in.data(), in.size());
    Fact("gadget file after unbind: write " + Result(n, errno));
    Fact(std::string("gadget node after unbind: ") + (fs::exists(gadget) ? "still there" : "gone"));

    // Bound again with the old host file still open: the next hidraw number.
    Bind();
    const auto again = AwaitHidraw(*node);
    ASSERT_TRUE(again) << "the gadget did not come back";
    Fact("hidraw after a new bind: " + *again + " (was " + *node + ")");
    EXPECT_NE(*again, *node);
    n = ::write(hidg.get(), in.data(), in.size());
    Fact("old gadget file after a new bind: write " + Result(n, errno));
    Fd fresh(::open(GadgetNode().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    EXPECT_GE(fresh.get(), 0) << std::strerror(errno);
}

TEST_F(Gadget, ReportRequestsOnTheControlPipe) {
    const auto node = AwaitHidraw();
    ASSERT_TRUE(node);
    Fd raw(::open(("/dev/" + *node).c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(raw.get(), 0);
    // The gadget driver answers these itself: its user never sees them.
    std::array<std::uint8_t, 64> buf{};
    buf[0] = 3;
    const auto start = std::chrono::steady_clock::now();
    int n = ::ioctl(raw.get(), HIDIOCGFEATURE(buf.size()), buf.data());
    Fact("HIDIOCGFEATURE: " + Result(n, errno));
    n = ::ioctl(raw.get(), HIDIOCSFEATURE(buf.size()), buf.data());
    Fact("HIDIOCSFEATURE: " + Result(n, errno));
    const auto took = std::chrono::steady_clock::now() - start;
    // Whether either waits out usbhid's five-second control time limit.
    Fact("both took " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
         " ms");
}

}  // namespace
