// Device notices from the emulator's HID system and from the scripted test device.
#include "platform/notices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "sim_fixture.h"
#include "support/scripted_device.h"

namespace qtc::test {
namespace {

using platform::DeviceNotice;
using platform::HidFile;
using platform::NoticeRegistration;
using platform::PlatformHandle;

// Shared with the sinks, so that a notice delivered while the system goes down finds it.
class Recorder {
  public:
    // The lambda holds a shared pointer to the recorder, so a sink that a HID system still keeps
    // leaves its recorder alive after the test has let go. The lock is needed because a notice may
    // be delivered while the test polls.
    platform::NoticeSink Sink() {
        return [self = shared_from_this_()](const DeviceNotice& notice) {
            std::lock_guard lock(self->mutex_);
            self->notices_.push_back(notice);
        };
    }
    // Returns a copy made under the lock, so a caller can walk it while more notices arrive. Two
    // calls may differ, so a test that compares several fields should take one snapshot and use
    // that.
    std::vector<DeviceNotice> Notices() const {
        std::lock_guard lock(mutex_);
        return notices_;
    }
    // Counts in a snapshot. Notices() takes the mutex, which is not recursive, so holding it here
    // as well would deadlock.
    std::size_t CountFor(NoticeRegistration registration) const {
        const auto all = Notices();
        return static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(), [&](const auto& n) { return n.registration == registration; }));
    }
    // A recorder has to be made here: Sink() depends on self_, which can be set only once a shared
    // pointer exists. With self_ empty, lock() would give null and the sink would write through
    // it.
    static std::shared_ptr<Recorder> Make() {
        auto recorder = std::make_shared<Recorder>();
        recorder->self_ = recorder;
        return recorder;
    }

  private:
    std::shared_ptr<Recorder> shared_from_this_() { return self_.lock(); }
    // Weak, because a recorder that owned itself would never be freed.
    std::weak_ptr<Recorder> self_;
    mutable std::mutex mutex_;
    std::vector<DeviceNotice> notices_;
};

// Each HID system with devices that can be made to leave.
struct SimSystem {
    sim::SimHid hid;
    // An interface registration gets one notice per collection, so a device that joins and leaves
    // gives 2 * 2 = 4 here and 2 * 1 = 2 in the scripted system.
    static constexpr std::size_t kInterfacesPerDevice = 2;
    // The long restart keeps a device that left from returning during the test, where its arrivals
    // would upset the exact notice counts.
    void AddDevice() { hid.Add(MustParse("restart=600s")); }
    std::string Path(std::size_t i) { return *hid.PathOf(i, sim::Collection::kVendor); }
    // A restart, as the restart command gives it.
    void Leave(std::size_t i) { hid.At(i).HostOutput(MakeReport({0x03, 0x02, 0x3A, 0xFF})); }
    void Clear() { hid.Clear(); }
};

// Has the same member names as SimSystem, because the typed tests reach either one through the
// template parameter. A member that a test uses must exist in both.
struct ScriptedSystem {
    ScriptedHid hid;
    std::vector<std::shared_ptr<ScriptedDevice>> devices;
    static constexpr std::size_t kInterfacesPerDevice = 1;
    void AddDevice() {
        // size() is read before the push, so the first device becomes number 0 and Path(0) and
        // Leave(0) both mean it.
        const auto path = "/test/device" + std::to_string(devices.size()) + "#col02";
        devices.push_back(hid.Add(path, ScriptedDevice::Info{0xF1E3, 0x1501, "Touch"}));
    }
    std::string Path(std::size_t i) { return "/test/device" + std::to_string(i) + "#col02"; }
    void Leave(std::size_t i) { devices.at(i)->Leave(); }
    void Clear() {}
};

