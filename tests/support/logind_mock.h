#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace qtc::test {

// One inhibitor lock as ListInhibitors gives it.
struct Inhibitor {
    std::string what;
    std::string who;
    std::string why;
    std::string mode;
    bool operator==(const Inhibitor&) const = default;
};

// A system bus of the test's own (dbus-daemon with a config in a temporary folder) with
// python3-dbusmock's logind on it, unless `with_logind` is false. Nothing of the machine's
// own bus is touched: programs reach it through DBUS_SYSTEM_BUS_ADDRESS.
class LogindMock {
  public:
    explicit LogindMock(bool with_logind = true);
    ~LogindMock();
    LogindMock(const LogindMock&) = delete;
    LogindMock& operator=(const LogindMock&) = delete;

    // Empty when the bus (and logind) run; otherwise why they cannot.
    const std::string& Unavailable() const { return unavailable_; }
    // The address for DBUS_SYSTEM_BUS_ADDRESS.
    const std::string& Address() const { return address_; }
    // The locks logind lists now; nullopt when it cannot be asked.
    std::optional<std::vector<Inhibitor>> ListInhibitors() const;
    // Waits, at most `limit_ms`, until ListInhibitors gives `wanted`; the last answer.
    std::optional<std::vector<Inhibitor>> AwaitInhibitors(const std::vector<Inhibitor>& wanted,
                                                          int limit_ms = 10000) const;

  private:
    std::string folder_;
    std::string address_;
    std::string unavailable_;
    pid_t bus_ = -1;
    pid_t logind_ = -1;
};

}  // namespace qtc::test
