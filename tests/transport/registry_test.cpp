/*
 * Checks the handle-based device calls against scripted devices: a handle goes from OpenHIDDevice
 * to a protocol call and on to CloseHIDDevice, which drops it from the registry and releases its
 * file. Registry() is shared between tests in one process, so a test that opens a device through
 * it closes the handle again; a leftover channel would upset the Size() checks. Failure reasons
 * are looked up by handle and outlast the close. The last test builds a registry of its own to see
 * what destroying it does to a channel it owns.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "protocol/commands.h"
#include "support/scripted_device.h"
#include "support/test_services.h"
#include "transport/device_api.h"

namespace qtc {
namespace {

using test::MakeReport;
using test::ScriptedDevice;
using transport::DeviceRecord;

DeviceRecord RecordFor(const std::string& path) {
    DeviceRecord record;
    // strncpy fills the unused rest of the copied range with zeros, so a path shorter than the
    // field ends up terminated.
    std::strncpy(record.DevicePath, path.c_str(), sizeof record.DevicePath - 1);
    record.InputReportLength = 64;
    record.OutputReportLength = 64;
    return record;
}

class RegistryTest : public ::testing::Test {
  protected:
    std::shared_ptr<ScriptedDevice> Add(const std::string& path) {
        auto device = hid_.Add(path, {0xF1E3, 0x1501, "Touch"});
        device->SetRule([](ScriptedDevice& d, std::span<const std::uint8_t> w) {
            // w[2] is the command code, after the leading 0x03 and the length. The reply's length
            // 2 covers the code 0x44 and one text byte, 0x37, which comes back to the caller as
            // '7'. Other commands get no answer.
            if (w[2] == 0x44) d.PushInput(MakeReport({0x03, 0x02, 0x44, 0x37}));
        });
        return device;
    }
    test::ScriptedHid hid_;
    // Declared after hid_, whose address it takes: members are destroyed in reverse order, so the
    // scripted system outlives the services.
    test::TestServices services_{&hid_};
};

TEST_F(RegistryTest, OpenCloseAndStaleHandles) {
    auto first = Add("/dev/a#col02");
    auto second = Add("/dev/b#col02");
    const auto a = transport::OpenHIDDevice(RecordFor("/dev/a#col02"));
    const auto b = transport::OpenHIDDevice(RecordFor("/dev/b#col02"));
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(transport::Registry().Size(), 2u);

    EXPECT_EQ(transport::CloseHIDDevice(a), 1);
    // The first close took the handle out, so a repeat finds nothing and returns 0. The open_files
    // count then shows that the file was released, not just the handle forgotten.
    EXPECT_EQ(transport::CloseHIDDevice(a), 0);
    EXPECT_EQ(first->open_files.load(), 0);

    std::array<std::uint8_t, 64> text{};
    const auto writes = first->WriteCalls();
    EXPECT_EQ(protocol::DevGetFirmwareVersion(a, text), 0);  // closed: nothing sent
    EXPECT_EQ(first->WriteCalls(), writes);
    EXPECT_EQ(protocol::DevGetFirmwareVersion(b, text), 1);  // the other still works
    EXPECT_EQ(text[0], '7');

    EXPECT_EQ(transport::CloseHIDDevice(0), 0);
    EXPECT_EQ(transport::CloseHIDDevice(b), 1);
    EXPECT_EQ(transport::Registry().Size(), 0u);
}

// Gives every file the same handle, as a system that hands a closed file's number to the
// next open does (file descriptors).
class ReusedHandleHid : public test::ScriptedHid {
  public:
    std::unique_ptr<platform::HidFile> Open(const std::string& path, std::string* why) override {
        auto file = test::ScriptedHid::Open(path, why);
        return file ? std::make_unique<File>(std::move(file)) : nullptr;
    }

  private:
    class File : public platform::HidFile {
      public:
        explicit File(std::unique_ptr<platform::HidFile> inner) : inner_(std::move(inner)) {}
        // Not 0, which is what a failed open returns. Two opens in a row get the same value, so
        // only the registry can tell the old channel's state from the new one's.
        platform::PlatformHandle Handle() const override { return 7; }
        std::size_t Write(std::span<const std::uint8_t> report, platform::Event& completion,
                          platform::Millis limit) override {
            return inner_->Write(report, completion, limit);
        }
        platform::ReadResult Read(std::span<std::uint8_t> buffer, platform::Event& completion,
                                  const platform::Event& stop, platform::Millis limit) override {
            return inner_->Read(buffer, completion, stop, limit);
        }
        std::string LastError() const override { return inner_->LastError(); }

      private:
        std::unique_ptr<platform::HidFile> inner_;
    };
};

// A failure is still told once a removal has closed the channel, and a new channel given
// the same handle starts without it.
TEST(RegistryReason, TheLastReasonOutlivesTheCloseUntilTheHandleIsGivenAgain) {
    ReusedHandleHid hid;
    test::TestServices services{&hid};
    auto device = hid.Add("/dev/a#col02", {0xF1E3, 0x1501, "Touch"});
    const auto a = transport::OpenHIDDevice(RecordFor("/dev/a#col02"));
    ASSERT_EQ(a, 7);
    device->SetWriteMode(ScriptedDevice::WriteMode::kFail);
    std::array<std::uint8_t, 64> text{};
    EXPECT_EQ(protocol::DevGetFirmwareVersion(a, text), 0);
    // The reason joins the step with the command code in hex, the file's own error text and the
    // device path.
    const std::string reason = "write report 44: the script fails every write (/dev/a#col02)";
    EXPECT_EQ(transport::LastReason(a), reason);
    EXPECT_EQ(transport::CloseHIDDevice(a), 1);
    EXPECT_EQ(transport::LastReason(a), reason);
    EXPECT_EQ(transport::LastReason(0), "");

    device->SetWriteMode(ScriptedDevice::WriteMode::kNormal);
    // The handle is 7 again, so the reason kept for the closed channel has to be dropped by now,
    // or the next lookup would report the old failure.
    ASSERT_EQ(transport::OpenHIDDevice(RecordFor("/dev/a#col02")), a);
    EXPECT_EQ(transport::LastReason(a), "");
    EXPECT_EQ(transport::CloseHIDDevice(a), 1);
    // Closed without a failure: the first file's reason is not this one's.
    EXPECT_EQ(transport::LastReason(a), "");
}

TEST_F(RegistryTest, FailedOpenLeavesTheRegistryUnchanged) {
    EXPECT_EQ(transport::OpenHIDDevice(RecordFor("/dev/none")), 0);
    DeviceRecord empty;
    EXPECT_EQ(transport::OpenHIDDevice(empty), 0);
    EXPECT_EQ(transport::Registry().Size(), 0u);
}

TEST_F(RegistryTest, RecordPathWithoutTerminatorIsCutAt511) {
    DeviceRecord record;
    // Fills the last byte too, so a reader that looked for a terminator without a bound would run
    // past the field.
    std::memset(record.DevicePath, 'x', sizeof record.DevicePath);
    EXPECT_EQ(transport::OpenHIDDevice(record), 0);  // read as a 511-character path
}

TEST_F(RegistryTest, DestroyingTheRegistryClosesForgottenChannels) {
    auto device = Add("/dev/a#col02");
    {
        transport::OpenDeviceRegistry registry;
        auto channel = transport::CHidTouch::Open("/dev/a#col02", 64, 64);
        ASSERT_NE(channel, nullptr);
        // Taken before the move, which leaves channel null. The registry owns the object from then
        // on, so raw is valid only inside this block.
        auto* raw = channel.get();
        registry.AddChannel(std::move(channel));
        EXPECT_EQ(registry.FindChannel(raw->DeviceHandle()), raw);
        EXPECT_EQ(registry.FindChannel(0), nullptr);
        EXPECT_EQ(device->open_files.load(), 1);
    }
    // The count falls from 1 to 0 with no explicit close, through the registry's destruction
    // alone.
    EXPECT_EQ(device->open_files.load(), 0);
}

}  // namespace
}  // namespace qtc