// Each typed test runs once per system, with a fresh system, services and recorder every time.
template <typename System>
class HandleNotices : public ::testing::Test {
  protected:
    HandleNotices() : services_(&system_.hid, 100) {}
    // Clear() runs in the destructor body, so the devices go while the services and the recorder
    // still exist.
    ~HandleNotices() override { system_.Clear(); }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a
    // failure the caller still gets the null pointer.
    std::unique_ptr<HidFile> Open(std::size_t device) {
        auto file = system_.hid.Open(system_.Path(device), nullptr);
        EXPECT_NE(file, nullptr);
        return file;
    }
    // A registration of 0 means refusal, so a nonzero value is required before a test uses it to
    // tell notices apart.
    NoticeRegistration Register(const HidFile& file) {
        const auto registration =
            system_.hid.RegisterHandleNotice(file.Handle(), recorder_->Sink());
        EXPECT_NE(registration, 0u);
        return registration;
    }

    // Declared before services_, which is given the address of its hid: it is therefore built
    // first and destroyed last.
    System system_;
    TestServices services_;
    std::shared_ptr<Recorder> recorder_ = Recorder::Make();
};

using Systems = ::testing::Types<SimSystem, ScriptedSystem>;
TYPED_TEST_SUITE(HandleNotices, Systems);

// Device 0 has two open files with three live registrations (a and b on one file, c on the other)
// and device 1 has the marker. Each live registration must fire exactly once, with the handle of
// its own file.
TYPED_TEST(HandleNotices, OnePerRegistrationOfTheDepartedDevicesFiles) {
    auto& system = this->system_;
    system.AddDevice();
    system.AddDevice();
    auto first = this->Open(0);
    auto again = this->Open(0);
    auto other = this->Open(1);
    const auto a = this->Register(*first);
    const auto b = this->Register(*first);  // a second registration of the same file
    const auto c = this->Register(*again);
    const auto dropped = this->Register(*first);
    const auto marker = this->Register(*other);
    EXPECT_TRUE(system.hid.UnregisterNotice(dropped));
    // A registration can be removed once; the second attempt reports false.
    EXPECT_FALSE(system.hid.UnregisterNotice(dropped));

    system.Leave(0);
    ASSERT_TRUE(Eventually([&] { return this->recorder_->Notices().size() >= 3; }));
    // Notices come in order: once the other device's has come, nothing more of the first
    // departure can follow.
    system.Leave(1);
    ASSERT_TRUE(Eventually([&] { return this->recorder_->CountFor(marker) == 1; }));
    system.Leave(0);  // gone already: nothing new

    const auto notices = this->recorder_->Notices();
    // a, b, c and marker make four. The dropped registration and the repeated departure of device
    // 0 add none.
    ASSERT_EQ(notices.size(), 4u);
    for (const auto& expected :
         {std::pair{a, first->Handle()}, {b, first->Handle()}, {c, again->Handle()}}) {
        // Not a structured binding: clang 14 cannot capture one in the lambda below.
        const auto registration = expected.first;
        const auto handle = expected.second;
        EXPECT_EQ(this->recorder_->CountFor(registration), 1u) << registration;
        const auto it = std::find_if(notices.begin(), notices.end(),
                                     [&](const auto& n) { return n.registration == registration; });
        ASSERT_NE(it, notices.end());
        EXPECT_EQ(it->event, platform::kDeviceRemoveComplete);
        EXPECT_EQ(it->device_type, platform::kDeviceTypeHandle);
        EXPECT_EQ(it->handle, handle);
    }
    EXPECT_EQ(this->recorder_->CountFor(dropped), 0u);
    EXPECT_EQ(notices.back().handle, other->Handle());
}

