#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/hid.h"
#include "platform/linux/hangup_watch.h"
#include "platform/linux/hidraw_sysfs.h"
#include "platform/notices.h"

namespace qtc::platform {

// Opens the device node `name` ("hidraw3") for reading and writing, non-blocking and
// close-on-exec. Returns the descriptor, or -1 with errno set.
using HidrawNodeOpener = std::function<int(const std::string& name)>;

// The HID interfaces of the machine as hidraw shows them: every top-level collection of
// every hidraw node is an interface of its own, with path
//   <dev dir>/hidraw<N>#<bus>:<vendor>:<product>#col<KK>
// (IDs in 4-digit upper-case hexadecimal, KK the 1-based collection in two digits; see
// hidraw_sysfs.h), listed in node order, then collection order. Opening a path checks that
// node N still belongs to a HID device with those IDs, before the open and after it.
//
// A handle notice watches a duplicate of the open file for its hang-up on a thread of the
// system, and delivers the one removal notice from there. Interface registrations are
// kept but get no notices: arrivals are found by polling for the device.
class HidrawSystem : public HidSystem {
  public:
    // `sysfs_root` holds class/hidraw; `dev_dir` holds the nodes. Without an opener the
    // nodes are opened in `dev_dir`.
    HidrawSystem(std::string sysfs_root, std::string dev_dir, HidrawNodeOpener opener = {});

    std::optional<std::vector<std::string>> ListInterfaces() override;
    std::unique_ptr<HidQuery> OpenQuery(const std::string& path) override;
    std::unique_ptr<HidFile> Open(const std::string& path, std::string* why = nullptr) override;
    // The USB port path of the device the interface belongs to ("1-2.3"), else what
    // hidraw::PlaceOfOther makes of its HID_PHYS and HID_UNIQ (uhid, Bluetooth, I2C).
    std::string PlaceOf(const std::string& path) override;
    // The USB device's sysfs directory, else the HID device's own.
    std::string DeviceKeyOf(const std::string& path) override;
    NoticeRegistration RegisterHandleNotice(PlatformHandle handle, NoticeSink sink) override;
    NoticeRegistration RegisterInterfaceNotice(NoticeSink sink) override;
    bool UnregisterNotice(NoticeRegistration registration) override;

    // A node that the last ListInterfaces left out altogether, and why.
    struct SkippedNode {
        std::string node;  // "hidraw3"
        std::string reason;
    };
    std::vector<SkippedNode> SkippedNodes() const;

  private:
    struct NodeDevice {
        std::string dir;  // resolved sysfs directory of the HID device
        hidraw::HidIdentity identity;
    };
    // The sysfs directory of the USB device whose interface the HID device in `device_dir`
    // is; nullopt when it is not on USB.
    static std::optional<std::string> UsbDeviceDirOf(const std::string& device_dir);
    // The resolved sysfs directory of the HID device that node N belongs to now.
    std::optional<std::string> DeviceDirOf(unsigned node) const;
    // The HID device the path's node belongs to now, if the path names this system's
    // node directory and the device has the path's IDs.
    std::optional<NodeDevice> DeviceOf(const hidraw::InterfacePath& path) const;

    std::string sysfs_root_;
    std::string dev_dir_;
    HidrawNodeOpener opener_;
    NoticeHub notices_;
    mutable std::mutex skipped_mutex_;
    std::vector<SkippedNode> skipped_;
    // After the hub, so that its thread has ended before the hub goes.
    hidraw::HangupWatch hangups_;
};

}  // namespace qtc::platform
