#include "transport/hid_touch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "protocol/frame.h"
#include "support/scripted_device.h"
#include "support/test_services.h"

namespace qtc {
namespace {

using std::chrono::milliseconds;
using test::Bytes;
using test::MakeReport;
using test::ScriptedDevice;
using transport::CHidTouch;
using transport::Report;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kPath = "/test/0003:F1E3:1501.0001/hidraw/hidraw0#vendor";

// Waits (in real time, bounded) until `done` holds; tests only.
template <typename F>
bool Eventually(F done, milliseconds limit = milliseconds(5000)) {
    const auto end = SteadyClock::now() + limit;
    while (!done()) {
        if (SteadyClock::now() > end) return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

// Counts the reads started on its files: once a read has started after the one that took
// a reply, the port thread has dispatched that reply.
class CountingHid : public platform::HidSystem {
  public:
    explicit CountingHid(platform::HidSystem& inner) : inner_(inner) {}
    std::size_t ReadsStarted() const { return reads_.load(); }

    std::optional<std::vector<std::string>> ListInterfaces() override {
        return inner_.ListInterfaces();
    }
    std::unique_ptr<platform::HidQuery> OpenQuery(const std::string& path) override {
        return inner_.OpenQuery(path);
    }
    std::unique_ptr<platform::HidFile> Open(const std::string& path, std::string* why) override {
        auto file = inner_.Open(path, why);
        if (!file) return nullptr;
        return std::make_unique<File>(std::move(file), reads_);
    }
    platform::NoticeRegistration RegisterHandleNotice(platform::PlatformHandle handle,
                                                      platform::NoticeSink sink) override {
        return inner_.RegisterHandleNotice(handle, std::move(sink));
    }
    platform::NoticeRegistration RegisterInterfaceNotice(platform::NoticeSink sink) override {
        return inner_.RegisterInterfaceNotice(std::move(sink));
    }
    bool UnregisterNotice(platform::NoticeRegistration registration) override {
        return inner_.UnregisterNotice(registration);
    }

  private:
    class File : public platform::HidFile {
      public:
        File(std::unique_ptr<platform::HidFile> inner, std::atomic<std::size_t>& reads)
            : inner_(std::move(inner)), reads_(reads) {}
        platform::PlatformHandle Handle() const override { return inner_->Handle(); }
        std::size_t Write(std::span<const std::uint8_t> report, platform::Event& completion,
                          platform::Millis limit) override {
            return inner_->Write(report, completion, limit);
        }
        platform::ReadResult Read(std::span<std::uint8_t> buffer, platform::Event& completion,
                                  const platform::Event& stop, platform::Millis limit) override {
            ++reads_;
            return inner_->Read(buffer, completion, stop, limit);
        }
        std::string LastError() const override { return inner_->LastError(); }

      private:
        std::unique_ptr<platform::HidFile> inner_;
        std::atomic<std::size_t>& reads_;
    };
    platform::HidSystem& inner_;
    std::atomic<std::size_t> reads_{0};
};

class SpineTest : public ::testing::Test {
  protected:
    explicit SpineTest(std::uint32_t divisor = 100) : services_(&counting_, divisor) {}

    std::shared_ptr<ScriptedDevice> AddDevice() {
        return hid_.Add(kPath, ScriptedDevice::Info{0xF1E3, 0x1501, "Touch"});
    }
    std::unique_ptr<CHidTouch> OpenChannel(std::int32_t in = 64, std::int32_t out = 64) {
        return CHidTouch::Open(kPath, in, out);
    }
    // Exchange of command 0x45 awaiting 0x45 (any sub-code) into `reply`.
    int ExchangeE(CHidTouch& channel, Report& reply, platform::Millis limit = 3000) {
        const auto command = protocol::BuildCommand(0x45);
        return channel.ExchangeReport(command, channel.OutputReportLength(), 0x45, &reply,
                                      &CHidTouch::CopyReply, limit);
    }

    // Closes `channel`, failing (and ending the test program) when that takes longer
    // than `limit`: a port thread that ignores its stop would otherwise hang the test until
    // CTest's limit. Every test closes its channels through it.
    static int CloseWithin(CHidTouch& channel, milliseconds limit = milliseconds(10000)) {
        auto done = std::make_shared<std::promise<int>>();
        auto result = done->get_future();
        std::thread([&channel, done] { done->set_value(channel.CloseChannel()); }).detach();
        if (result.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "CloseChannel did not return within " << limit.count() << " ms";
            std::fflush(nullptr);
            std::_Exit(1);
        }
        return result.get();
    }

    test::ScriptedHid hid_;
    CountingHid counting_{hid_};
    test::TestServices services_;
};

const Bytes kReplyE = MakeReport({0x03, 0x06, 0x45, 0x31, 0x2E, 0x32, 0x31, 0x33});

TEST_F(SpineTest, ReplyBeforeTheWaitCompletesAtOnce) {
    auto device = AddDevice();
    // The rule answers inside the write and holds the write until the port thread has
    // dispatched the reply: it is there before the wait begins, every time.
    device->SetRule([this](ScriptedDevice& d, auto) {
        d.PushInput(kReplyE);
        ASSERT_TRUE(Eventually([&] { return d.PendingInputs() == 0; }));
        const auto taken_by = counting_.ReadsStarted();
        ASSERT_TRUE(Eventually([&] { return counting_.ReadsStarted() > taken_by; }));
    });
    auto channel = OpenChannel();
    ASSERT_NE(channel, nullptr);
    // At once: the wait ends on the reply, never at its limit (10 s here), however slow the
    // machine; a completion that is never signalled would still end with the reply copied.
    std::atomic<bool> timed_out{false};
    services_.events.on_timeout = [&](const platform::Event&) { timed_out = true; };
    Report reply{};
    const auto start = SteadyClock::now();
    EXPECT_EQ(ExchangeE(*channel, reply, 1000000), 1);
    EXPECT_LT(SteadyClock::now() - start, milliseconds(5000));
    EXPECT_FALSE(timed_out);
    services_.events.on_timeout = nullptr;
    EXPECT_TRUE(std::equal(kReplyE.begin(), kReplyE.end(), reply.begin()));
    EXPECT_EQ(channel->WaiterCount(), 0u);

    // The command went out as 03 01 45 and 61 zeros.
    const auto written = device->Written();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], MakeReport({0x03, 0x01, 0x45}));
    CloseWithin(*channel);
}

TEST_F(SpineTest, ReplyDeliveredAfterTheLimitBeforeRemovalCounts) {
    auto device = AddDevice();
    auto channel = OpenChannel();
    // When the exchange's wait times out, deliver the reply and let the port thread
    // complete the record before the exchange goes on to remove its waiter; once only, as
    // this wait times out too when a completion is never signalled.
    services_.events.on_timeout = [&, once = true](const platform::Event& completion) mutable {
        if (!std::exchange(once, false)) return;
        device->PushInput(kReplyE);
        completion.Wait(100000);
    };
    Report reply{};
    EXPECT_EQ(ExchangeE(*channel, reply), 1);
    EXPECT_EQ(reply[2], 0x45);
    EXPECT_EQ(reply[3], 0x31);
    services_.events.on_timeout = nullptr;
    CloseWithin(*channel);
}

TEST_F(SpineTest, LateReplyCompletesTheNextAttemptAndIsDroppedOtherwise) {
    auto device = AddDevice();
    int writes = 0;
    device->SetRule([&](ScriptedDevice& d, auto) {
        if (++writes == 1) d.PushInputAfter(6000, kReplyE);  // after the first wait ended
    });
    auto channel = OpenChannel();
    Report first{}, second{};
    EXPECT_EQ(ExchangeE(*channel, first, 3000), 0);
    EXPECT_EQ(first, Report{});             // untouched on failure
    EXPECT_EQ(channel->WaiterCount(), 0u);  // a timed-out exchange leaves no waiter
    EXPECT_EQ(ExchangeE(*channel, second, 10000), 1);
    EXPECT_EQ(second[2], 0x45);
    CloseWithin(*channel);
}

TEST_F(SpineTest, ReplyAfterEmptyReadWaitsStillArrives) {
    auto device = AddDevice();
    // Two of the port thread's 2000 ms read waits pass empty before the reply comes. It
    // ends the exchange's wait as it comes, not the limit (10 s here): a lost wake-up fails.
    device->SetRule([](ScriptedDevice& d, auto) { d.PushInputAfter(5000, kReplyE); });
    auto channel = OpenChannel();
    std::atomic<bool> timed_out{false};
    services_.events.on_timeout = [&](const platform::Event&) { timed_out = true; };
    Report reply{};
    const auto start = SteadyClock::now();
    EXPECT_EQ(ExchangeE(*channel, reply, 1000000), 1);
    EXPECT_LT(SteadyClock::now() - start, milliseconds(5000));
    EXPECT_FALSE(timed_out);
    services_.events.on_timeout = nullptr;
    CloseWithin(*channel);
}

TEST_F(SpineTest, TheCompletionIsSignalledWithTheChannelLockReleased) {
    // Whenever an event is set, another thread must be able to take the channel lock: a
    // completion signalled under it wakes a thread that blocks on it at once.
    auto device = AddDevice();
    device->SetRule([](ScriptedDevice& d, auto) { d.PushInput(kReplyE); });
    std::atomic<CHidTouch*> watched{nullptr};
    std::atomic<int> sets{0}, under_lock{0};
    std::vector<std::future<std::size_t>> probes;
    std::mutex probes_mutex;
    services_.events.on_set = [&](const platform::Event&) {
        CHidTouch* channel = watched.load();
        if (!channel || under_lock.load() > 0) return;
        ++sets;
        auto done = std::make_shared<std::promise<std::size_t>>();
        auto probe = done->get_future();
        // Detached: while the lock is held it can only finish after Set has returned.
        std::thread([channel, done] { done->set_value(channel->WaiterCount()); }).detach();
        if (probe.wait_for(milliseconds(10000)) != std::future_status::ready) ++under_lock;
        std::lock_guard lock(probes_mutex);
        probes.push_back(std::move(probe));
    };
    auto channel = OpenChannel();
    ASSERT_NE(channel, nullptr);
    watched = channel.get();
    Report reply{};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ExchangeE(*channel, reply), 1);
    watched = nullptr;
    EXPECT_GE(sets.load(), 3);
    EXPECT_EQ(under_lock.load(), 0);
    {
        std::lock_guard lock(probes_mutex);
        for (auto& probe : probes)
            EXPECT_EQ(probe.wait_for(milliseconds(10000)), std::future_status::ready);
    }
    channel->CloseChannel();
    services_.events.on_set = nullptr;
}

struct Order {
    std::vector<int> seen;
};
int First(void* ctx, std::span<const std::uint8_t>) {
    static_cast<Order*>(ctx)->seen.push_back(1);
    return 1;
}
int Second(void* ctx, std::span<const std::uint8_t>) {
    static_cast<Order*>(ctx)->seen.push_back(2);
    return 1;
}

TEST_F(SpineTest, WaitersOnOneReplyAreNotifiedInRegistrationOrder) {
    AddDevice();
    auto channel = OpenChannel();
    CloseWithin(*channel);  // dispatch by hand, no port thread
    Order order;
    auto* a = channel->AddWaiter(&order, 0x39, 0x01, &First);
    auto* b = channel->AddWaiter(&order, 0x39, &Second);
    const Bytes sub1 = MakeReport({0x03, 0x03, 0x39, 0x01});
    const Bytes sub2 = MakeReport({0x03, 0x03, 0x39, 0x02});
    EXPECT_EQ(channel->DispatchReply(0x39, sub1), 1);
    EXPECT_EQ(order.seen, (std::vector<int>{1, 2}));
    EXPECT_EQ(channel->DispatchReply(0x39, sub2), 1);  // only the wildcard takes it
    EXPECT_EQ(order.seen, (std::vector<int>{1, 2, 2}));
    EXPECT_EQ(channel->DispatchReply(0x3A, sub1), 0);

    EXPECT_EQ(channel->RemoveWaiter(a), 1);
    EXPECT_EQ(channel->RemoveWaiter(a), 0);  // unknown now: nothing destroyed
    EXPECT_EQ(channel->WaiterCount(), 1u);
    EXPECT_EQ(channel->RemoveWaiter(nullptr), 0);
    EXPECT_EQ(channel->RemoveWaiter(b), 1);
    EXPECT_EQ(channel->WaiterCount(), 0u);
}

TEST_F(SpineTest, TwoExchangesOnOneCodeBothCompleteOnOneReply) {
    auto device = AddDevice();
    std::atomic<int> writes{0};
    device->SetRule([&](ScriptedDevice& d, auto) {
        if (++writes == 2) d.PushInput(kReplyE);
    });
    auto channel = OpenChannel();
    Report a{}, b{};
    int result_a = 0;
    std::thread other([&] { result_a = ExchangeE(*channel, a, 100000); });
    ASSERT_TRUE(Eventually([&] { return writes.load() == 1; }));
    EXPECT_EQ(ExchangeE(*channel, b, 100000), 1);
    other.join();
    EXPECT_EQ(result_a, 1);
    EXPECT_EQ(a, b);
    EXPECT_EQ(device->PendingInputs(), 0u);
    CloseWithin(*channel);
}

TEST_F(SpineTest, TouchReportsAndOtherSubCodesNeverComplete) {
    auto device = AddDevice();
    device->SetRule([](ScriptedDevice& d, std::span<const std::uint8_t> w) {
        d.PushInput(MakeReport({0x03, 0x85, w[2], 0x01}));  // touch report
        d.PushInput(MakeReport({0x03, 0x03, w[2], 0x02}));  // wrong sub-code
        d.PushInput(MakeReport({0x03, 0x03, 0x46, 0x01}));  // another code
    });
    auto channel = OpenChannel();
    const auto query = protocol::BuildCommand(0x39, {0x00});
    Report reply{};
    EXPECT_EQ(channel->ExchangeReport(query, 64, 0x39, 0x01, &reply, &CHidTouch::CopyReply, 3000),
              0);
    EXPECT_EQ(reply, Report{});
    EXPECT_TRUE(Eventually([&] { return device->PendingInputs() == 0; }));
    CloseWithin(*channel);
}

TEST_F(SpineTest, DeviceLeavingDuringAnExchangeFailsItWithoutAStaleReply) {
    auto device = AddDevice();
    int writes = 0;
    device->SetRule([&](ScriptedDevice& d, auto) {
        if (++writes == 1) {
            d.PushInput(kReplyE);  // the port thread's buffer holds a reply from now on
        } else {
            d.Leave();
        }
    });
    auto channel = OpenChannel();
    Report first{}, second{};
    ASSERT_EQ(ExchangeE(*channel, first), 1);
    EXPECT_EQ(ExchangeE(*channel, second), 0);
    EXPECT_EQ(second, Report{});
    EXPECT_EQ(channel->WaiterCount(), 0u);
    EXPECT_TRUE(Eventually([&] { return !channel->PortThreadRunning(); }));
    EXPECT_EQ(CloseWithin(*channel), 1);
}

// What the channel keeps of its last failure: the step, the file's own words and the path,
// traced as it happens; a write that goes out again ends it.
TEST_F(SpineTest, TheLastReasonNamesTheStepTheCauseAndThePath) {
    const std::string path = std::string(" (") + kPath + ")";
    struct Case {
        const char* name;
        std::function<void(ScriptedDevice&)> fault;
        std::string reason;
    } cases[] = {
        {"failed write",
         [](ScriptedDevice& d) { d.SetWriteMode(ScriptedDevice::WriteMode::kFail); },
         "write report 45: the script fails every write" + path},
        {"no reply", [](ScriptedDevice&) {},
         "exchange of report 45: no reply 45 within 3000 ms" + path},
        {"device gone", [](ScriptedDevice& d) { d.Leave(); },
         "write report 45: the device has gone" + path},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = AddDevice();
        auto channel = OpenChannel();
        ASSERT_TRUE(channel);
        EXPECT_EQ(channel->LastReason(), "");
        c.fault(*device);
        // The port thread's read tells of a departure first; the write's reason follows it.
        if (device->Gone()) {
            ASSERT_TRUE(Eventually([&] { return !channel->LastReason().empty(); }));
            EXPECT_EQ(channel->LastReason(), "read report: the device has gone" + path);
        }
        Report reply{};
        EXPECT_EQ(ExchangeE(*channel, reply), 0);
        EXPECT_EQ(channel->LastReason(), c.reason);
        const auto traced = services_.trace.Lines();
        EXPECT_NE(std::find(traced.begin(), traced.end(), c.reason), traced.end());
        if (std::string(c.name) == "failed write") {
            device->SetWriteMode(ScriptedDevice::WriteMode::kNormal);
            device->SetRule([](ScriptedDevice& d, auto) { d.PushInput(kReplyE); });
            EXPECT_EQ(ExchangeE(*channel, reply), 1);
            EXPECT_EQ(channel->LastReason(), "");
        }
        EXPECT_EQ(CloseWithin(*channel), 1);
        hid_.Remove(kPath);
    }
}

TEST_F(SpineTest, OutputLengthBeyondTheBufferIsZeroPadded) {
    auto device = AddDevice();
    auto channel = OpenChannel(64, 70);
    const auto command = protocol::BuildCommand(0x45);
    EXPECT_EQ(channel->WriteReport(command, 70), 70);
    const auto written = device->Written();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], MakeReport({0x03, 0x01, 0x45}, 70));
    EXPECT_EQ(channel->WriteReport(command, 0), 0);
    CloseWithin(*channel);
}

