// The device channel on the Windows device file: its port thread's overlapped read pending
// while the issuing thread writes, through a named pipe in place of the device.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "pipe_device.h"
#include "platform/services.h"
#include "transport/hid_touch.h"

namespace qtc::platform {
namespace {

using namespace std::chrono_literals;
using pipes::Bytes;

TEST(WindowsChannel, AnExchangeSendsTheWholeCommandAndEndsAtItsReplyNotATouchReport) {
    pipes::Watchdog watchdog(30s);
    pipes::PipeDevice device(pipes::kPipeRoom);
    auto channel = transport::CHidTouch::Open(device.Path().c_str(), 64, 64);
    ASSERT_TRUE(channel);
    ASSERT_TRUE(device.Connected());

    Bytes command = pipes::Report(0x80);
    command[1] = 0x03;  // length, then code and sub-code
    command[2] = 0x3A;
    command[3] = 0x01;
    Bytes touch = pipes::Report(0x90);
    touch[1] = 0x83;  // bit 7: a touch report, whatever follows
    touch[2] = 0x3A;
    touch[3] = 0x01;
    Bytes reply = pipes::Report(0xA0);
    reply[1] = 0x03;
    reply[2] = 0x3A;
    reply[3] = 0x01;
    Bytes received;
    std::thread controller([&] {
        received = device.Receive();
        device.Send(touch);
        device.Send(reply);
    });
    transport::Report copy{};
    const auto start = std::chrono::steady_clock::now();
    // A limit far beyond the reply's arrival: the reply, not the limit, ends the exchange.
    const int done = channel->ExchangeReport(command, 64, 0x3A, 0x01, copy.data(),
                                             &transport::CHidTouch::CopyReply, 20000);
    const auto took = std::chrono::steady_clock::now() - start;
    controller.join();
    EXPECT_EQ(done, 1);
    EXPECT_LT(took, 10s);
    EXPECT_EQ(received, command);
    EXPECT_EQ(Bytes(copy.begin(), copy.end()), reply);
    EXPECT_EQ(channel->CloseChannel(), 1);
    EXPECT_FALSE(channel->PortThreadRunning());
}

// The channel through a collection that refuses any other write length than its output
// report length, as the class driver does: a command goes out padded to that length.
struct CollectionCase {
    const char* name;
    std::int32_t collection_output;  // the collection's output report length
    std::int32_t channel_output;     // what the channel is opened with
    bool exchanged;
};

void PrintTo(const CollectionCase& c, std::ostream* out) {
    *out << c.name;
}

class WindowsChannelCollection : public ::testing::TestWithParam<CollectionCase> {};

TEST_P(WindowsChannelCollection, WritesExactlyTheOutputReportLength) {
    const auto& param = GetParam();
    pipes::Watchdog watchdog(30s);
    pipes::CollectionSystem collection(64, static_cast<std::size_t>(param.collection_output));
    auto services = Current();
    services.hid = &collection;
    ScopedServices installed(services);
    pipes::PipeDevice device(pipes::kPipeRoom);
    auto channel = transport::CHidTouch::Open(device.Path().c_str(), 64, param.channel_output);
    ASSERT_TRUE(channel);
    ASSERT_TRUE(device.Connected());

    Bytes command = pipes::Report(0x80);
    command[1] = 0x03;
    command[2] = 0x3A;
    command[3] = 0x01;
    Bytes reply = pipes::Report(0xA0);
    reply[1] = 0x03;
    reply[2] = 0x3A;
    reply[3] = 0x01;
    Bytes received;
    std::thread controller;
    if (param.exchanged) {
        controller = std::thread([&] {
            received = device.Receive();
            if (!received.empty()) device.Send(reply);
        });
    }
    transport::Report copy{};
    const int done = channel->ExchangeReport(command, param.channel_output, 0x3A, 0x01, copy.data(),
                                             &transport::CHidTouch::CopyReply, 2000);
    if (controller.joinable()) controller.join();
    EXPECT_EQ(done, param.exchanged ? 1 : 0);
    if (!param.exchanged) {
        EXPECT_EQ(device.Waiting(), 0u);  // nothing reached the device
    } else {
        Bytes padded = command;
        padded.resize(static_cast<std::size_t>(param.collection_output), 0);
        EXPECT_EQ(received, padded);
        EXPECT_EQ(Bytes(copy.begin(), copy.end()), reply);
    }
    EXPECT_EQ(channel->CloseChannel(), 1);
}

INSTANTIATE_TEST_SUITE_P(Lengths, WindowsChannelCollection,
                         ::testing::Values(CollectionCase{"SixtyFourBytes", 64, 64, true},
                                           CollectionCase{"ALongerOutputReportPadded", 65, 65,
                                                          true},
                                           CollectionCase{"AShortWriteRefused", 65, 64, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A read error once the device has gone ends the port thread by itself: nothing is read
// again and again from a device that is not there.
TEST(WindowsChannel, ThePortThreadEndsWhenTheDeviceIsUnplugged) {
    pipes::Watchdog watchdog(30s);
    pipes::PipeDevice device(pipes::kPipeRoom);
    auto channel = transport::CHidTouch::Open(device.Path().c_str(), 64, 64);
    ASSERT_TRUE(channel);
    ASSERT_TRUE(device.Connected());
    ASSERT_TRUE(pipes::Eventually([&] { return channel->PortThreadRunning(); }));
    device.Unplug();
    EXPECT_TRUE(pipes::Eventually([&] { return !channel->PortThreadRunning(); }));
    EXPECT_EQ(channel->CloseChannel(), 1);
}

}  // namespace
}  // namespace qtc::platform
