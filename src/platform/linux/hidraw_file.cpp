#include "platform/linux/hidraw_file.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "platform/linux/poll_wait.h"
#include "platform/time.h"

namespace qtc::platform::hidraw {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::chrono::nanoseconds Left(SteadyClock::time_point deadline) {
    return std::max(
        std::chrono::nanoseconds(0),
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - SteadyClock::now()));
}

constexpr const char* kGoneText = "the device has gone";

}  // namespace

HidrawFile::HidrawFile(int fd, const InputRouting& routing)
    : fd_(fd),
      routing_(routing),
      // One byte more than the largest report: room for the leading 0 of an unnumbered
      // node, and a read never truncates a report the descriptor allows.
      receive_(routing.largest_input + 1) {}

HidrawFile::~HidrawFile() {
    ::close(fd_);
}

std::size_t HidrawFile::Write(std::span<const std::uint8_t> report, Event& completion,
                              Millis limit) {
    // The report goes to hidraw as it stands: hidraw, too, takes the report ID first,
    // and a 0 there for an unnumbered node, which the kernel drops before sending.
    if (gone_.load()) return WriteFailed(kGoneText);
    if (report.empty()) return 0;
    // hidraw is always writable, so the write is tried first; the limit bounds only the
    // wait for room, which a node with a queue (a socket standing in for one) may need.
    const auto deadline = SteadyClock::now() + RealTime(limit);
    for (;;) {
        const ssize_t n = ::write(fd_, report.data(), report.size());
        if (n >= 0) {
            completion.Set();
            return static_cast<std::size_t>(n);
        }
        if (errno != EAGAIN && errno != EINTR) return WriteFailed(std::strerror(errno));
        pollfd p{fd_, POLLOUT, 0};
        const int rc = PollRetrying(&p, 1, Left(deadline));
        if (rc < 0) return WriteFailed(std::strerror(errno));
        if (rc == 0) return WriteFailed("no room for the report within the time limit");
        if (!(p.revents & POLLOUT)) return WriteFailed(kGoneText);
    }
}

std::size_t HidrawFile::WriteFailed(std::string why) {
    last_error_.Set(std::move(why));
    return 0;
}

ReadResult HidrawFile::Gone(std::string why) {
    gone_ = true;
    last_error_.Set(std::move(why));
    return {false, 0};
}

ReadResult HidrawFile::Read(std::span<std::uint8_t> buffer, Event& completion, const Event& stop,
                            Millis limit) {
    if (gone_.load()) return Gone(kGoneText);
    const auto deadline = SteadyClock::now() + RealTime(limit);
    for (;;) {
        // A stop event without a descriptor (-1) is left out by poll; the read then
        // ends at its limit.
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop.PollFd(), POLLIN, 0}};
        const int rc = PollRetrying(p, 2, Left(deadline));
        if (rc <= 0) return {true, 0};
        if (p[1].revents != 0) return {true, 0};
        if (p[0].revents & POLLIN) {
            if (auto result = TakeReport(buffer, completion, deadline)) return *result;
            continue;
        }
        if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return Gone(kGoneText);
    }
}

std::optional<ReadResult> HidrawFile::TakeReport(std::span<std::uint8_t> buffer, Event& completion,
                                                 SteadyClock::time_point deadline) {
    const std::size_t offset = routing_.numbered ? 0 : 1;
    // Reports already queued are read even after the node has gone.
    const ssize_t n = ::read(fd_, receive_.data() + offset, receive_.size() - offset);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return std::nullopt;
        return Gone(std::strerror(errno));
    }
    if (n == 0) return Gone(kGoneText);
    const std::size_t length = static_cast<std::size_t>(n) + offset;
    if (routing_.numbered && !routing_.accepted[receive_[0]]) {
        // Another collection's report: dropped, and the wait goes on.
        if (Left(deadline).count() == 0) return ReadResult{true, 0};
        return std::nullopt;
    }
    if (!routing_.numbered) receive_[0] = 0;
    const std::size_t copied = std::min(length, buffer.size());
    std::copy_n(receive_.begin(), copied, buffer.begin());
    completion.Set();
    return ReadResult{true, copied};
}

}  // namespace qtc::platform::hidraw