TEST(CopyReply, NeverWritesMoreThan64Bytes) {
    struct {
        Report destination;
        std::array<std::uint8_t, 16> guard;
    } frame{};
    std::vector<std::uint8_t> long_report(70, 0xAB);
    EXPECT_EQ(CHidTouch::CopyReply(&frame.destination, long_report), 1);
    EXPECT_EQ(frame.destination[63], 0xAB);
    EXPECT_EQ(frame.guard, (std::array<std::uint8_t, 16>{}));
    EXPECT_EQ(CHidTouch::CopyReply(nullptr, long_report), 0);
}

TEST_F(SpineTest, InputLengthOutsideFourTo64NeverReceives) {
    auto device = AddDevice();
    device->SetRule([](ScriptedDevice& d, auto) { d.PushInput(kReplyE); });
    for (const std::int32_t length : {3, 65}) {
        SCOPED_TRACE(length);
        auto channel = OpenChannel(length, 64);
        ASSERT_NE(channel, nullptr);
        EXPECT_NE(channel->DeviceHandle(), 0);
        Report reply{};
        EXPECT_EQ(ExchangeE(*channel, reply), 0);
        EXPECT_EQ(ExchangeE(*channel, reply), 0);
        EXPECT_FALSE(channel->PortThreadRunning());
        CloseWithin(*channel);
    }
}

