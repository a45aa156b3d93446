/*
 * Drives CHidTouch through a hidraw interface whose node belongs to the fixture's sysfs tree,
 * while the test plays the device at the node's peer end. Commands written by the channel are read
 * at the peer, and reports sent there travel back to the waiting exchange. The cases cover which
 * report may end an exchange and what is left of the channel once the peer has closed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/linux/hidraw_sysfs.h"
#include "platform/linux/hidraw_system.h"
#include "support/sysfs_tree.h"
#include "support/test_services.h"
#include "transport/hid_touch.h"

namespace qtc::test {
namespace {

using std::chrono::milliseconds;
using transport::CHidTouch;
using Bytes = std::vector<std::uint8_t>;

// Pads to the 64 bytes the channels are opened with. The list must not be longer than that,
// because std::copy does not check the end of its target.
Bytes Report(std::initializer_list<std::uint8_t> head) {
    Bytes report(64, 0);
    std::copy(head.begin(), head.end(), report.begin());
    return report;
}

// Tests the condition before the clock, so it is tried at least once even with a limit of zero.
template <typename F>
bool Eventually(F done, milliseconds limit = milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

// A digitizer touch report carrying the awaited reply code where a reply has it, and a
// touch report of the command collection: neither is a reply.
const Bytes kDigitizerTouch = Report({0x01, 0x05, 0x45, 0x31});
// Shares report ID 3 with kReply, so the ID cannot tell them apart; the second byte, 0x85 against
// 0x06, can.
const Bytes kVendorTouch = Report({0x03, 0x85, 0x45, 0x31});
const Bytes kReply = Report({0x03, 0x06, 0x45, 0x31, 0x2E, 0x32, 0x31, 0x33});
const Bytes kCommand = Report({0x03, 0x01, 0x45});

class HidrawChannelTest : public ::testing::Test {
  protected:
    HidrawChannelTest() : hid_(tree_.root(), tree_.dev_dir(), tree_.Opener()), services_(&hid_) {
        tree_.Add(3, {"0003:F1E3:1501.0004", SysfsTree::Uevent(3, 0xF1E3, 0x1501, "Touch"),
                      ControllerDescriptor()});
        path_ = platform::hidraw::FormatInterfacePath({tree_.dev_dir(), 3, {3, 0xF1E3, 0x1501}, 2});
    }
    int Exchange(CHidTouch& channel, transport::Report& reply, platform::Millis limit = 3000) {
        return channel.ExchangeReport(kCommand, channel.OutputReportLength(), 0x45, &reply,
                                      &CHidTouch::CopyReply, limit);
    }

    // Declaration order matters: hid_ is built from tree_, and services_ takes a pointer to hid_.
    SysfsTree tree_;
    platform::HidrawSystem hid_;
    TestServices services_;
    std::string path_;
};

TEST_F(HidrawChannelTest, ExchangeCompletesOnlyWithTheReply) {
    auto channel = CHidTouch::Open(path_.c_str(), 64, 64);
    ASSERT_NE(channel, nullptr);
    EXPECT_GE(channel->DeviceHandle(), 3);
    const int peer = tree_.Peer(3);

    // The reply must end the wait, not its limit (10 s here), which would still find the
    // reply copied.
    std::atomic<bool> timed_out{false};
    services_.events.on_timeout = [&](const platform::Event&) { timed_out = true; };
    transport::Report reply{};
    const auto start = std::chrono::steady_clock::now();
    // The exchange blocks until it has its reply, so it needs a thread of its own while this one
    // acts as the device.
    auto exchange =
        std::async(std::launch::async, [&] { return Exchange(*channel, reply, 1000000); });
    const auto command = ReceiveReport(peer, milliseconds(10000));
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(*command, kCommand);
    ASSERT_TRUE(SendReport(peer, kDigitizerTouch));
    ASSERT_TRUE(SendReport(peer, kVendorTouch));
    ASSERT_TRUE(SendReport(peer, kReply));
    EXPECT_EQ(exchange.get(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
    EXPECT_FALSE(timed_out);
    // The hook refers to a local variable, and the next exchange is meant to run into its limit.
    services_.events.on_timeout = nullptr;
    EXPECT_TRUE(std::equal(kReply.begin(), kReply.end(), reply.begin()));

    {
        // Touch reports alone never complete an exchange.
        AnsweringPeer device(peer, [n = 0](std::span<const std::uint8_t>) mutable {
            return ++n % 2 ? kDigitizerTouch : kVendorTouch;
        });
        // Cleared so that a zero first byte afterwards proves that nothing was copied; kReply
        // would leave 3 there.
        reply.fill(0);
        EXPECT_EQ(Exchange(*channel, reply, 10000), 0);
        EXPECT_EQ(reply[0], 0);
        EXPECT_TRUE(Eventually([&] { return device.Received() == 1; }));
    }
    channel->CloseChannel();
}

TEST_F(HidrawChannelTest, DeviceLeavingEndsThePortThread) {
    auto channel = CHidTouch::Open(path_.c_str(), 64, 64);
    ASSERT_NE(channel, nullptr);
    // Without this wait, the check for a stopped thread below could pass before the thread had
    // even started.
    ASSERT_TRUE(Eventually([&] { return channel->PortThreadRunning(); }));
    tree_.ClosePeer(3);
    EXPECT_TRUE(Eventually([&] { return !channel->PortThreadRunning(); }));
    EXPECT_EQ(channel->WriteReport(kCommand, 64), 0);
    transport::Report reply{};
    EXPECT_EQ(Exchange(*channel, reply), 0);
    channel->CloseChannel();
}

}  // namespace
}  // namespace qtc::test
