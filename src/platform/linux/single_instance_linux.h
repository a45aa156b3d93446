#pragma once

#include "platform/single_instance.h"

namespace qtc::platform {

// The guard is an abstract Unix socket address bound by the holder, which listens on it so
// that another copy can connect and ask the kernel who it is (SO_PEERCRED). The kernel frees the
// address with the socket's last descriptor, so a copy that crashes or is killed never
// blocks the next start, and there is no file to go stale, to be cleaned out of /tmp, to
// be hidden by a private /tmp or to be refused to another user by its permissions: every
// user of the machine sees the same name. Abstract names are per network namespace; a
// copy in a separate one (a sandbox without network) does not see the others.
class LinuxInstanceGuard : public InstanceGuard {
  public:
    std::unique_ptr<InstanceHandle> Create(std::string_view name, bool& already_existed) override;
    std::optional<InstanceHolder> Holder(std::string_view name) const override;
};

}  // namespace qtc::platform