TEST_F(SpineTest, DeviceLeavingTheBusEndsThePortThreadAfterQueuedReports) {
    auto device = AddDevice();
    auto channel = OpenChannel();
    ASSERT_TRUE(Eventually([&] { return channel->PortThreadRunning(); }));
    Order order;
    channel->AddWaiter(&order, 0x45, &First);
    device->PushInput(kReplyE);
    device->Leave();
    ASSERT_TRUE(Eventually([&] { return !channel->PortThreadRunning(); }));
    EXPECT_EQ(order.seen, std::vector<int>{1});  // the queued reply was still delivered
    Report reply{};
    EXPECT_EQ(ExchangeE(*channel, reply), 0);
    EXPECT_NE(channel->DeviceHandle(), 0);
    EXPECT_EQ(CloseWithin(*channel), 1);
}

TEST_F(SpineTest, StartTwiceMakesOneThreadAndStopWithoutThreadReturnsOne) {
    AddDevice();
    auto channel = OpenChannel();
    EXPECT_EQ(services_.threads.created.load(), 1);
    EXPECT_EQ(channel->StartPortThread(), 1);
    EXPECT_EQ(services_.threads.created.load(), 1);
    EXPECT_EQ(channel->StopPortThread(), 1);
    EXPECT_EQ(channel->StopPortThread(), 1);
    EXPECT_EQ(CloseWithin(*channel), 1);
}

