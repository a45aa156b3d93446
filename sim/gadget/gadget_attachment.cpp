#include "sim/gadget/gadget_attachment.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qtc::sim {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGadgets = "/sys/kernel/config/usb_gadget";
constexpr const char* kFunction = "functions/hid.usb0";

bool WriteText(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n;
    do {
        n = ::write(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return n == static_cast<ssize_t>(text.size());
}

std::string ReadLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string Hex4(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

// The first UDC by name, so that a bed's controllers are numbered as their buses are.
std::string FirstUdc() {
    std::string first;
    std::error_code ec;
    for (const auto& udc : fs::directory_iterator("/sys/class/udc", ec)) {
        const std::string name = udc.path().filename().string();
        if (first.empty() || name < first) first = name;
    }
    return first;
}

// The gadget's character device, from the function's "major:minor": its node is made
// when the gadget binds.
std::string GadgetNode(const std::string& root) {
    const std::string dev = ReadLine(root + "/" + kFunction + "/dev");
    if (dev.empty()) return {};
    std::ifstream uevent("/sys/dev/char/" + dev + "/uevent");
    for (std::string line; std::getline(uevent, line);) {
        if (line.rfind("DEVNAME=", 0) == 0) return "/dev/" + line.substr(8);
    }
    return {};
}

}  // namespace

std::unique_ptr<GadgetAttachment> GadgetAttachment::Open(Controller& controller, std::string udc,
                                                         std::string* why) {
    auto fail = [&](const std::string& text) -> std::unique_ptr<GadgetAttachment> {
        if (why) *why = text;
        return nullptr;
    };
    std::error_code ec;
    if (!fs::is_directory(kGadgets, ec)) {
        return fail(std::string(kGadgets) +
                    " is missing (mount configfs, load libcomposite and usb_f_hid)");
    }
    if (udc.empty()) udc = FirstUdc();
    if (udc.empty()) return fail("no USB device controller in /sys/class/udc (dummy_hcd?)");
    // The name becomes part of a configfs path: a plain name only.
    if (udc.find('/') != std::string::npos || udc == "." || udc == ".." ||
        !fs::exists("/sys/class/udc/" + udc, ec)) {
        return fail("no USB device controller " + udc);
    }

    // One folder per process and UDC, so that several emulators can run side by side.
    const std::string root =
        std::string(kGadgets) + "/qtc3300-sim-" + std::to_string(::getpid()) + "-" + udc;
    // Another attachment of this process holds it: its gadget is not ours to remove.
    if (fs::exists(root, ec)) return fail("the gadget " + root + " is already in use");
    const std::string strings = root + "/strings/0x409";
    const std::string function = root + "/" + kFunction;
    const std::string config = root + "/configs/c.1";
    const auto descriptor = controller.Descriptor();
    const auto make = [&](const std::string& dir) { return fs::create_directory(dir, ec); };
    const bool made = make(root) && WriteText(root + "/idVendor", Hex4(controller.VendorId())) &&
                      WriteText(root + "/idProduct", Hex4(controller.ProductId())) &&
                      WriteText(root + "/bcdUSB", "0x0200") && make(strings) &&
                      WriteText(strings + "/product", controller.Name()) &&
                      (controller.UniqueId().empty() ||
                       WriteText(strings + "/serialnumber", controller.UniqueId())) &&
                      make(function) && WriteText(function + "/protocol", "0") &&
                      WriteText(function + "/subclass", "0") &&
                      WriteText(function + "/report_length", std::to_string(kVendorReportLength)) &&
                      WriteText(function + "/report_desc",
                                std::string(reinterpret_cast<const char*>(descriptor.data()),
                                            descriptor.size())) &&
                      make(config);
    if (made) fs::create_symlink(function, config + "/hid.usb0", ec);
    const int saved = errno;
    const int wake = made && !ec ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
    auto attachment =
        std::unique_ptr<GadgetAttachment>(new GadgetAttachment(controller, udc, root, wake));
    if (!made || ec) {
        const std::string text = ec ? ec.message() : std::strerror(saved);
        return fail("cannot make the gadget " + root + ": " + text);
    }
    if (wake < 0) return fail(std::string("eventfd: ") + std::strerror(errno));
    return attachment;
}

GadgetAttachment::GadgetAttachment(Controller& controller, std::string udc, std::string root,
                                   int wake_fd)
    : controller_(controller), udc_(std::move(udc)), root_(std::move(root)), wake_fd_(wake_fd) {}

GadgetAttachment::~GadgetAttachment() {
    Stop();
    if (hidg_fd_ >= 0) ::close(hidg_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    RemoveGadget();
}

void GadgetAttachment::RemoveGadget() {
    std::error_code ec;
    for (const char* part :
         {"/configs/c.1/hid.usb0", "/configs/c.1", "/functions/hid.usb0", "/strings/0x409", ""}) {
        fs::remove(root_ + part, ec);
    }
}

bool GadgetAttachment::Start() {
    if (started_) return true;
    try {
        io_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        return false;
    }
    started_ = true;
    controller_.Start(*this);
    return true;
}

void GadgetAttachment::Stop() {
    if (!started_ || stopped_) return;
    stopped_ = true;
    controller_.Stop();
    {
        std::lock_guard lock(io_lock_);
        if (bound_) Unbind();
        queue_.clear();
    }
    stopping_.store(true);
    Wake();
    io_.join();
}

GadgetAttachment::Counts GadgetAttachment::Stats() const {
    std::lock_guard lock(io_lock_);
    return counts_;
}

void GadgetAttachment::Count(bool ok, std::uint64_t Counts::*field) {
    if (ok) {
        ++(counts_.*field);
    } else {
        ++counts_.failed_writes;
    }
}

void GadgetAttachment::Wake() {
    const std::uint64_t one = 1;
    // Kept, not cast away: with fortified headers GCC warns on a (void) cast too.
    [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
}

bool GadgetAttachment::Unbind() {
    // The host sees the device go from its port, as when a cable is pulled.
    const bool ok = WriteText(root_ + "/UDC", "\n");
    Count(ok, &Counts::unbinds);
    bound_ = false;
    return ok;
}

void GadgetAttachment::OnInput(Collection, std::span<const std::uint8_t> report) {
    {
        std::lock_guard lock(io_lock_);
        if (!bound_) {
            ++counts_.dropped_inputs;
            return;
        }
        // A host that does not poll leaves the oldest report behind, as a full endpoint
        // buffer would; a reply is never older than the touch reports before it.
        if (queue_.size() >= kQueueLimit) {
            queue_.pop_front();
            ++counts_.dropped_inputs;
        }
        queue_.emplace_back(report.begin(), report.end());
    }
    Wake();
}

void GadgetAttachment::OnLeave() {
    {
        std::lock_guard lock(io_lock_);
        ++stay_;
        queue_.clear();
        if (bound_) Unbind();
        // What the host wrote before it lost the device belongs to the stay that ended.
        if (hidg_fd_ >= 0) {
            std::array<std::uint8_t, kVendorReportLength + 1> discard{};
            while (::read(hidg_fd_, discard.data(), discard.size()) > 0) {
            }
        }
    }
    if (on_change_) on_change_(Change::kLeft, product_);
}

void GadgetAttachment::OnJoin(std::uint16_t product_id) {
    bool ok;
    {
        std::lock_guard lock(io_lock_);
        if (bound_) Unbind();
        product_ = product_id;
        // The IDs can change only while the gadget is unbound.
        ok = WriteText(root_ + "/idProduct", Hex4(product_id)) && WriteText(root_ + "/UDC", udc_);
        Count(ok, &Counts::binds);
        bound_ = ok;
        hidg_hung_ = false;
        if (ok && hidg_fd_ < 0) {
            const std::string node = GadgetNode(root_);
            hidg_fd_ = node.empty() ? -1 : ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (hidg_fd_ < 0) {
                ++counts_.failed_writes;
                Unbind();
                ok = false;
            }
        }
    }
    Wake();
    if (on_change_) on_change_(ok ? Change::kJoined : Change::kBindRefused, product_id);
}

void GadgetAttachment::Run() {
    while (!stopping_.load()) {
        int fd;
        bool want_out;
        {
            std::lock_guard lock(io_lock_);
            fd = hidg_hung_ ? -1 : hidg_fd_;
            want_out = bound_ && !queue_.empty();
        }
        pollfd fds[2] = {{fd, static_cast<short>(POLLIN | (want_out ? POLLOUT : 0)), 0},
                         {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t value;
            [[maybe_unused]] const auto n = ::read(wake_fd_, &value, sizeof value);
        }
        if (fd < 0 || stopping_.load()) continue;
        Serve(fd, fds[0].revents);
    }
}

void GadgetAttachment::Serve(int fd, short revents) {
    if (!(revents & (POLLIN | POLLOUT)) && (revents & (POLLERR | POLLHUP | POLLNVAL))) {
        // Left out until the next bind rather than polled in a loop.
        std::lock_guard lock(io_lock_);
        hidg_hung_ = true;
        ++counts_.failed_writes;
        return;
    }
    if (revents & POLLIN) PassHostOutput(fd);
    if (revents & POLLOUT) SendInput(fd);
}

void GadgetAttachment::PassHostOutput(int fd) {
    std::array<std::uint8_t, kVendorReportLength + 1> buffer{};
    ssize_t n;
    bool bound;
    std::uint64_t stay;
    {
        std::lock_guard lock(io_lock_);
        n = ::read(fd, buffer.data(), buffer.size());
        bound = bound_;
        stay = stay_;
    }
    if (n <= 0 || !bound) return;
    const bool taken = controller_.HostOutput(
        std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), stay);
    std::lock_guard lock(io_lock_);
    ++(taken ? counts_.outputs : counts_.lost_outputs);
}

void GadgetAttachment::SendInput(int fd) {
    std::lock_guard lock(io_lock_);
    if (!bound_ || queue_.empty()) return;
    const auto& report = queue_.front();
    const ssize_t n = ::write(fd, report.data(), report.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    Count(n == static_cast<ssize_t>(report.size()), &Counts::inputs);
    queue_.pop_front();
}

}  // namespace qtc::sim
