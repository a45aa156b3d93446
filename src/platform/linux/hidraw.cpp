#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <utility>

#include "platform/linux/hid_descriptor.h"
#include "platform/linux/hidraw_file.h"
#include "platform/linux/hidraw_sysfs.h"
#include "platform/linux/hidraw_system.h"
#include "platform/linux/linux_services.h"

namespace qtc::platform {
namespace {

// The kernel keeps report descriptors of at most 4096 bytes; uevents are smaller still.
constexpr std::size_t kMaxSysfsFile = 4096;

const std::string kNoSuchDevice = "no such device";

class UniqueFd {
  public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

// `too_large`, when given, tells a file over the limit from one that cannot be read.
std::optional<std::string> ReadSysfsFile(const std::string& path, bool* too_large = nullptr) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    std::string data;
    char chunk[1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return data;
        data.append(chunk, static_cast<std::size_t>(n));
        if (data.size() > kMaxSysfsFile) {
            if (too_large) *too_large = true;
            return std::nullopt;
        }
    }
}

std::optional<std::string> Resolve(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string result(resolved);
    std::free(resolved);
    return result;
}

// The parsed report descriptor of the HID device in `device_dir`; nullopt when it
// cannot be read or does not parse, and then `problem`, when given, says which.
std::optional<hid::DescriptorInfo> ReadDescriptor(const std::string& device_dir,
                                                  std::string* problem = nullptr) {
    bool too_large = false;
    const auto bytes = ReadSysfsFile(device_dir + "/report_descriptor", &too_large);
    if (!bytes) {
        if (problem) {
            *problem = too_large ? "the report descriptor is larger than 4096 bytes"
                                 : "the report descriptor cannot be read";
        }
        return std::nullopt;
    }
    auto info = hid::ParseReportDescriptor(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (!info && problem) *problem = "the report descriptor is malformed";
    return info;
}

bool IsFile(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// The product string of a USB device: its USB parent's `product` attribute, "" when it
// has none. nullopt when the HID device has no USB parent. (HID_NAME is not the product
// string: it adds the maker's name, or makes one up from the IDs.)
std::optional<std::string> UsbProductOf(const std::string& device_dir) {
    const auto slash = device_dir.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::nullopt;
    const std::string interface_dir = device_dir.substr(0, slash);
    const auto up = interface_dir.rfind('/');
    if (up == std::string::npos || up == 0) return std::nullopt;
    const std::string usb_dir = interface_dir.substr(0, up);
    if (!IsFile(interface_dir + "/bInterfaceNumber") || !IsFile(usb_dir + "/idVendor")) {
        return std::nullopt;
    }
    auto product = ReadSysfsFile(usb_dir + "/product").value_or("");
    if (!product.empty() && product.back() == '\n') product.pop_back();
    return product;
}

std::size_t InterfaceCount(const std::optional<hid::DescriptorInfo>& descriptor) {
    // A node whose descriptor cannot be used still shows as one interface, without
    // capabilities, so that its absence from discovery has a visible reason.
    if (!descriptor) return 1;
    return std::min<std::size_t>(descriptor->collections.size(), hidraw::kMaxCollections);
}

hidraw::InputRouting RoutingFor(const hid::DescriptorInfo& descriptor, std::size_t collection) {
    hidraw::InputRouting routing;
    routing.numbered = descriptor.uses_report_ids;
    routing.largest_input = hid::LargestInputReportLength(descriptor);
    if (routing.numbered) {
        for (unsigned id = 1; id < routing.accepted.size(); ++id) {
            routing.accepted[id] =
                hid::CollectionOfReportId(descriptor, static_cast<std::uint8_t>(id)) == collection;
        }
    }
    return routing;
}

class HidrawQuery : public HidQuery {
  public:
    HidrawQuery(hidraw::HidIdentity identity, std::optional<HidCaps> caps, std::string problem)
        : identity_(std::move(identity)), caps_(std::move(caps)), problem_(std::move(problem)) {}
    std::optional<HidAttributes> Attributes() override { return identity_.attributes; }
    std::optional<std::string> ProductString() override { return identity_.name; }
    std::optional<std::string> SerialNumber() override {
        if (identity_.uniq.empty()) return std::nullopt;
        return identity_.uniq;
    }
    std::optional<HidCaps> Caps() override { return caps_; }
    std::string CapsProblem() override { return problem_; }

  private:
    hidraw::HidIdentity identity_;
    std::optional<HidCaps> caps_;
    std::string problem_;
};

}  // namespace

HidrawSystem::HidrawSystem(std::string sysfs_root, std::string dev_dir, HidrawNodeOpener opener)
    : sysfs_root_(std::move(sysfs_root)),
      dev_dir_(std::move(dev_dir)),
      opener_(std::move(opener)),
      hangups_([this](NoticeRegistration registration) { notices_.DeliverRemoval(registration); }) {
    if (!opener_) {
        opener_ = [dir = dev_dir_](const std::string& name) {
            return ::open((dir + "/" + name).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        };
    }
}

std::optional<std::string> HidrawSystem::DeviceDirOf(unsigned node) const {
    return Resolve(sysfs_root_ + "/class/hidraw/" + hidraw::NodeName(node) + "/device");
}

std::optional<HidrawSystem::NodeDevice> HidrawSystem::DeviceOf(
    const hidraw::InterfacePath& path) const {
    if (path.dev_dir != dev_dir_) return std::nullopt;
    auto dir = DeviceDirOf(path.node);
    if (!dir) return std::nullopt;
    const auto uevent = ReadSysfsFile(*dir + "/uevent");
    auto identity = uevent ? hidraw::ParseUevent(*uevent) : hidraw::HidIdentity{};
    // After a restart of its device, a node number may name another device.
    if (hidraw::IdOf(identity) != path.id) return std::nullopt;
    return NodeDevice{std::move(*dir), std::move(identity)};
}

std::optional<std::vector<std::string>> HidrawSystem::ListInterfaces() {
    DIR* dir = ::opendir((sysfs_root_ + "/class/hidraw").c_str());
    if (dir == nullptr) {
        // Without the hidraw class (module not loaded) there is simply nothing.
        if (errno == ENOENT) return std::vector<std::string>{};
        return std::nullopt;
    }
    std::vector<unsigned> nodes;
    while (const dirent* entry = ::readdir(dir)) {
        if (const auto node = hidraw::ParseNodeName(entry->d_name)) nodes.push_back(*node);
    }
    ::closedir(dir);
    std::sort(nodes.begin(), nodes.end());

    std::vector<std::string> paths;
    std::vector<SkippedNode> skipped;
    for (const unsigned node : nodes) {
        // A node that went away since the listing is no interface.
        errno = 0;
        const auto device_dir = DeviceDirOf(node);
        if (!device_dir) {
            const int error = errno != 0 ? errno : EIO;
            skipped.push_back({hidraw::NodeName(node),
                               error == ELOOP    ? "its device link loops"
                               : error == ENOENT ? "it went away while the list was made"
                                                 : "its device link cannot be followed: " +
                                                       hidraw::OpenFailureText(error)});
            continue;
        }
        const auto uevent = ReadSysfsFile(*device_dir + "/uevent");
        const auto id = hidraw::IdOf(uevent ? hidraw::ParseUevent(*uevent) : hidraw::HidIdentity{});
        const std::size_t count = InterfaceCount(ReadDescriptor(*device_dir));
        if (count == 0) {
            skipped.push_back({hidraw::NodeName(node), "its report descriptor has no collection"});
        }
        for (std::size_t k = 1; k <= count; ++k) {
            paths.push_back(
                hidraw::FormatInterfacePath({dev_dir_, node, id, static_cast<unsigned>(k)}));
        }
    }
    std::lock_guard lock(skipped_mutex_);
    skipped_ = std::move(skipped);
    return paths;
}

std::vector<HidrawSystem::SkippedNode> HidrawSystem::SkippedNodes() const {
    std::lock_guard lock(skipped_mutex_);
    return skipped_;
}

std::unique_ptr<HidQuery> HidrawSystem::OpenQuery(const std::string& path) {
    const auto parsed = hidraw::ParseInterfacePath(path);
    if (!parsed) return nullptr;
    auto device = DeviceOf(*parsed);
    if (!device) return nullptr;
    std::string problem;
    const auto descriptor = ReadDescriptor(device->dir, &problem);
    if (parsed->collection > InterfaceCount(descriptor)) return nullptr;

    std::optional<HidCaps> caps;
    if (descriptor) {
        const auto& c = descriptor->collections[parsed->collection - 1];
        caps = HidCaps{c.usage_page,
                       c.usage,
                       c.input_report_length,
                       c.output_report_length,
                       c.feature_report_length,
                       c.report_ids};
    }
    auto identity = std::move(device->identity);
    if (auto product = UsbProductOf(device->dir)) identity.name = std::move(product);
    return std::make_unique<HidrawQuery>(std::move(identity), caps, std::move(problem));
}

std::unique_ptr<HidFile> HidrawSystem::Open(const std::string& path, std::string* why) {
    const auto fail = [why](const std::string& reason) -> std::unique_ptr<HidFile> {
        if (why) *why = reason;
        return nullptr;
    };
    const auto parsed = hidraw::ParseInterfacePath(path);
    if (!parsed) return fail(kNoSuchDevice);
    const auto device = DeviceOf(*parsed);
    if (!device) return fail(kNoSuchDevice);
    const auto descriptor = ReadDescriptor(device->dir);
    if (!descriptor) return fail("unusable report descriptor");
    if (parsed->collection > InterfaceCount(descriptor)) return fail(kNoSuchDevice);

    errno = 0;
    UniqueFd fd(opener_(hidraw::NodeName(parsed->node)));
    if (fd.get() < 0) return fail(hidraw::OpenFailureText(errno != 0 ? errno : ENODEV));
    // Handle 0 means "no device" to callers, and 1 and 2 are not ours to keep.
    if (fd.get() <= 2) {
        const int high = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
        if (high < 0) return fail(hidraw::OpenFailureText(errno));
        fd.reset(high);
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
    // The check above and the open are not one step: the node may have been handed to
    // another device in between, even one with the same IDs.
    const auto after = DeviceOf(*parsed);
    if (!after || after->dir != device->dir) return fail(kNoSuchDevice);

    auto file = std::make_unique<hidraw::HidrawFile>(
        fd.get(), RoutingFor(*descriptor, parsed->collection - 1));
    fd.release();
    return file;
}

std::optional<std::string> HidrawSystem::UsbDeviceDirOf(const std::string& device_dir) {
    // The USB parent is checked as UsbProductOf does: a directory named like a USB
    // interface whose parent is a USB device.
    const auto slash = device_dir.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::nullopt;
    const std::string interface_dir = device_dir.substr(0, slash);
    const auto up = interface_dir.rfind('/');
    if (up == std::string::npos || !IsFile(interface_dir + "/bInterfaceNumber") ||
        !IsFile(interface_dir.substr(0, up) + "/idVendor") ||
        hidraw::UsbPortOf(device_dir).empty()) {
        return std::nullopt;
    }
    return interface_dir.substr(0, up);
}

std::string HidrawSystem::PlaceOf(const std::string& path) {
    const auto parsed = hidraw::ParseInterfacePath(path);
    if (!parsed) return {};
    const auto device = DeviceOf(*parsed);
    if (!device) return {};
    if (UsbDeviceDirOf(device->dir)) return hidraw::UsbPortOf(device->dir);
    return hidraw::PlaceOfOther(device->identity, device->dir);
}

std::string HidrawSystem::DeviceKeyOf(const std::string& path) {
    const auto parsed = hidraw::ParseInterfacePath(path);
    if (!parsed) return {};
    const auto device = DeviceOf(*parsed);
    if (!device) return {};
    // The HID devices of one USB device's interfaces are one controller.
    return UsbDeviceDirOf(device->dir).value_or(device->dir);
}

HidSystem& LinuxHid() {
    static HidrawSystem hid("/sys", "/dev");
    return hid;
}

}  // namespace qtc::platform

namespace qtc::platform {

NoticeRegistration HidrawSystem::RegisterHandleNotice(PlatformHandle handle, NoticeSink sink) {
    if (handle <= 2 || handle > std::numeric_limits<int>::max() || !sink) return 0;
    // A duplicate follows the open file, not its descriptor number, which a later open may
    // be given once the handle has been released.
    const int duplicate = ::fcntl(static_cast<int>(handle), F_DUPFD_CLOEXEC, 3);
    if (duplicate < 0) return 0;
    const NoticeRegistration registration = notices_.AddHandle(handle, std::move(sink));
    if (registration == 0) {
        ::close(duplicate);
        return 0;
    }
    if (!hangups_.Add(registration, duplicate)) {
        notices_.Remove(registration);
        return 0;
    }
    return registration;
}

// Arrivals are found by polling for the device, so this registration delivers nothing.
NoticeRegistration HidrawSystem::RegisterInterfaceNotice(NoticeSink sink) {
    return notices_.AddInterface(std::move(sink));
}

bool HidrawSystem::UnregisterNotice(NoticeRegistration registration) {
    hangups_.Remove(registration);
    return notices_.Remove(registration);
}

}  // namespace qtc::platform
