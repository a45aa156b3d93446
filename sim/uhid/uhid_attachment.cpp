#include "sim/uhid/uhid_attachment.h"

#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qtc::sim {
namespace {

// An event counts as delivered only when written whole. An interrupted write is tried again; a
// short write or another error is a failure.
bool WriteEvent(int fd, const uhid_event& ev) {
    for (;;) {
        const ssize_t n = ::write(fd, &ev, sizeof ev);
        if (n == static_cast<ssize_t>(sizeof ev)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

// Cuts the text to fit and always ends it with a zero byte: a 64-byte field takes the first 63
// bytes of a 70-byte text. `size` must be at least 1, or size - 1 would wrap around.
void CopyText(std::uint8_t* to, std::size_t size, const std::string& text) {
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(to, text.data(), n);
    to[n] = 0;
}

constexpr unsigned kUhidMajor = 10;   // the misc devices
constexpr unsigned kUhidMinor = 239;  // uhid's fixed minor

}  // namespace

std::unique_ptr<UhidDevice> UhidDevice::Open(const std::string& path, std::string* why) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (why) *why = path + ": " + std::strerror(errno);
        return nullptr;
    }
    // Any other file takes the device's creation without a word and never answers (/dev/null,
    // a regular file) or blocks: the kernel's uhid node is the misc character device 10:239.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || major(st.st_rdev) != kUhidMajor ||
        minor(st.st_rdev) != kUhidMinor) {
        ::close(fd);
        if (why) *why = path + ": not the uhid device, the character device 10:239";
        return nullptr;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return std::unique_ptr<UhidDevice>(new UhidDevice(fd));
}

UhidDevice::~UhidDevice() {
    // Closing the file removes a device that is still there.
    ::close(fd_);
}

bool UhidDevice::Create(const UhidIdentity& identity) {
    // The descriptor is copied into a fixed array in the event, so its length has to be checked
    // first.
    if (identity.descriptor.size() > HID_MAX_DESCRIPTOR_SIZE) return false;
    auto ev = std::make_unique<uhid_event>();  // over 4 KiB: not on the controller's stack
    std::memset(ev.get(), 0, sizeof *ev);
    ev->type = UHID_CREATE2;
    auto& c = ev->u.create2;
    CopyText(c.name, sizeof c.name, identity.name);
    CopyText(c.phys, sizeof c.phys, identity.phys);
    CopyText(c.uniq, sizeof c.uniq, identity.uniq);
    c.rd_size = static_cast<std::uint16_t>(identity.descriptor.size());
    c.bus = identity.bus;
    c.vendor = identity.vendor;
    c.product = identity.product;
    std::memcpy(c.rd_data, identity.descriptor.data(), identity.descriptor.size());
    return WriteEvent(fd_, *ev);
}

bool UhidDevice::Destroy() {
    uhid_event ev{};
    ev.type = UHID_DESTROY;
    return WriteEvent(fd_, ev);
}

bool UhidDevice::Input(std::span<const std::uint8_t> report) {
    // Keeps the copy below inside the event's fixed data array.
    if (report.size() > UHID_DATA_MAX) return false;
    uhid_event ev{};
    ev.type = UHID_INPUT2;
    ev.u.input2.size = static_cast<std::uint16_t>(report.size());
    std::memcpy(ev.u.input2.data, report.data(), report.size());
    return WriteEvent(fd_, ev);
}

bool UhidDevice::RefuseGetReport(std::uint32_t id) {
    uhid_event ev{};
    ev.type = UHID_GET_REPORT_REPLY;
    // The kernel pairs the reply with its waiting request by this id.
    ev.u.get_report_reply.id = id;
    ev.u.get_report_reply.err = EIO;
    return WriteEvent(fd_, ev);
}

bool UhidDevice::RefuseSetReport(std::uint32_t id) {
    uhid_event ev{};
    ev.type = UHID_SET_REPORT_REPLY;
    ev.u.set_report_reply.id = id;
    ev.u.set_report_reply.err = EIO;
    return WriteEvent(fd_, ev);
}

std::unique_ptr<UhidAttachment> UhidAttachment::Open(Controller& controller,
                                                     const std::string& path, std::string* why) {
    auto device = UhidDevice::Open(path, why);
    if (!device) return nullptr;
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        if (why) *why = std::string("eventfd: ") + std::strerror(errno);
        // The device opened above is closed by its destructor on this path.
        return nullptr;
    }
    return std::unique_ptr<UhidAttachment>(new UhidAttachment(controller, std::move(device), wake));
}