TEST_F(SpineTest, PlatformFailures) {
    auto device = AddDevice();
    device->SetRule([](ScriptedDevice& d, auto) { d.PushInput(kReplyE); });

    // No stop event: no channel.
    services_.events.FailFrom(1);
    EXPECT_EQ(OpenChannel(), nullptr);
    services_.events.FailFrom(0);

    // No port thread: a handle, but nothing is ever received.
    services_.threads.fail = true;
    auto silent = OpenChannel();
    services_.threads.fail = false;
    ASSERT_NE(silent, nullptr);
    EXPECT_EQ(silent->StartPortThread(), 1);  // a later start may succeed
    CloseWithin(*silent);

    auto channel = OpenChannel();
    ASSERT_TRUE(Eventually([&] { return channel->PortThreadRunning(); }));
    // No completion event for the exchange: 0, nothing sent. The port thread's next
    // read cannot make its event either and ends the thread.
    services_.events.FailFrom(1);
    Report reply{};
    const auto before = device->WriteCalls();
    EXPECT_EQ(ExchangeE(*channel, reply), 0);
    EXPECT_EQ(device->WriteCalls(), before);
    const auto command = protocol::BuildCommand(0x45);
    EXPECT_EQ(channel->WriteReport(command, 64), 0);
    EXPECT_TRUE(Eventually([&] { return !channel->PortThreadRunning(); }));
    services_.events.FailFrom(0);
    CloseWithin(*channel);
}

