/*
 * Takes an inhibitor lock from logind and ties it to the life of the returned object. HoldOff
 * opens a bus connection for the one request, copies the descriptor out of the reply and wraps it
 * in a LockHold. Each failure returns null with its reason in why_not.
 */
#include "platform/linux/sleep_inhibitor_linux.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace qtc::platform {
namespace {

// Sole owner of the descriptor; a copy would close the same number twice, perhaps after another
// file had got it.
class LockHold : public SleepHold {
  public:
    explicit LockHold(int fd) : fd_(fd) {}
    ~LockHold() override { ::close(fd_); }
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;

  private:
    int fd_;
};

// Frees what one call made, on every path.
struct Call {
    sd_bus* bus = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, which is a C compound literal
    // Safe after an early return too, since these calls accept what is still null.
    ~Call() {
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_flush_close_unref(bus);
    }
};

// sd-bus returns errors as negated errno values, hence the sign change.
std::string ErrorText(int negative_errno) {
    return std::strerror(-negative_errno);
}

}  // namespace

std::unique_ptr<SleepHold> LogindSleepInhibitor::HoldOff(std::string_view who, std::string_view why,
                                                         std::string& why_not) {
    Call call;
    int r = sd_bus_open_system(&call.bus);
    if (r < 0) {
        why_not = "no system bus: " + ErrorText(r);
        return nullptr;
    }
    const auto limit =
        std::chrono::duration_cast<std::chrono::microseconds>(RealTime(limit_)).count();
    // Set on the connection, because sd_bus_call_method takes no timeout of its own.
    r = sd_bus_set_method_call_timeout(call.bus, static_cast<std::uint64_t>(limit));
    if (r < 0) {
        why_not = "system bus: " + ErrorText(r);
        return nullptr;
    }
    const std::string what(kLogindInhibitWhat);
    // Copied because a string_view need not end in the zero byte that the call relies on.
    const std::string who_text(who);
    const std::string why_text(why);
    r = sd_bus_call_method(call.bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "Inhibit", &call.error, &call.reply,
                           "ssss", what.c_str(), who_text.c_str(), why_text.c_str(), "block");
    if (r < 0) {
        why_not = "logind: ";
        why_not += call.error.message ? call.error.message : ErrorText(r);
        return nullptr;
    }
    int fd = -1;
    r = sd_bus_message_read(call.reply, "h", &fd);
    if (r < 0) {
        why_not = "logind's answer: " + ErrorText(r);
        return nullptr;
    }
    // The reply owns the descriptor it carries.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) {
        why_not = std::string("the lock's descriptor: ") + std::strerror(errno);
        return nullptr;
    }
    // From here the duplicate alone keeps the lock, as the reply closes its own descriptor when
    // call is destroyed.
    return std::make_unique<LockHold>(own);
}

SleepInhibitor* LogindSleep() {
    static LogindSleepInhibitor sleep;
    return &sleep;
}

}  // namespace qtc::platform
