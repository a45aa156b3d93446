/*
 * Checks that NoticeHub passes device events to registered sinks and that DeferredNotices feeds it
 * queued ones. Each test registers a sink from Received, triggers events, then reads back what was
 * recorded. Registration comes first, because the counts depend on a sink being there when the
 * event is reported.
 */
#include "platform/notices.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace qtc::platform {
namespace {

class Received {
  public:
    NoticeSink Sink() {
        // The callable holds a plain pointer to this object, so nothing may be delivered once it
        // is destroyed.
        return [this](const DeviceNotice& notice) {
            std::lock_guard lock(mutex_);
            notices_.push_back(notice);
        };
    }
    std::vector<DeviceNotice> Notices() const {
        // Delivery may run on the DeferredNotices thread, so the list is copied out under the
        // lock.
        std::lock_guard lock(mutex_);
        return notices_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<DeviceNotice> notices_;
};

TEST(NoticeHub, AHandleRegistrationGetsOneRemovalWhateverReportsIt) {
    NoticeHub hub;
    Received received;
    const auto registration = hub.AddHandle(7, received.Sink());
    ASSERT_NE(registration, 0u);
    hub.HandleRemoved(7);
    hub.HandleRemoved(7);
    // Delivery by registration counts as a repeat too; with handle 8 matching nothing, four
    // reports leave one notice.
    hub.DeliverRemoval(registration);
    hub.HandleRemoved(8);
    const auto notices = received.Notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].event, kDeviceRemoveComplete);
    EXPECT_EQ(notices[0].device_type, kDeviceTypeHandle);
    EXPECT_EQ(notices[0].handle, 7);
    EXPECT_EQ(notices[0].registration, registration);
    // Ended: nothing more, and a second end is refused.
    EXPECT_TRUE(hub.Remove(registration));
    EXPECT_FALSE(hub.Remove(registration));
}

TEST(NoticeHub, RegistrationsAreNeverHandedOutTwice) {
    NoticeHub first;
    NoticeHub second;
    Received received;
    const auto a = first.AddHandle(7, received.Sink());
    // Freed before the next two are made, so reuse of its number would show.
    first.Remove(a);
    const auto b = second.AddHandle(7, received.Sink());
    const auto c = first.AddInterface(received.Sink());
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_NE(a, c);
    // 0 means refused, here for a zero handle and then an empty sink.
    EXPECT_EQ(first.AddHandle(0, received.Sink()), 0u);
    EXPECT_EQ(first.AddHandle(7, nullptr), 0u);
}

TEST(DeferredNotices, StopDeliversWhatIsQueuedThenNothingMore) {
    // The thread may or may not have started on the queue when Stop comes: either way
    // everything queued before it arrives, so repeat to meet both.
    for (int round = 0; round < 50; ++round) {
        NoticeHub hub;
        Received received;
        hub.AddInterface(received.Sink());
        DeferredNotices deferred(hub);
        for (int i = 0; i < 5; ++i) deferred.InterfaceEvent(kDeviceArrival);
        deferred.Stop();
        // Queued after Stop, so it must be dropped: five notices, not six.
        deferred.InterfaceEvent(kDeviceRemoveComplete);
        ASSERT_EQ(received.Notices().size(), 5u) << "round " << round;
    }
}

}  // namespace
}  // namespace qtc::platform
