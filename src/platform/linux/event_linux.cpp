/*
 * Keeps an event's state in a flag under a mutex, mirrored into an eventfd once PollFd has made
 * one. A wait on one event sleeps on the condition variable, while a wait on two polls both
 * descriptors. Set and Reset change flag and descriptor under the same lock, so that they agree.
 */
#include "platform/linux/event_linux.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "platform/linux/linux_services.h"
#include "platform/linux/poll_wait.h"
#include "platform/services.h"

namespace qtc::platform {
namespace {

void Signal(int fd) {
    const std::uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// One read takes the whole counter to zero, which ends the readable state; the descriptor is
// non-blocking, so an empty one fails instead of hanging.
void Drain(int fd) {
    std::uint64_t value;
    while (::read(fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::unique_ptr<LinuxEvent> LinuxEvent::Make() {
    return std::unique_ptr<LinuxEvent>(new (std::nothrow) LinuxEvent);
}

LinuxEvent::~LinuxEvent() {
    if (fd_ >= 0) ::close(fd_);
}

void LinuxEvent::Set() {
    {
        std::lock_guard lock(mutex_);
        // A repeated Set adds nothing to the counter, and waiters were already notified.
        if (set_) return;
        set_ = true;
        if (fd_ >= 0) Signal(fd_);
    }
    // Notified after the lock, so that the woken waiter does not block on it at once. The
    // setter keeps the event alive until Set returns (see Event::Set).
    signalled_.notify_all();
}

void LinuxEvent::Reset() {
    std::lock_guard lock(mutex_);
    if (set_) {
        set_ = false;
        if (fd_ >= 0) Drain(fd_);
    }
}

bool LinuxEvent::IsSet() const {
    std::lock_guard lock(mutex_);
    return set_;
}

int LinuxEvent::PollFd() const {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) {
        fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // A Set made before the descriptor existed is carried over, or poll would miss it.
        if (fd_ >= 0 && set_) Signal(fd_);
    }
    return fd_;
}

WaitResult LinuxEvent::Wait(Millis limit) const {
    std::unique_lock lock(mutex_);
    // The predicate returns at once for an event already set and sleeps on after a spurious
    // wake-up.
    return signalled_.wait_for(lock, RealTime(limit), [this] { return set_; })
               ? WaitResult::kFirst
               : WaitResult::kTimeout;
}

WaitResult WaitForEither(const Event& first, const Event& second, Millis limit) {
    const int a = first.PollFd();
    const int b = second.PollFd();
    if (a < 0 || b < 0) return WaitResult::kFailed;
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    const int rc = PollRetrying(p, 2, RealTime(limit));
    if (rc < 0) return WaitResult::kFailed;
    if (rc == 0) return WaitResult::kTimeout;
    return (p[0].revents & POLLIN) ? WaitResult::kFirst : WaitResult::kSecond;
}

std::unique_ptr<Event> CreateEvent() {
    return Current().events->Create();
}

EventFactory& LinuxEvents() {
    static LinuxEventFactory factory;
    return factory;
}

}  // namespace qtc::platform
