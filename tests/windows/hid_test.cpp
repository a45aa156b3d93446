/*
 * Checks the HID layer of the system against the machine's own devices and against pipe devices
 * that stand in for controllers. Listing, queries and reads go to the real system, and a read test
 * is skipped where no interface opens. Notices are not waited for: a test registers a sink, then
 * sends WM_DEVICECHANGE itself to the window of its WindowsHidSystem. SendMessage returns once the
 * window has handled the message, so the Recorder behind the sink is looked at straight
 * afterwards. The registration has to come first, since the message is matched against those in
 * force when it arrives.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <vector>

#include "pipe_device.h"
#include "platform/services.h"
#include "platform/windows/event_windows.h"
#include "platform/windows/hid_windows.h"
#include "registered_interface.h"
#include "transport/discovery.h"

namespace qtc::platform {
namespace {

// The first interface the system lets us open for reading and writing; the machine's own
// devices, so a test that needs one is skipped where there is none.
struct OpenInterface {
    std::string path;
    // Null when the list failed or no interface on it would open; the path is then empty too.
    std::unique_ptr<HidFile> file;
};

// Tries the paths in listed order and stops at the first that opens. A failed listing looks the
// same to the caller as a machine without devices, so the read tests skip on both; only the
// listing test insists that the list itself succeeds.
OpenInterface FirstOpenable(WindowsHidSystem& hid) {
    const auto paths = hid.ListInterfaces();
    if (!paths) return {};
    for (const auto& path : *paths) {
        // The path is copied because the list ends with this call; the file is moved, which leaves
        // the caller as its one owner.
        if (auto file = hid.Open(path)) return {path, std::move(file)};
    }
    return {};
}

TEST(WindowsHid, ListsTheInterfacesAndAnswersTheirQueries) {
    WindowsHidSystem hid;
    const auto paths = hid.ListInterfaces();
    ASSERT_TRUE(paths.has_value());
    for (const auto& path : *paths) {
        SCOPED_TRACE(path);
        auto query = hid.OpenQuery(path);
        // An interface may refuse even a query, and that is no failure. One that does open must
        // give its attributes, while its caps may still be missing.
        if (!query) continue;
        EXPECT_TRUE(query->Attributes().has_value());
        const auto caps = query->Caps();
        if (caps) {
            // Usage page 0 is undefined in the HID usage tables, so a zero here would mean caps
            // that were never filled in.
            EXPECT_NE(caps->usage_page, 0);
        }
    }
    // Shaped like an interface path but naming nothing: both ways of opening must give null, and
    // Open must also say why.
    EXPECT_EQ(hid.OpenQuery("\\\\?\\hid#no-such-device#0"), nullptr);
    std::string why;
    EXPECT_EQ(hid.Open("\\\\?\\hid#no-such-device#0", &why), nullptr);
    EXPECT_EQ(why, "no such device");
}

// Wine and real machines have HID devices of their own: discovery reports none of them.
TEST(WindowsHid, DiscoveryReportsOnlySupportedControllers) {
    WindowsHidSystem hid;
    platform::Services services;
    services.hid = &hid;
    // Discovery takes no HID system as an argument and finds it through the installed services.
    // `hid` and `services` are declared earlier, so they are destroyed after this and stay valid
    // while installed.
    ScopedServices installed(services);
    int reported = 0;
    transport::EnumerateHidDevices(
        &reported, [](void* context, const char*, const char*, std::int32_t, std::int32_t) {
            // The lambda captures nothing, as it has to convert to a plain function pointer; the
            // count travels through the context pointer instead.
            ++*static_cast<int*>(context);
            return 1;
        });
    EXPECT_EQ(reported, 0);
    // The count printed tells a zero from an empty machine apart from a zero where devices were
    // there to be turned down. A failed listing prints as 0.
    std::printf("%zu HID interfaces on this machine, none of them a supported controller\n",
                hid.ListInterfaces().value_or(std::vector<std::string>{}).size());
}

std::string Lower(std::string text) {
    // tolower is undefined for negative values, which a plain char above 0x7F can be, hence the
    // step through unsigned char.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

TEST(WindowsHid, ListsOnlyTheInterfacesOfDevicesThatArePresent) {
    // Registered before the list is taken, otherwise its absence from the list would prove
    // nothing.
    RegisteredInterface absent;
    // An empty path would differ from each listed one, and the loop below would pass without
    // having tested anything.
    ASSERT_FALSE(absent.Path().empty()) << "no interface could be registered";
    WindowsHidSystem hid;
    const auto paths = hid.ListInterfaces();
    ASSERT_TRUE(paths.has_value());
    // Device paths do not depend on case, and the two sources may spell the same one differently;
    // both sides are lowered so that a difference in case cannot hide a match.
    for (const auto& path : *paths) EXPECT_NE(Lower(path), Lower(absent.Path()));
}

TEST(WindowsHid, AStopEndsAPendingReadEmptyAtOnce) {
    WindowsHidSystem hid;
    auto open = FirstOpenable(hid);
    if (!open.file) GTEST_SKIP() << "no HID interface can be opened here";
    auto completion = WindowsEvent::Make();
    auto stop = WindowsEvent::Make();
    // Set before the read, so no second thread is needed. The read must still start, and only then
    // give way to the stop.
    stop->Set();
    std::vector<std::uint8_t> buffer(64);
    // Nothing is typed or moved: the read is left pending, and the stop gives it up
    // long before its limit (an hour: past the test's own timeout).
    const auto result = open.file->Read(buffer, *completion, *stop, 3600000);
    // `started` with length 0 marks a read that was given up; a read that could not begin has
    // `started` false.
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.length, 0u);
}

TEST(WindowsHid, AReadWithoutDataEndsEmptyAtItsLimit) {
    WindowsHidSystem hid;
    auto open = FirstOpenable(hid);
    if (!open.file) GTEST_SKIP() << "no HID interface can be opened here";
    auto completion = WindowsEvent::Make();
    auto stop = WindowsEvent::Make();
    std::vector<std::uint8_t> buffer(64);
    // The stop is never set, so the 50 ms limit is what ends this read. The device has to stay
    // silent that long.
    const auto result = open.file->Read(buffer, *completion, *stop, 50);
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.length, 0u);
}

// Collects the notices handed to its sink. The mutex lets the sink run on a thread other than the
// one that reads the list.
class Recorder {
  public:
    // The sink holds a bare pointer to this Recorder, so a registration has to end before its
    // Recorder does.
    NoticeSink Sink() {
        return [this](const DeviceNotice& notice) {
            std::lock_guard lock(mutex_);
            notices_.push_back(notice);
        };
    }
    // Returns a copy made under the lock, so the caller can go through it while the sink may still
    // be adding.
    std::vector<DeviceNotice> Notices() {
        std::lock_guard lock(mutex_);
        return notices_;
    }

  private:
    std::mutex mutex_;
    std::vector<DeviceNotice> notices_;
};

// What the system sends when the device behind an open handle has gone.
void SendHandleRemoval(HWND window, PlatformHandle handle, HDEVNOTIFY watch) {
    // Zeroed first, so that the fields not set below go out as zero.
    DEV_BROADCAST_HANDLE notice{};
    notice.dbch_size = sizeof notice;
    notice.dbch_devicetype = DBT_DEVTYP_HANDLE;
    notice.dbch_handle = reinterpret_cast<HANDLE>(handle);
    notice.dbch_hdevnotify = watch;
    ::SendMessageA(window, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE,
                   reinterpret_cast<LPARAM>(&notice));
}

TEST(WindowsHid, AHandleRemovalReachesItsRegistrationOnceAndNeverAfterTheEnd) {
    WindowsHidSystem hid;
    auto open = FirstOpenable(hid);
    if (!open.file) GTEST_SKIP() << "no HID interface can be opened here";
    Recorder recorder;
    const auto handle = open.file->Handle();
    const auto registration = hid.RegisterHandleNotice(handle, recorder.Sink());
    ASSERT_NE(registration, 0u);
    ASSERT_NE(hid.NoticeWindow(), nullptr);

    const HDEVNOTIFY watch = hid.WatchOf(registration);
    ASSERT_NE(watch, nullptr);
    SendHandleRemoval(hid.NoticeWindow(), handle, watch);
    // The same removal a second time: the registration has had its one notice, so the count below
    // must stay 1.
    SendHandleRemoval(hid.NoticeWindow(), handle, watch);
    auto notices = recorder.Notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].event, kDeviceRemoveComplete);
    EXPECT_EQ(notices[0].device_type, kDeviceTypeHandle);
    EXPECT_EQ(notices[0].handle, handle);
    EXPECT_EQ(notices[0].registration, registration);

    // The removal did not end the registration: the first call still finds it and returns true,
    // the second finds nothing.
    EXPECT_TRUE(hid.UnregisterNotice(registration));
    EXPECT_FALSE(hid.UnregisterNotice(registration));
    // A fresh registration of the same handle is a new one, and the old gets nothing more.
    Recorder later;
    const auto again = hid.RegisterHandleNotice(handle, later.Sink());
    ASSERT_NE(again, 0u);
    EXPECT_NE(again, registration);
    // The old watch is stale; the new one reaches only the new registration.
    SendHandleRemoval(hid.NoticeWindow(), handle, watch);
    // Both messages carry the same handle and differ only in the watch. `later` must end with 1
    // notice, not 2, so a stale watch is not rescued by a handle that matches.
    SendHandleRemoval(hid.NoticeWindow(), handle, hid.WatchOf(again));
    EXPECT_EQ(recorder.Notices().size(), 1u);
    EXPECT_EQ(later.Notices().size(), 1u);
    EXPECT_TRUE(hid.UnregisterNotice(again));
}

// What a handle notice carries: the watch the registration set up, the handle, or both.
struct HandleNoticeCase {
    const char* name;
    // Sent as the wParam of WM_DEVICECHANGE.
    WPARAM event;
    // When false the field goes out null. Each case carries at least one of the two, as nothing
    // else in the message names the registration.
    bool carries_watch;
    bool carries_handle;
    // True expects exactly one notice at the first sink, false none; the second sink must stay
    // empty either way.
    bool delivered;
};

void PrintTo(const HandleNoticeCase& c, std::ostream* out) {
    *out << c.name;
}

class WindowsHidHandleNotice : public ::testing::TestWithParam<HandleNoticeCase> {};

// Two open files, each registered; one notice about the first reaches the first only.
TEST_P(WindowsHidHandleNotice, ReachesTheRegistrationItNames) {
    const auto& param = GetParam();
    WindowsHidSystem hid;
    pipes::PipeDevice first_device(hid);
    pipes::PipeDevice second_device(hid);
    ASSERT_TRUE(first_device.Ready() && second_device.Ready());
    Recorder first;
    Recorder second;
    const auto handle = first_device.File().Handle();
    const auto registration = hid.RegisterHandleNotice(handle, first.Sink());
    const auto other = hid.RegisterHandleNotice(second_device.File().Handle(), second.Sink());
    ASSERT_NE(registration, 0u);
    ASSERT_NE(other, 0u);
    const HDEVNOTIFY watch = hid.WatchOf(registration);
    ASSERT_NE(watch, nullptr);
    // With equal watches, a notice carrying the watch alone could not tell the two registrations
    // apart.
    EXPECT_NE(watch, hid.WatchOf(other));

    DEV_BROADCAST_HANDLE notice{};
    notice.dbch_size = sizeof notice;
    notice.dbch_devicetype = DBT_DEVTYP_HANDLE;
    notice.dbch_hdevnotify = param.carries_watch ? watch : nullptr;
    notice.dbch_handle = param.carries_handle ? reinterpret_cast<HANDLE>(handle) : nullptr;
    ::SendMessageA(hid.NoticeWindow(), WM_DEVICECHANGE, param.event,
                   reinterpret_cast<LPARAM>(&notice));

    const auto notices = first.Notices();
    EXPECT_TRUE(second.Notices().empty());
    ASSERT_EQ(notices.size(), param.delivered ? 1u : 0u);
    if (param.delivered) {
        EXPECT_EQ(notices[0].event, kDeviceRemoveComplete);
        EXPECT_EQ(notices[0].device_type, kDeviceTypeHandle);
        // Holds for TheWatchAlone too, where the message has a null handle: the handle in the
        // notice must then come from the registration.
        EXPECT_EQ(notices[0].handle, handle);
        EXPECT_EQ(notices[0].registration, registration);
    }
    EXPECT_TRUE(hid.UnregisterNotice(registration));
    EXPECT_EQ(hid.WatchOf(registration), nullptr);
    EXPECT_TRUE(hid.UnregisterNotice(other));
}

// The three removals arrive however they name the registration. The last two carry both watch and
// handle and still deliver nothing, so there the event decides.
INSTANTIATE_TEST_SUITE_P(
    Notices, WindowsHidHandleNotice,
    ::testing::Values(
        HandleNoticeCase{"TheWatchAlone", DBT_DEVICEREMOVECOMPLETE, true, false, true},
        HandleNoticeCase{"TheWatchAndTheHandle", DBT_DEVICEREMOVECOMPLETE, true, true, true},
        HandleNoticeCase{"TheHandleAlone", DBT_DEVICEREMOVECOMPLETE, false, true, true},
        HandleNoticeCase{"AQueryToRemove", DBT_DEVICEQUERYREMOVE, true, true, false},
        HandleNoticeCase{"ARemovalPending", DBT_DEVICEREMOVEPENDING, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A "safe removal" of a device whose file an update holds (registered for its removal) is
// refused; of any other device, or once the registration has ended, it is let through.
TEST(WindowsHid, AQueryToRemoveIsRefusedOnlyWhileTheDeviceFileIsWatched) {
    WindowsHidSystem hid;
    pipes::PipeDevice held(hid);
    pipes::PipeDevice other(hid);
    ASSERT_TRUE(held.Ready() && other.Ready());
    Recorder recorder;
    const auto handle = held.File().Handle();
    const auto registration = hid.RegisterHandleNotice(handle, recorder.Sink());
    ASSERT_NE(registration, 0u);
    const HDEVNOTIFY watch = hid.WatchOf(registration);
    // Returns the window's answer to the query: TRUE lets the removal go ahead,
    // BROADCAST_QUERY_DENY refuses it.
    const auto ask = [&](HDEVNOTIFY about_watch, PlatformHandle about_handle) {
        DEV_BROADCAST_HANDLE notice{};
        notice.dbch_size = sizeof notice;
        notice.dbch_devicetype = DBT_DEVTYP_HANDLE;
        notice.dbch_hdevnotify = about_watch;
        notice.dbch_handle = reinterpret_cast<HANDLE>(about_handle);
        return ::SendMessageA(hid.NoticeWindow(), WM_DEVICECHANGE, DBT_DEVICEQUERYREMOVE,
                              reinterpret_cast<LPARAM>(&notice));
    };
    EXPECT_EQ(ask(watch, handle), BROADCAST_QUERY_DENY);
    EXPECT_EQ(ask(watch, 0), BROADCAST_QUERY_DENY);
    EXPECT_EQ(ask(nullptr, handle), BROADCAST_QUERY_DENY);
    // This device's file is open as well but not registered; an open file alone does not block the
    // removal.
    EXPECT_EQ(ask(nullptr, other.File().Handle()), TRUE);
    EXPECT_TRUE(recorder.Notices().empty());  // a query is no removal
    EXPECT_TRUE(hid.UnregisterNotice(registration));
    // The very messages refused above now pass, though the file is still open: the refusal goes
    // with the registration.
    EXPECT_EQ(ask(watch, handle), TRUE);
    EXPECT_EQ(ask(nullptr, handle), TRUE);
}

TEST(WindowsHid, AnInterfaceNoticeReachesEveryInterfaceRegistration) {
    WindowsHidSystem hid;
    Recorder first;
    Recorder second;
    const auto a = hid.RegisterInterfaceNotice(first.Sink());
    const auto b = hid.RegisterInterfaceNotice(second.Sink());
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    // Class and name stay zero, so the sinks must be reached by the device type alone.
    DEV_BROADCAST_DEVICEINTERFACE_A notice{};
    notice.dbcc_size = sizeof notice;
    notice.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    ::SendMessageA(hid.NoticeWindow(), WM_DEVICECHANGE, DBT_DEVICEARRIVAL,
                   reinterpret_cast<LPARAM>(&notice));
    ASSERT_EQ(first.Notices().size(), 1u);
    EXPECT_EQ(first.Notices()[0].event, kDeviceArrival);
    EXPECT_EQ(first.Notices()[0].device_type, kDeviceTypeInterface);
    EXPECT_EQ(second.Notices().size(), 1u);
    EXPECT_TRUE(hid.UnregisterNotice(a));
    ::SendMessageA(hid.NoticeWindow(), WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE,
                   reinterpret_cast<LPARAM>(&notice));
    // The removal came after `a` had ended: the first stays at its one arrival, the second has
    // arrival and removal.
    EXPECT_EQ(first.Notices().size(), 1u);
    EXPECT_EQ(second.Notices().size(), 2u);
    EXPECT_TRUE(hid.UnregisterNotice(b));
}

TEST(WindowsHid, RegistrationsNeedAHandleAndASink) {
    WindowsHidSystem hid;
    Recorder recorder;
    // Registration numbers start above 0, which is kept for failure: a zero handle or an empty
    // sink gets it.
    EXPECT_EQ(hid.RegisterHandleNotice(0, recorder.Sink()), 0u);
    EXPECT_EQ(hid.RegisterInterfaceNotice({}), 0u);
    EXPECT_FALSE(hid.UnregisterNotice(12345));
}

}  // namespace
}  // namespace qtc::platform
