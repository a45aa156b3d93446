// The tool's own discovery, channel and commands over the Linux hidraw backend, against
// the emulated controller attached through uhid to a real kernel: paths, report IDs,
// hang-ups and hidraw numbers as the kernel gives them, not as we believe it does.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "firmware/builtin_image.h"
#include "platform/services.h"
#include "program_resources.h"
#include "protocol/commands.h"
#include "sim/controller.h"
#include "sim/scenario.h"
#include "sim/uhid/uhid_attachment.h"
#include "transport/device_api.h"
#include "vm/vm_support.h"

namespace qtc::test {
namespace {

using transport::DeviceHandle;
using transport::DeviceRecord;

// The update's own wait for a controller to come back, and its poll step.
constexpr platform::Millis kReturnWaitMs = 60000;
constexpr platform::Millis kPollMs = 100;

struct Found {
    std::string path;
    std::int32_t input_length = 0;
    std::int32_t output_length = 0;
};

int Collect(void* context, const char* path, const char*, std::int32_t in, std::int32_t out) {
    static_cast<std::vector<Found>*>(context)->push_back({path, in, out});
    return 1;
}

std::vector<Found> Discover() {
    std::vector<Found> found;
    transport::EnumerateHidDevices(&found, &Collect);
    return found;
}

DeviceRecord RecordOf(const Found& found) {
    DeviceRecord record;
    std::strncpy(record.DevicePath, found.path.c_str(), sizeof record.DevicePath - 1);
    record.InputReportLength = found.input_length;
    record.OutputReportLength = found.output_length;
    return record;
}

std::string IdPart(std::uint16_t vendor, std::uint16_t product) {
    char text[24];
    std::snprintf(text, sizeof text, "#0003:%04X:%04X#", vendor, product);
    return text;
}

// The one controller discovery reports under (vendor, product), once it does.
std::optional<Found> AwaitDiscovered(std::uint16_t vendor, std::uint16_t product) {
    const auto end = std::chrono::steady_clock::now() + platform::RealTime(kReturnWaitMs);
    do {
        const auto found = Discover();
        if (found.size() == 1 && found[0].path.find(IdPart(vendor, product)) != std::string::npos) {
            return found[0];
        }
        platform::Sleep(kPollMs);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
}

// The hidraw node part of an interface path, "hidraw3".
std::string NodeOf(const std::string& path) {
    const auto slash = path.rfind('/');
    const auto hash = path.find('#', slash);
    return path.substr(slash + 1, hash == std::string::npos ? hash : hash - slash - 1);
}

bool AwaitPortThreadEnd(DeviceHandle handle) {
    const auto end = std::chrono::steady_clock::now() + kKernelLimit;
    do {
        auto* channel = transport::Registry().FindChannel(handle);
        if (channel == nullptr || !channel->PortThreadRunning()) return channel != nullptr;
        platform::Sleep(kPollMs);
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

std::string Text(const std::array<std::uint8_t, 64>& buffer) {
    const auto* s = reinterpret_cast<const char*>(buffer.data());
    return std::string(s, strnlen(s, buffer.size()));
}

class Backend : public ::testing::Test {
  protected:
    void Attach(const sim::Scenario& scenario) {
        scenario_ = scenario;
        controller_ = std::make_unique<sim::Controller>(scenario);
        std::string why;
        attachment_ = sim::UhidAttachment::Open(*controller_, "/dev/uhid", &why);
        ASSERT_NE(attachment_, nullptr) << why;
        ASSERT_TRUE(attachment_->Start());
    }
    void TearDown() override {
        transport::Registry().RemoveAllChannels();
        if (attachment_) attachment_->Stop();
        ASSERT_TRUE(AwaitNoDevice(scenario_.vendor_id, scenario_.app_product_id));
        ASSERT_TRUE(AwaitNoDevice(scenario_.vendor_id, scenario_.loader_product_id));
    }

    sim::Scenario scenario_;
    std::unique_ptr<sim::Controller> controller_;
    std::unique_ptr<sim::UhidAttachment> attachment_;
};

TEST_F(Backend, DiscoveryReportsOnlyTheVendorCollectionWith64ByteReports) {
    Attach(sim::Scenario{});
    const auto found = AwaitDiscovered(scenario_.vendor_id, scenario_.app_product_id);
    ASSERT_TRUE(found) << "discovery never reported the controller";
    // The node, then bus (USB for uhid), vendor and product, then the vendor collection.
    const auto node = AwaitHidraw(scenario_.vendor_id, scenario_.app_product_id);
    ASSERT_TRUE(node);
    EXPECT_EQ(found->path,
              "/dev/" + *node + IdPart(scenario_.vendor_id, scenario_.app_product_id) + "col02");
    EXPECT_EQ(found->input_length, 64);
    EXPECT_EQ(found->output_length, 64);
    EXPECT_EQ(Discover().size(), 1u) << "the digitizer collection has no output reports";
}

// Steps 1 to 3 and 6 of the update on a real kernel: identify, hand over to the boot
// loader, find it under its own product ID and next hidraw number while the old handle is
// still open, erase, write the built-in image with the echo of every block, check it,
// restart, and find the new firmware. Touch reports flow all the way; were one taken for
// a reply (they repeat the last command's bytes 2 and 3), an echo or a text would be off.
TEST_F(Backend, WholeProgrammingPassWithTouchReportsFlowing) {
    platform::ScopedServices services(platform::Services{nullptr, nullptr, nullptr, nullptr,
                                                         nullptr, &resources::ProgramResources()});
    auto image = std::make_unique<firmware::FirmwareImage>();
    ASSERT_TRUE(firmware::ParseBuiltInFirmwareImage(*image));

    sim::Scenario scenario;
    scenario.touch_period_ms = 4;
    Attach(scenario);
    const auto app = AwaitDiscovered(scenario.vendor_id, scenario.app_product_id);
    ASSERT_TRUE(app);
    DeviceHandle device = transport::OpenHIDDevice(RecordOf(*app));
    ASSERT_NE(device, 0);
    std::array<std::uint8_t, 64> text{};
    ASSERT_EQ(protocol::DevGetFirmwareVersion(device, text), 1);
    EXPECT_EQ(Text(text), scenario.version);
    text.fill(0);
    ASSERT_EQ(protocol::DevGetStringE(device, text), 1);
    EXPECT_EQ(Text(text), scenario.string_e);

    ASSERT_EQ(protocol::DevIAPInvalidAppInfo(device), 1);
    ASSERT_EQ(protocol::DevMCUReset(device), 1);
    EXPECT_TRUE(AwaitPortThreadEnd(device)) << "the port thread outlived the controller";

    const auto loader = AwaitDiscovered(scenario.vendor_id, scenario.loader_product_id);
    ASSERT_TRUE(loader) << "the boot loader never came back";
    EXPECT_NE(NodeOf(loader->path), NodeOf(app->path)) << "old file still open, same number?";
    EXPECT_EQ(transport::CloseHIDDevice(device), 1);
    device = transport::OpenHIDDevice(RecordOf(*loader));
    ASSERT_NE(device, 0);
    ASSERT_EQ(protocol::DevQueryLoaderStatus(device), 1);
    ASSERT_EQ(protocol::DevQueryLoaderReady(device), 1);
    std::uint8_t major = 0, minor = 0;
    ASSERT_EQ(protocol::DevQueryLoaderVersion(device, major, minor), 1);
    EXPECT_EQ(major, scenario.loader_major);
    EXPECT_EQ(minor, scenario.loader_minor);
    ASSERT_EQ(protocol::DevIAPEraseFirmware(device), 1);

    std::size_t sent = 0;
    auto write = [&](const firmware::Block& block) {
        ++sent;
        return protocol::DevIAPWriteBlock(device, block.Page(), block.Number(), block.DataLength(),
                                          block.ComputedSum(), block.Data());
    };
    for (const auto& block : image->MainBlocks()) {
        ASSERT_EQ(write(block), 1) << "main block " << sent;
    }
    for (std::size_t g = 0; g < image->group_count; ++g) {
        if (!image->groups[g].valid) continue;
        for (const auto& block : image->groups[g].Blocks()) {
            ASSERT_EQ(write(block), 1) << "extended group " << g;
        }
    }
    const auto length =
        static_cast<std::uint16_t>(image->MainBlocks().size() * firmware::kBlockDataSize);
    ASSERT_EQ(protocol::DevIAPCheckImage(device, length, image->CheckWord()), 1);
    ASSERT_EQ(protocol::DevMCUReset(device), 1);
    EXPECT_EQ(transport::CloseHIDDevice(device), 1);

    const auto fresh = AwaitDiscovered(scenario.vendor_id, scenario.app_product_id);
    ASSERT_TRUE(fresh) << "the new firmware never came back";
    device = transport::OpenHIDDevice(RecordOf(*fresh));
    ASSERT_NE(device, 0);
    text.fill(0);
    ASSERT_EQ(protocol::DevGetFirmwareVersion(device, text), 1);
    EXPECT_EQ(Text(text), scenario.new_version);
    EXPECT_EQ(protocol::DevResetController(device), 1);
    EXPECT_EQ(protocol::DevSetReportID(device, 4), 1);
    EXPECT_EQ(transport::CloseHIDDevice(device), 1);

    const auto state = controller_->State();
    EXPECT_EQ(state.blocks_written, sent);
    EXPECT_GT(state.touch_reports, 0u);
    EXPECT_EQ(state.restarts, 2u);
    EXPECT_EQ(attachment_->Stats().failed_writes, 0u);
}

TEST_F(Backend, ControllerLeavingMidExchangeEndsThePortThreadChannelStaysUntilClosed) {
    sim::Scenario scenario;
    scenario.leave.push_back({{0x44, std::nullopt}, {1, 1}});
    Attach(scenario);
    const auto app = AwaitDiscovered(scenario.vendor_id, scenario.app_product_id);
    ASSERT_TRUE(app);
    const DeviceHandle device = transport::OpenHIDDevice(RecordOf(*app));
    ASSERT_NE(device, 0);
    const auto before = transport::Registry().Size();

    std::array<std::uint8_t, 64> text{};
    EXPECT_EQ(protocol::DevGetFirmwareVersion(device, text), 0);
    EXPECT_TRUE(AwaitPortThreadEnd(device));
    EXPECT_EQ(transport::Registry().Size(), before);
    EXPECT_NE(transport::Registry().FindChannel(device), nullptr);
    // The old file stays dead, even once the controller is back.
    EXPECT_EQ(protocol::DevGetStringE(device, text), 0);
    EXPECT_EQ(transport::CloseHIDDevice(device), 1);
    EXPECT_EQ(transport::Registry().FindChannel(device), nullptr);
    EXPECT_EQ(transport::Registry().Size(), before - 1);
}

// The kernel's own hang-up of a hidraw file whose device has gone is what the removal
// notice stands on.
TEST_F(Backend, DestroyedControllerGivesOneRemovalNotice) {
    Attach(sim::Scenario{});
    const auto app = AwaitDiscovered(scenario_.vendor_id, scenario_.app_product_id);
    ASSERT_TRUE(app);
    const DeviceHandle device = transport::OpenHIDDevice(RecordOf(*app));
    ASSERT_NE(device, 0);

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<platform::DeviceNotice> notices;
    auto& hid = *platform::Current().hid;
    const auto registration = hid.RegisterHandleNotice(device, [&](const auto& notice) {
        std::lock_guard lock(mutex);
        notices.push_back(notice);
        arrived.notify_all();
    });
    ASSERT_NE(registration, 0u);
    std::array<std::uint8_t, 64> text{};
    EXPECT_EQ(protocol::DevGetFirmwareVersion(device, text), 1);  // replies are no hang-up

    attachment_->Stop();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, kKernelLimit, [&] { return !notices.empty(); }));
        EXPECT_EQ(notices[0].event, platform::kDeviceRemoveComplete);
        EXPECT_EQ(notices[0].device_type, platform::kDeviceTypeHandle);
        EXPECT_EQ(notices[0].handle, device);
        EXPECT_EQ(notices[0].registration, registration);
    }
    EXPECT_TRUE(hid.UnregisterNotice(registration));
    EXPECT_EQ(notices.size(), 1u);
    EXPECT_EQ(transport::CloseHIDDevice(device), 1);
}

}  // namespace
}  // namespace qtc::test
