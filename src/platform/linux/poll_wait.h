#pragma once

#include <poll.h>

#include <chrono>

namespace qtc::platform {

// ppoll for at most `timeout` of real time, resumed after EINTR with the time left.
// Returns ppoll's result: >0 ready, 0 timed out, <0 failed.
int PollRetrying(pollfd* fds, nfds_t count, std::chrono::nanoseconds timeout);

}  // namespace qtc::platform
