/*
 * Keeps a table of notice registrations and calls their sinks, one at a time per hub. NoticeHub
 * picks its targets under mutex_; Deliver then releases the lock around the sink call and marks it
 * in delivering_, which Remove and the destructor wait on through idle_. DeferredNotices puts a
 * queue and a worker thread in front of a hub: its notice calls only push, and Run later makes the
 * matching hub call. It holds the hub by reference, so the hub must outlive it.
 */
#include "platform/notices.h"

#include <atomic>
#include <utility>
#include <vector>

namespace qtc::platform {

// One counter serves the whole process, so two hubs cannot share a number. fetch_add returns the
// old value, which makes the first number 0x1001.
NoticeRegistration NextNoticeRegistration() {
    static std::atomic<NoticeRegistration> next{0x1000};
    return next.fetch_add(1) + 1;
}

NoticeHub::~NoticeHub() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return delivering_ == 0; });
    entries_.clear();
}

NoticeRegistration NoticeHub::AddHandle(PlatformHandle handle, NoticeSink sink) {
    if (handle == 0 || !sink) return 0;
    const NoticeRegistration id = NextNoticeRegistration();
    std::lock_guard lock(mutex_);
    entries_[id] = Entry{std::move(sink), handle, false, false};
    return id;
}

NoticeRegistration NoticeHub::AddInterface(NoticeSink sink) {
    if (!sink) return 0;
    const NoticeRegistration id = NextNoticeRegistration();
    std::lock_guard lock(mutex_);
    entries_[id] = Entry{std::move(sink), 0, true, false};
    return id;
}

bool NoticeHub::Remove(NoticeRegistration registration) {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(registration);
    if (it == entries_.end()) return false;
    // A sink that ends its own registration must not wait for itself.
    if (delivering_thread_ != std::this_thread::get_id()) {
        // Only a delivery to this very registration holds the removal up; a sink running for
        // another one does not.
        idle_.wait(lock, [&] { return delivering_ != registration; });
    }
    // Erased by number and not through `it`, because the wait gives up the lock and another thread
    // may have erased the entry by then.
    entries_.erase(registration);
    return true;
}

void NoticeHub::Deliver(std::unique_lock<std::mutex>& lock, NoticeRegistration registration,
                        const DeviceNotice& notice) {
    // One delivery at a time, outside the lock, so that Remove can wait for it.
    idle_.wait(lock, [&] { return delivering_ == 0; });
    // Looked up after the wait, since the registration may have been removed while the lock was
    // free; its notice is then dropped.
    auto it = entries_.find(registration);
    if (it == entries_.end()) return;
    // A copy, because the sink may remove its own registration and so destroy the entry while it
    // is still running.
    NoticeSink sink = it->second.sink;
    delivering_ = registration;
    delivering_thread_ = std::this_thread::get_id();
    lock.unlock();
    sink(notice);
    lock.lock();
    delivering_ = 0;
    delivering_thread_ = {};
    idle_.notify_all();
}

void NoticeHub::HandleRemoved(PlatformHandle handle) {
    std::unique_lock lock(mutex_);
    std::vector<NoticeRegistration> targets;
    for (auto& [id, entry] : entries_) {
        if (!entry.interface && entry.handle == handle && !entry.removal_sent) {
            // Marked before any sink runs: Deliver unlocks, and a second report of the same
            // departure arriving meanwhile must find the flag set.
            entry.removal_sent = true;
            targets.push_back(id);
        }
    }
    for (const NoticeRegistration id : targets) {
        Deliver(lock, id, DeviceNotice{kDeviceRemoveComplete, kDeviceTypeHandle, handle, id});
    }
}

void NoticeHub::DeliverRemoval(NoticeRegistration registration) {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(registration);
    if (it == entries_.end() || it->second.interface || it->second.removal_sent) return;
    it->second.removal_sent = true;
    const PlatformHandle handle = it->second.handle;
    Deliver(lock, registration,
            DeviceNotice{kDeviceRemoveComplete, kDeviceTypeHandle, handle, registration});
}

void NoticeHub::InterfaceEvent(std::uint32_t event) {
    std::unique_lock lock(mutex_);
    // The numbers are collected first because entries_ may change whenever Deliver unlocks, which
    // would make walking the map at the same time unsound.
    std::vector<NoticeRegistration> targets;
    for (const auto& [id, entry] : entries_) {
        if (entry.interface) targets.push_back(id);
    }
    for (const NoticeRegistration id : targets) {
        Deliver(lock, id, DeviceNotice{event, kDeviceTypeInterface, 0, id});
    }
}

std::size_t NoticeHub::Size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

DeferredNotices::DeferredNotices(NoticeHub& hub) : hub_(hub), thread_([this] { Run(); }) {}

DeferredNotices::~DeferredNotices() {
    Stop();
}

void DeferredNotices::HandleRemoved(PlatformHandle handle) {
    Push({Notice::Kind::kHandleRemoved, static_cast<std::uint64_t>(handle)});
}

void DeferredNotices::DeliverRemoval(NoticeRegistration registration) {
    Push({Notice::Kind::kRegistrationRemoved, registration});
}

void DeferredNotices::InterfaceEvent(std::uint32_t event) {
    Push({Notice::Kind::kInterface, event});
}

void DeferredNotices::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_one();
    }
    // The destructor calls Stop again after an explicit Stop; joinable is false by then, so the
    // second call does not join twice.
    if (thread_.joinable()) thread_.join();
}

void DeferredNotices::Push(Notice notice) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(notice);
    wake_.notify_one();
}

void DeferredNotices::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // With an empty queue the wait ends only when stopping_ is set. Testing the queue and not
        // the flag lets notices still queued go out before the thread ends.
        if (queue_.empty()) return;
        const Notice notice = queue_.front();
        queue_.pop_front();
        // The hub call runs without this mutex, so a sink or another thread can push further
        // notices meanwhile.
        lock.unlock();
        switch (notice.kind) {
            case Notice::Kind::kHandleRemoved:
                hub_.HandleRemoved(static_cast<PlatformHandle>(notice.value));
                break;
            case Notice::Kind::kRegistrationRemoved:
                hub_.DeliverRemoval(notice.value);
                break;
            case Notice::Kind::kInterface:
                hub_.InterfaceEvent(static_cast<std::uint32_t>(notice.value));
                break;
        }
        lock.lock();
    }
}

}  // namespace qtc::platform
