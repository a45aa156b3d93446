// The emulated controller behind the real hidraw backend: the reports of both its
// collections come through the one node, as the kernel delivers them.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "platform/linux/hidraw_system.h"
#include "protocol/commands.h"
#include "sim/controller.h"
#include "sim/scenario.h"
#include "support/sysfs_tree.h"
#include "support/test_services.h"
#include "transport/device_api.h"
#include "transport/registry.h"

namespace qtc::test {
namespace {

// Everything the controller sends goes out on the node's device end.
class NodeBridge : public sim::ControllerSink {
  public:
    explicit NodeBridge(int peer) : peer_(peer) {}
    void OnInput(sim::Collection, std::span<const std::uint8_t> report) override {
        SendReport(peer_, report);
    }
    void OnLeave() override {}
    void OnJoin(std::uint16_t) override {}

  private:
    int peer_;
};

int Keep(void* context, const char* path, const char*, std::int32_t in, std::int32_t out) {
    auto* record = static_cast<transport::DeviceRecord*>(context);
    std::strncpy(record->DevicePath, path, sizeof record->DevicePath - 1);
    record->InputReportLength = in;
    record->OutputReportLength = out;
    return 1;
}

// Touch reports of the digitizer whose bytes look like the awaited reply arrive while each
// reply is on its way: the vendor collection's waiters must never see them.
TEST(HidrawSimTest, DigitizerReportsShapedLikeRepliesNeverAnswerTheVendorCollection) {
    SysfsTree tree;
    platform::HidrawSystem hid(tree.root(), tree.dev_dir(), tree.Opener());
    TestServices services(&hid);
    const auto descriptor = sim::Controller::ReportDescriptor();
    tree.Add(0, {"0003:F1E3:1501.0001", SysfsTree::Uevent(3, 0xF1E3, 0x1501, "Touch"),
                 std::vector<std::uint8_t>(descriptor.begin(), descriptor.end())});
    // A digitizer report every 10 ms of real time, each reply 50 ms after its command.
    const auto scenario =
        sim::ParseScenario("digitouch=1s,slowreply=44,slowreply=45,slowreply=3902,slowby=5s");
    ASSERT_TRUE(scenario.scenario) << scenario.error;
    NodeBridge bridge(tree.Peer(0));
    sim::Controller controller(*scenario.scenario);
    AnsweringPeer host(tree.Peer(0), [&](std::span<const std::uint8_t> report) {
        controller.HostOutput(report);
        return std::vector<std::uint8_t>{};
    });
    controller.Start(bridge);

    transport::DeviceRecord record;
    transport::EnumerateHidDevices(&record, &Keep);
    ASSERT_NE(record.DevicePath[0], '\0');
    const auto device = transport::OpenHIDDevice(record);
    ASSERT_NE(device, 0);
    for (int i = 0; i < 3; ++i) {
        std::array<std::uint8_t, 64> text{};
        EXPECT_EQ(protocol::DevGetFirmwareVersion(device, text), 1);
        EXPECT_STREQ(reinterpret_cast<const char*>(text.data()), "1.100");
        text.fill(0);
        EXPECT_EQ(protocol::DevGetStringE(device, text), 1);
        EXPECT_STREQ(reinterpret_cast<const char*>(text.data()), "QTC3300");
        std::uint8_t major = 0;
        std::uint8_t minor = 0;
        EXPECT_EQ(protocol::DevQueryLoaderVersion(device, major, minor), 1);
        EXPECT_EQ(major, 1);
        EXPECT_EQ(minor, 7);
    }
    EXPECT_GT(controller.State().digitizer_touch_reports, 0u);
    EXPECT_EQ(transport::CloseHIDDevice(device), 1);
    transport::Registry().RemoveAllChannels();
    controller.Stop();
}

}  // namespace
}  // namespace qtc::test