UhidAttachment::UhidAttachment(Controller& controller, std::unique_ptr<UhidDevice> device,
                               int wake_fd)
    : controller_(controller), device_(std::move(device)), wake_fd_(wake_fd) {
    // Taken now: the sink must not call into the controller.
    const auto descriptor = controller.Descriptor();
    identity_.name = controller.Name();
    identity_.phys = controller.Place().empty() ? "qtc3300-sim/uhid" : controller.Place();
    identity_.uniq = controller.UniqueId();
    identity_.bus = controller.Bus();
    identity_.vendor = controller.VendorId();
    identity_.product = controller.ProductId();
    identity_.descriptor.assign(descriptor.begin(), descriptor.end());
}

UhidAttachment::~UhidAttachment() {
    // Must come before the close: the reader polls wake_fd_ until Stop has joined it.
    Stop();
    ::close(wake_fd_);
}

bool UhidAttachment::Start() {
    // started_ is never cleared, so an attachment runs once; a call after Stop starts nothing.
    if (started_) return true;
    try {
        reader_ = std::thread([this] { ReadEvents(); });
    } catch (const std::system_error&) {
        return false;
    }
    // Set only once the thread exists, so that Stop never joins a thread that was not started.
    started_ = true;
    controller_.Start(*this);
    return true;
}

void UhidAttachment::Stop() {
    if (!started_ || stopped_) return;
    stopped_ = true;
    // The controller goes first, because a join after the destroy below would put the device back.
    controller_.Stop();
    // The exchange lets just one of Stop, OnLeave and OnJoin destroy a given device.
    if (created_.exchange(false)) Count(device_->Destroy(), &Counts::destroys);
    const std::uint64_t one = 1;
    // Kept, not cast away: with fortified headers GCC warns on a (void) cast too.
    [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
    // The reader polls without a time limit, so this join relies on the eventfd write above to
    // wake it.
    reader_.join();
}

UhidAttachment::Counts UhidAttachment::Stats() const {
    std::lock_guard lock(counts_lock_);
    return counts_;
}

// `field` selects the counter for a success. A failure of whatever kind goes to failed_writes
// instead and leaves that counter alone.
void UhidAttachment::Count(bool ok, std::uint64_t Counts::*field) {
    std::lock_guard lock(counts_lock_);
    if (ok) {
        ++(counts_.*field);
    } else {
        ++counts_.failed_writes;
    }
}

void UhidAttachment::OnInput(Collection, std::span<const std::uint8_t> report) {
    // Report IDs tell the kernel which collection a report belongs to.
    if (!created_.load()) return;
    Count(device_->Input(report), &Counts::inputs);
}

void UhidAttachment::OnLeave() {
    if (created_.exchange(false)) Count(device_->Destroy(), &Counts::destroys);
    // Reported even when no device was there to destroy, as after a join that the kernel refused.
    if (on_change_) on_change_(Change::kLeft, identity_.product);
}

void UhidAttachment::OnJoin(std::uint16_t product_id) {
    // The file carries one device at a time, so one left from an earlier join has to go before the
    // next is created.
    if (created_.exchange(false)) Count(device_->Destroy(), &Counts::destroys);
    identity_.product = product_id;
    const bool ok = device_->Create(identity_);
    Count(ok, &Counts::creates);
    // Stored after the create, so input is passed on only once the kernel has taken the device.
    // After a refusal it stays false: input is dropped and the next leave writes no destroy.
    created_.store(ok);
    if (on_change_) on_change_(ok ? Change::kJoined : Change::kCreateRefused, product_id);
}

void UhidAttachment::ReadEvents() {
    auto ev = std::make_unique<uhid_event>();
    for (;;) {
        pollfd fds[2] = {{device_->Fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the uhid file, so that queued events cannot hold up Stop; they are left
        // unread.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) {
            // An error or hang-up with nothing to read would make poll return at once for ever, so
            // it ends the thread.
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
            continue;
        }
        const ssize_t n = ::read(device_->Fd(), ev.get(), sizeof *ev);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return;
        switch (ev->type) {
            case UHID_START:
                running_ = true;
                break;
            case UHID_STOP:
                running_ = false;
                break;
            case UHID_OUTPUT:
                if (running_ && ev->u.output.rtype == UHID_OUTPUT_REPORT) {
                    // The size field can hold more than the data array does, so it is capped: 5000
                    // would become 4096.
                    const std::size_t size =
                        std::min<std::size_t>(ev->u.output.size, UHID_DATA_MAX);
                    {
                        // Released before HostOutput, because the controller's callbacks take the
                        // same lock in Count.
                        std::lock_guard lock(counts_lock_);
                        ++counts_.outputs;
                    }
                    controller_.HostOutput(std::span<const std::uint8_t>(ev->u.output.data, size));
                }
                break;
            case UHID_GET_REPORT:
                Count(device_->RefuseGetReport(ev->u.get_report.id), &Counts::refused_requests);
                break;
            case UHID_SET_REPORT:
                Count(device_->RefuseSetReport(ev->u.set_report.id), &Counts::refused_requests);
                break;
            // Other events, such as the open and close of the device by a host program, need no
            // answer.
            default:
                break;
        }
    }
}

}  // namespace qtc::sim