TYPED_TEST(HandleNotices, OnlyOpenFilesCanBeWatchedAndALateWatchStillFires) {
    auto& system = this->system_;
    system.AddDevice();
    auto file = this->Open(0);
    auto closed = this->Open(0);
    // Read before the reset, since the number is needed after its file has gone.
    const PlatformHandle closed_handle = closed->Handle();
    closed.reset();
    // None of these names an open file: zero, the closed file's handle, and the number after the
    // open one's. Each must be refused with 0.
    for (const PlatformHandle handle : {PlatformHandle{0}, closed_handle, file->Handle() + 1}) {
        EXPECT_EQ(system.hid.RegisterHandleNotice(handle, this->recorder_->Sink()), 0u) << handle;
    }
    EXPECT_EQ(system.hid.RegisterHandleNotice(file->Handle(), nullptr), 0u);

    // Registered after its device has gone and its notices have been delivered (the
    // interface notice comes last): the notice comes all the same, once.
    auto departures = Recorder::Make();
    const auto interfaces = system.hid.RegisterInterfaceNotice(departures->Sink());
    system.Leave(0);
    ASSERT_TRUE(Eventually([&] {
        const auto all = departures->Notices();
        // Tests the last event, not a count, because the arrival may also have been queued and
        // reach this sink first.
        return !all.empty() && all.back().event == platform::kDeviceRemoveComplete;
    }));
    EXPECT_TRUE(system.hid.UnregisterNotice(interfaces));
    // The file is still open although its device has left, so the registration is accepted and
    // fires for the departure already past.
    const auto late = this->Register(*file);
    ASSERT_TRUE(Eventually([&] { return this->recorder_->CountFor(late) == 1; }));
    // The refused registrations were given this recorder's sink too, so a total of one also shows
    // that none of them fired.
    EXPECT_EQ(this->recorder_->Notices().size(), 1u);
}

TYPED_TEST(HandleNotices, AnInterfaceRegistrationSeesDevicesLeaveAndJoin) {
    auto& system = this->system_;
    constexpr auto n = TypeParam::kInterfacesPerDevice;
    // Registered before the device is added, so that the arrivals are seen as well.
    const auto registration = system.hid.RegisterInterfaceNotice(this->recorder_->Sink());
    ASSERT_NE(registration, 0u);
    system.AddDevice();
    system.Leave(0);
    ASSERT_TRUE(Eventually([&] { return this->recorder_->Notices().size() == 2 * n; }));
    const auto notices = this->recorder_->Notices();
    // The first n notices are arrivals and the next n removals: with n = 2, indices 0 and 1, then
    // 2 and 3.
    for (std::size_t i = 0; i < 2 * n; ++i) {
        EXPECT_EQ(notices[i].event,
                  i < n ? platform::kDeviceArrival : platform::kDeviceRemoveComplete);
        EXPECT_EQ(notices[i].device_type, platform::kDeviceTypeInterface);
        EXPECT_EQ(notices[i].registration, registration);
    }

    // Unregistered: nothing more, as a second registration's notices show.
    EXPECT_TRUE(system.hid.UnregisterNotice(registration));
    auto marker = Recorder::Make();
    const auto second = system.hid.RegisterInterfaceNotice(marker->Sink());
    system.AddDevice();
    // The second device's arrivals must reach the marker before the old recorder's total is read;
    // otherwise an unchanged total would prove nothing.
    ASSERT_TRUE(Eventually([&] { return marker->CountFor(second) == n; }));
    EXPECT_EQ(this->recorder_->Notices().size(), 2 * n);
}

// Every way an emulated controller leaves the bus gives its files' registrations their
// notice and the interface registrations one per collection.
struct LeaveCase {
    const char* what;
    const char* scenario;
    // Gets both the HID system and the open file, since some departures start from a report
    // written to the file and others from a direct call on the system.
    std::function<void(sim::SimHid&, HidFile&)> leave;
};

// GoogleTest finds this by argument type and shows the name in place of the raw bytes of the
// struct.
void PrintTo(const LeaveCase& c, std::ostream* os) {
    *os << c.what;
}

class EmulatorLeaves : public SimTest, public ::testing::WithParamInterface<LeaveCase> {};

