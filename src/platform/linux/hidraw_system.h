#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/hid.h"
#include "platform/notices.h"

namespace qtc::platform {

// Opens the device node `name` ("hidraw3") for reading and writing, non-blocking and
// close-on-exec. Returns the descriptor, or -1 with errno set.
using HidrawNodeOpener = std::function<int(const std::string& name)>;

// The HID interfaces of the machine as hidraw shows them: every top-level collection of
// every hidraw node is an interface of its own, with path
//   <HID device's sysfs directory>/hidraw/hidraw<N>#col<KK>
// (KK the 1-based collection, two digits), listed in node order, then collection order.
class HidrawSystem : public HidSystem {
  public:
    // `sysfs_root` holds class/hidraw; `dev_dir` holds the nodes. Without an opener the
    // nodes are opened in `dev_dir`.
    HidrawSystem(std::string sysfs_root, std::string dev_dir, HidrawNodeOpener opener = {});

    std::optional<std::vector<std::string>> ListInterfaces() override;
    std::unique_ptr<HidQuery> OpenQuery(const std::string& path) override;
    std::unique_ptr<HidFile> Open(const std::string& path, std::string* why = nullptr) override;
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
    // The resolved sysfs directory of the HID device that node N belongs to now.
    std::optional<std::string> DeviceDirOf(unsigned node) const;

    std::string sysfs_root_;
    std::string dev_dir_;
    HidrawNodeOpener opener_;
    NoticeHub notices_;
    mutable std::mutex skipped_mutex_;
    std::vector<SkippedNode> skipped_;
};

}  // namespace qtc::platform
