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
    // What holds it: a copy of the program (or a holder whose program cannot be read), a
    // process of another program, a name bound by a socket that does not listen, or a lock
    // file that cannot be used (another user's unreadable file, a link, not a file).
    enum class Kind { kCopy, kOtherProgram, kSilentSocket, kUnusableLock };
    std::int64_t process = 0;  // its process id; 0 when not known
    std::string user;          // its user's name, or the number when it has none
    // Which of the platform's guards told, where it has more than one ("in another
    // session"); empty otherwise.
    std::string where{};
    std::string program{};  // its executable's path, where it can be read
    std::string detail{};   // kUnusableLock: the file and why it cannot be used
    Kind kind = Kind::kCopy;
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
