#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qtc::platform {

// This copy's handle on a named single-instance guard. Destroying it closes the handle;
// the guard goes when the last holder closes it or ends, however it ends.
class InstanceHandle {
  public:
    virtual ~InstanceHandle() = default;
};

// Who holds a guard, as far as the platform can tell.
struct InstanceHolder {
    std::int64_t process = 0;  // its process id; 0 when not known
    std::string user;          // its user's name, or the number when it has none
    // Which of the platform's guards told, where it has more than one ("in another
    // session"); empty otherwise.
    std::string where{};
};

// A named guard shared by every process of the machine: its existence marks a running copy.
class InstanceGuard {
  public:
    virtual ~InstanceGuard() = default;
    // Creates the guard `name`, or opens it when it exists. `already_existed` tells whether
    // another copy had it before this call; the returned handle is this copy's either way.
    // Null (and `already_existed` false) only when the guard cannot be made at all.
    virtual std::unique_ptr<InstanceHandle> Create(std::string_view name,
                                                   bool& already_existed) = 0;
    // Who holds `name` now; nullopt when nobody does or the platform cannot tell.
    virtual std::optional<InstanceHolder> Holder(std::string_view name) const {
        (void)name;
        return std::nullopt;
    }
};

}  // namespace qtc::platform
