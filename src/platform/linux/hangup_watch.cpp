#include "platform/linux/hangup_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

namespace qtc::platform::hidraw {

HangupWatch::HangupWatch(OnHangup on_hangup) : on_hangup_(std::move(on_hangup)) {}

HangupWatch::~HangupWatch() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    if (thread_.joinable()) {
        Wake();
        thread_.join();
    }
    for (const auto& [registration, fd] : watched_) ::close(fd);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool HangupWatch::Add(NoticeRegistration registration, int fd) {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) {
        if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        try {
            if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category());
            thread_ = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            ::close(fd);
            return false;
        }
    }
    watched_[registration] = fd;
    Wake();
    return true;
}

bool HangupWatch::Remove(NoticeRegistration registration) {
    std::lock_guard lock(mutex_);
    const auto it = watched_.find(registration);
    if (it == watched_.end()) return false;
    // The thread may be inside poll() with this descriptor; the kernel keeps the file
    // alive for it, and it finds the watch gone before it acts on anything it sees.
    ::close(it->second);
    watched_.erase(it);
    Wake();
    return true;
}

void HangupWatch::Wake() {
    const std::uint64_t one = 1;
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void HangupWatch::Run() {
    std::vector<pollfd> fds;
    std::vector<NoticeRegistration> registrations;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
            registrations.assign(1, 0);
            for (const auto& [registration, fd] : watched_) {
                // No events asked for: hang-up and error are always reported, and reports
                // arriving on the file do not wake the thread.
                fds.push_back(pollfd{fd, 0, 0});
                registrations.push_back(registration);
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            // Nothing to be learnt from this set; wait for it to change.
            fds.resize(1);
            fds[0].revents = 0;
            ::poll(fds.data(), 1, -1);
        }
        if (fds[0].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] const auto drained = ::read(wake_fd_, &count, sizeof count);
        }
        std::vector<NoticeRegistration> gone;
        {
            std::lock_guard lock(mutex_);
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLHUP | POLLERR | POLLNVAL))) continue;
                // Ended since the set was taken: what poll saw may be another file by now.
                const auto it = watched_.find(registrations[i]);
                if (it == watched_.end()) continue;
                ::close(it->second);
                watched_.erase(it);
                // POLLNVAL: the duplicate was closed behind our back; nothing is known.
                if (!(fds[i].revents & POLLNVAL)) gone.push_back(registrations[i]);
            }
        }
        for (const NoticeRegistration registration : gone) on_hangup_(registration);
    }
}

}  // namespace qtc::platform::hidraw