// Both registrations feed one recorder and are told apart by their registration value.
TEST_P(EmulatorLeaves, WithItsRemovalNotices) {
    AddController(GetParam().scenario);
    auto recorder = Recorder::Make();
    auto file = hid_.Open(*hid_.PathOf(0, sim::Collection::kVendor), nullptr);
    ASSERT_NE(file, nullptr);
    const auto registration = hid_.RegisterHandleNotice(file->Handle(), recorder->Sink());
    const auto interfaces = hid_.RegisterInterfaceNotice(recorder->Sink());
    GetParam().leave(hid_, *file);
    // Filters by event as well, because arrivals queued when the controller was added may also
    // reach the interface registration.
    const auto removals = [&] {
        const auto all = recorder->Notices();
        return std::count_if(all.begin(), all.end(), [&](const auto& n) {
            return n.registration == interfaces && n.event == platform::kDeviceRemoveComplete;
        });
    };
    ASSERT_TRUE(Eventually([&] { return recorder->CountFor(registration) == 1; }));
    EXPECT_TRUE(Eventually([&] { return removals() == 2; }));
}

// The result of the write is not examined, because the cases judge the departure by its notices
// alone.
void Write(HidFile& file, std::initializer_list<std::uint8_t> bytes) {
    auto completion = platform::CreateEvent();
    file.Write(MakeReport(bytes), *completion, 2000);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, EmulatorLeaves,
    ::testing::Values(LeaveCase{"Restart", "",
                                [](sim::SimHid&, HidFile& f) {
                                    Write(f, {0x03, 0x02, 0x3A, 0xFF});
                                }},
                      LeaveCase{"RestartLeavingLater", "resetleave=1s",
                                [](sim::SimHid&, HidFile& f) {
                                    // The same restart command, but the controller leaves only
                                    // after the resetleave delay, so the notices must follow the
                                    // departure and not the command.
                                    Write(f, {0x03, 0x02, 0x3A, 0xFF});
                                }},
                      LeaveCase{"LeaveFault", "leave=45",
                                [](sim::SimHid&, HidFile& f) {
                                    // The fault is tied to command 45, so this report is what sets
                                    // it off.
                                    Write(f, {3, 1, 0x45});
                                }},
                      LeaveCase{"UnplugFault", "unplug=45",
                                [](sim::SimHid&, HidFile& f) {
                                    Write(f, {3, 1, 0x45});
                                }},
                      LeaveCase{"Unplug", "",
                                [](sim::SimHid& hid, HidFile&) { hid.At(0).Unplug(); }},
                      LeaveCase{"Clear", "", [](sim::SimHid& hid, HidFile&) { hid.Clear(); }}));

TEST_F(SimTest, TheControllersReturnIsAnnounced) {
    auto& controller = AddController();
    auto recorder = Recorder::Make();
    const auto interfaces = hid_.RegisterInterfaceNotice(recorder->Sink());
    controller.Unplug();
    controller.Replug();
    // The arrivals of the Add may or may not come first: they were queued before.
    const auto last_four = [&] {
        std::vector<std::uint32_t> events;
        for (const auto& n : recorder->Notices()) events.push_back(n.event);
        // Keeps the newest four: arrival, arrival, removal, removal, arrival, arrival is cut to
        // removal, removal, arrival, arrival. Shorter lists stay whole and cannot match yet.
        if (events.size() > 4) events.erase(events.begin(), events.end() - 4);
        return events;
    };
    const std::vector<std::uint32_t> expected{platform::kDeviceRemoveComplete,
                                              platform::kDeviceRemoveComplete,
                                              platform::kDeviceArrival, platform::kDeviceArrival};
    EXPECT_TRUE(Eventually([&] { return last_four() == expected; }));
    // There is one registration, so every notice recorded must carry its value.
    EXPECT_EQ(recorder->CountFor(interfaces), recorder->Notices().size());
}

}  // namespace
}  // namespace qtc::test
