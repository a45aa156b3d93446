#include "platform/linux/event_linux.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>

#include "platform/linux/linux_services.h"
#include "platform/linux/poll_wait.h"
#include "platform/services.h"

namespace qtc::platform {

std::unique_ptr<EventFd> EventFd::Make() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return nullptr;
    return std::unique_ptr<EventFd>(new EventFd(fd));
}

EventFd::~EventFd() {
    ::close(fd_);
}

void EventFd::Set() {
    // The counter only ever needs to be non-zero; 1 per Set cannot overflow in practice.
    const std::uint64_t one = 1;
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void EventFd::Reset() {
    std::uint64_t value;
    while (::read(fd_, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

bool EventFd::IsSet() const {
    pollfd p{fd_, POLLIN, 0};
    return PollRetrying(&p, 1, std::chrono::nanoseconds(0)) > 0 && (p.revents & POLLIN);
}

WaitResult EventFd::Wait(Millis limit) const {
    pollfd p{fd_, POLLIN, 0};
    const int rc = PollRetrying(&p, 1, RealTime(limit));
    if (rc < 0) return WaitResult::kFailed;
    return rc == 0 ? WaitResult::kTimeout : WaitResult::kFirst;
}

WaitResult WaitForEither(const Event& first, const Event& second, Millis limit) {
    if (first.PollFd() < 0 || second.PollFd() < 0) return WaitResult::kFailed;
    pollfd p[2] = {{first.PollFd(), POLLIN, 0}, {second.PollFd(), POLLIN, 0}};
    const int rc = PollRetrying(p, 2, RealTime(limit));
    if (rc < 0) return WaitResult::kFailed;
    if (rc == 0) return WaitResult::kTimeout;
    return (p[0].revents & POLLIN) ? WaitResult::kFirst : WaitResult::kSecond;
}

std::unique_ptr<Event> CreateEvent() {
    return Current().events->Create();
}

EventFactory& LinuxEvents() {
    static EventFdFactory factory;
    return factory;
}

}  // namespace qtc::platform