TEST_F(SpineTest, UnknownPathOpensNothing) {
    EXPECT_EQ(CHidTouch::Open("/test/none", 64, 64), nullptr);
    EXPECT_EQ(CHidTouch::Open(nullptr, 64, 64), nullptr);
}

// These run in real time: they check the protocol's own figures.
class SpineRealTimeTest : public SpineTest {
  protected:
    SpineRealTimeTest() : SpineTest(1) {}
};

TEST_F(SpineRealTimeTest, FailedWriteReturnsAtOnceWithoutWaiting) {
    auto device = AddDevice();
    device->SetWriteMode(ScriptedDevice::WriteMode::kFail);
    auto channel = OpenChannel();
    Report reply{};
    const auto start = SteadyClock::now();
    EXPECT_EQ(ExchangeE(*channel, reply, 10000), 0);
    EXPECT_LT(SteadyClock::now() - start, milliseconds(5000));
    EXPECT_EQ(channel->WaiterCount(), 0u);
    CloseWithin(*channel);
}

TEST_F(SpineRealTimeTest, StalledWriteGivesUpAfterTwoSeconds) {
    auto device = AddDevice();
    device->SetWriteMode(ScriptedDevice::WriteMode::kStall);
    auto channel = OpenChannel();
    Report reply{};
    const auto start = SteadyClock::now();
    EXPECT_EQ(ExchangeE(*channel, reply, 10000), 0);
    const auto took = SteadyClock::now() - start;
    EXPECT_GE(took, milliseconds(2000));
    EXPECT_LT(took, milliseconds(10000));  // returned without the reply wait
    CloseWithin(*channel);
}

TEST_F(SpineRealTimeTest, StoppingEndsAPendingReadAtOnce) {
    AddDevice();
    auto channel = OpenChannel();
    ASSERT_TRUE(Eventually([&] { return channel->PortThreadRunning(); }));
    std::this_thread::sleep_for(milliseconds(50));  // the 2000 ms read wait is under way
    const auto start = SteadyClock::now();
    EXPECT_EQ(CloseWithin(*channel), 1);
    EXPECT_LT(SteadyClock::now() - start, milliseconds(1500));
    EXPECT_FALSE(channel->PortThreadRunning());
}

}  // namespace
}  // namespace qtc
