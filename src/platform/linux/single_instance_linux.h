#pragma once

#include <string>
#include <vector>

#include "platform/single_instance.h"

namespace qtc::platform {

// The guard is two things taken together. A lock (flock) on the file NAME.lock in
// /run/lock, which every process of the machine sees whatever its network namespace: the
// kernel drops it with the holder's last descriptor, so a copy that crashes or is killed
// never blocks the next start. And an abstract Unix socket address NAME, bound by the
// holder, which listens on it so that another copy can connect and ask the kernel who it is
// (SO_PEERCRED); it is per network namespace, so a holder in another one is found through
// the lock's entry in /proc/locks instead. Either one held counts as another copy.
class LinuxInstanceGuard : public InstanceGuard {
  public:
    // `lock_folder`: where the lock files are; `programs`: the file names of the programs
    // that count as a copy when they hold the guard (besides this process's own program).
    explicit LinuxInstanceGuard(std::string lock_folder = "/run/lock",
                                std::vector<std::string> programs = {"qtc3300-fwupdate",
                                                                     "qtc3300-fwupdate-cli",
                                                                     "qtc3300-fwupdate-demo"});
    std::unique_ptr<InstanceHandle> Create(std::string_view name, bool& already_existed) override;
    std::optional<InstanceHolder> Holder(std::string_view name) const override;

  private:
    std::string LockPath(std::string_view name) const;

    std::string lock_folder_;
    std::vector<std::string> programs_;
};

}  // namespace qtc::platform
