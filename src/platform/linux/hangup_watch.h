#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/hid.h"

namespace qtc::platform::hidraw {

// Watches duplicates of open device files for their hang-up (POLLHUP or POLLERR, which the
// kernel gives once the device has gone), on one thread for all of them that sleeps in
// poll() until a file hangs up or the set changes; incoming reports do not wake it. The
// thread starts with the first watch.
class HangupWatch {
  public:
    // Called on the watch's thread, once per watch whose file hung up; that watch has
    // ended by then.
    using OnHangup = std::function<void(NoticeRegistration)>;

    explicit HangupWatch(OnHangup on_hangup);
    // Ends the thread and closes every duplicate.
    ~HangupWatch();
    HangupWatch(const HangupWatch&) = delete;
    HangupWatch& operator=(const HangupWatch&) = delete;

    // Watches `fd`, which the watch now owns; false (and `fd` closed) when the thread
    // cannot run.
    bool Add(NoticeRegistration registration, int fd);
    // Stops watching and closes the duplicate; false when it was not watched (any more).
    bool Remove(NoticeRegistration registration);

  private:
    void Run();
    void Wake();

    OnHangup on_hangup_;
    std::mutex mutex_;
    std::map<NoticeRegistration, int> watched_;
    int wake_fd_ = -1;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace qtc::platform::hidraw
