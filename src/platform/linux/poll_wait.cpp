/*
 * Waits on descriptors against a fixed deadline, so that repeated signals cannot stretch the wait.
 */
#include "platform/linux/poll_wait.h"

#include <cerrno>
#include <ctime>

namespace qtc::platform {

int PollRetrying(pollfd* fds, nfds_t count, std::chrono::nanoseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
        // ppoll fails with EINVAL on a negative time; with zero it still checks the descriptors
        // once.
        if (left.count() < 0) left = std::chrono::nanoseconds(0);
        timespec ts{static_cast<time_t>(left.count() / 1000000000),
                    static_cast<long>(left.count() % 1000000000)};
        const int rc = ::ppoll(fds, count, &ts, nullptr);
        if (rc >= 0 || errno != EINTR) return rc;
    }
}

}  // namespace qtc::platform
