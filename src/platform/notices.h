#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/hid.h"

namespace qtc::platform {

// A fresh registration number for the process; never 0, never handed out twice.
NoticeRegistration NextNoticeRegistration();

// The registrations of one HID system and their delivery, shared by every implementation:
// a sink is never called once Unregister has returned, and a handle registration gets at
// most one removal notice.
class NoticeHub {
  public:
    NoticeHub() = default;
    ~NoticeHub();
    NoticeHub(const NoticeHub&) = delete;
    NoticeHub& operator=(const NoticeHub&) = delete;

    NoticeRegistration AddHandle(PlatformHandle handle, NoticeSink sink);
    NoticeRegistration AddInterface(NoticeSink sink);
    // Waits for a delivery to this registration that is running on another thread.
    bool Remove(NoticeRegistration registration);

    // The device behind `handle` has gone: one removal notice to each live handle
    // registration of it (each only once).
    void HandleRemoved(PlatformHandle handle);
    // One interface notice (kDeviceArrival or kDeviceRemoveComplete) to every interface
    // registration.
    void InterfaceEvent(std::uint32_t event);
    // The registration, if it is live, gets its removal notice now.
    void DeliverRemoval(NoticeRegistration registration);

    std::size_t Size() const;

  private:
    struct Entry {
        NoticeSink sink;
        PlatformHandle handle = 0;
        bool interface = false;
        bool removal_sent = false;
    };
    void Deliver(std::unique_lock<std::mutex>& lock, NoticeRegistration registration,
                 const DeviceNotice& notice);

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::map<NoticeRegistration, Entry> entries_;
    NoticeRegistration delivering_ = 0;
    std::thread::id delivering_thread_;
};

// A hub's notices handed on later, from a thread of its own, for HID systems that learn of
// a departure while holding locks a sink must never run under. Stop (and the destructor)
// delivers what is queued, then ends the thread; nothing queued afterwards is delivered.
class DeferredNotices {
  public:
    explicit DeferredNotices(NoticeHub& hub);
    ~DeferredNotices();
    DeferredNotices(const DeferredNotices&) = delete;
    DeferredNotices& operator=(const DeferredNotices&) = delete;

    void HandleRemoved(PlatformHandle handle);
    void DeliverRemoval(NoticeRegistration registration);
    void InterfaceEvent(std::uint32_t event);
    void Stop();

  private:
    struct Notice {
        enum class Kind { kHandleRemoved, kRegistrationRemoved, kInterface } kind;
        std::uint64_t value;  // the handle, the registration, or the interface event
    };
    void Push(Notice notice);
    void Run();

    NoticeHub& hub_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Notice> queue_;
    bool stopping_ = false;
    std::thread thread_;  // last: runs once the members above exist
};

}  // namespace qtc::platform
