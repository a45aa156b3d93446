// The emulator through the tool's own discovery and device API: a whole programming pass,
// and what each fault of the scenario does to it.
#include <gtest/gtest.h>

#include <functional>

#include "protocol/commands.h"
#include "sim_fixture.h"

namespace qtc::test {
namespace {

using transport::DeviceHandle;

// A synthetic image: `count` blocks of 32 bytes, 16 a page from page 20, and the check
// word the emulated controller expects (the 16-bit sum of all their data bytes).
struct Image {
    struct Block {
        std::uint8_t page;
        std::uint8_t number;
        Bytes data;
        std::uint8_t sum;
    };
    std::vector<Block> blocks;
    std::uint16_t check_word = 0;
};

Image MakeImage(int count) {
    Image image;
    for (int i = 0; i < count; ++i) {
        Image::Block block{static_cast<std::uint8_t>(20 + i / 16),
                           static_cast<std::uint8_t>(i % 16), Bytes(32), 0x55};
        for (int j = 0; j < 32; ++j) {
            block.data[j] = static_cast<std::uint8_t>(i * 31 + j * 17 + 3);
            block.sum = static_cast<std::uint8_t>(block.sum + block.data[j]);
            image.check_word = static_cast<std::uint16_t>(image.check_word + block.data[j]);
        }
        image.blocks.push_back(block);
    }
    return image;
}

bool IsLoaderPath(const std::string& path) {
    return path.find("15FF") != std::string::npos || path.find("62FF") != std::string::npos ||
           path.find("33FF") != std::string::npos;
}

std::string Text(const std::array<std::uint8_t, 64>& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.data()));
}

class DeviceApiTest : public SimTest {
  protected:
    // Whole passes that expect every reply: at a hundredth, a reply wait is 30 ms, which a
    // loaded machine can starve the port thread of three times over. A tenth keeps every
    // emulated delay and every limit in the same proportion, while a reply still ends its
    // wait at once.
    DeviceApiTest() : SimTest(10) {}

    DeviceHandle OpenFound() {
        const auto record = Discover();
        return record.DevicePath[0] ? transport::OpenHIDDevice(record) : 0;
    }

    // Looks for the controller once a (protocol) second for up to 60 s, as the update
    // page does, until it shows in the wanted mode.
    bool WaitFor(bool loader, std::string* path = nullptr) {
        for (int second = 0; second <= 60; ++second) {
            const auto record = Discover();
            if (record.DevicePath[0] && IsLoaderPath(record.DevicePath) == loader) {
                if (path) *path = record.DevicePath;
                return true;
            }
            platform::Sleep(1000);
        }
        return false;
    }

    // One programming pass; "" when it ends with the controller reporting `version`,
    // else the step that failed.
    std::string ProgrammingPass(const Image& image, const std::string& version = "1.213") {
        DeviceHandle device = OpenFound();
        if (!device) return "find";
        std::array<std::uint8_t, 64> text{};
        if (!protocol::DevGetFirmwareVersion(device, text)) return "version before";
        if (!IsLoaderPath(Discover().DevicePath)) {
            if (!protocol::DevIAPInvalidAppInfo(device)) return "invalidate";
            protocol::DevMCUReset(device);
            transport::CloseHIDDevice(device);
            if (!WaitFor(true)) return "loader wait";
            device = OpenFound();
        }
        if (!protocol::DevQueryLoaderReady(device)) return "ready";
        if (!protocol::DevIAPEraseFirmware(device)) return "erase";
        for (std::size_t i = 0; i < image.blocks.size(); ++i) {
            const auto& b = image.blocks[i];
            if (!protocol::DevIAPWriteBlock(device, b.page, b.number, 32, b.sum, b.data)) {
                return "block " + std::to_string(i);
            }
        }
        const auto byte_count = static_cast<std::uint16_t>(image.blocks.size() * 32);
        if (!protocol::DevIAPCheckImage(device, byte_count, image.check_word)) return "check";
        protocol::DevMCUReset(device);
        transport::CloseHIDDevice(device);
        if (!WaitFor(false)) return "application wait";
        device = OpenFound();
        text.fill(0);
        if (!protocol::DevGetFirmwareVersion(device, text)) return "version after";
        transport::CloseHIDDevice(device);
        return Text(text) == version ? "" : "new version " + Text(text);
    }
};

TEST_F(DeviceApiTest, WholeProgrammingPass) {
    auto& controller = AddController("version=1.100,newversion=1.213,restart=800ms");
    const auto image = MakeImage(300);
    std::string loader_path;

    // Step by step once, to see each state on the way.
    DeviceHandle device = OpenFound();
    ASSERT_NE(device, 0);
    std::array<std::uint8_t, 64> version{};
    ASSERT_EQ(protocol::DevGetFirmwareVersion(device, version), 1);
    EXPECT_EQ(Text(version), "1.100");
    ASSERT_EQ(protocol::DevIAPInvalidAppInfo(device), 1);
    EXPECT_EQ(protocol::DevMCUReset(device), 1);
    EXPECT_EQ(hid_.ListInterfaces()->size(), 0u);  // gone at once
    EXPECT_EQ(transport::CloseHIDDevice(device), 1);
    ASSERT_TRUE(WaitFor(true, &loader_path));
    EXPECT_EQ(loader_path, "/dev/hidraw0#0003:F1E3:15FF#col02");

    device = OpenFound();
    ASSERT_NE(device, 0);
    std::uint8_t major = 0, minor = 0;
    EXPECT_EQ(protocol::DevQueryLoaderStatus(device), 1);
    EXPECT_EQ(protocol::DevQueryLoaderVersion(device, major, minor), 1);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 7);
    ASSERT_EQ(protocol::DevQueryLoaderReady(device), 1);
    ASSERT_EQ(protocol::DevIAPEraseFirmware(device), 1);
    for (const auto& b : image.blocks) {
        ASSERT_EQ(protocol::DevIAPWriteBlock(device, b.page, b.number, 32, b.sum, b.data), 1);
    }
    EXPECT_EQ(controller.State().blocks_written, 300u);
    ASSERT_EQ(protocol::DevIAPCheckImage(device, 300 * 32, image.check_word), 1);
    EXPECT_EQ(protocol::DevMCUReset(device), 1);
    EXPECT_EQ(transport::CloseHIDDevice(device), 1);
    ASSERT_TRUE(WaitFor(false));

    device = OpenFound();
    version.fill(0);
    ASSERT_EQ(protocol::DevGetFirmwareVersion(device, version), 1);
    EXPECT_EQ(Text(version), "1.213");
    // Back under the application's product ID.
    EXPECT_EQ(std::string(Discover().DevicePath), "/dev/hidraw0#0003:F1E3:1501#col02");
    EXPECT_EQ(protocol::DevResetController(device), 1);
    EXPECT_EQ(protocol::DevSetReportID(device, 4), 1);
    transport::CloseHIDDevice(device);
    EXPECT_EQ(controller.State().restarts, 2u);
}

TEST_F(DeviceApiTest, AWrongCheckWordIsRefusedAndTheLoaderStaysInControl) {
    AddController();
    auto image = MakeImage(40);
    image.check_word ^= 0x0100;
    EXPECT_EQ(ProgrammingPass(image), "check");
    std::string path;
    EXPECT_TRUE(WaitFor(true, &path));
}

// Scenarios under which the pass must still succeed, and those that must stop it where
// the tool would stop.
struct PassCase {
    const char* scenario;
    const char* outcome;  // "": success
};

void PrintTo(const PassCase& c, std::ostream* os) {
    *os << "'" << c.scenario << "'";
}

class PassUnderFaults : public DeviceApiTest, public ::testing::WithParamInterface<PassCase> {};

TEST_P(PassUnderFaults, EndsAsTheToolWould) {
    AddController(GetParam().scenario);
    EXPECT_EQ(ProgrammingPass(MakeImage(40)), GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, PassUnderFaults,
    ::testing::Values(
        PassCase{"", ""}, PassCase{"mode=loader", ""}, PassCase{"touch=20ms", ""},
        PassCase{"drop=3A01@17", ""},   // one lost echo: the block goes again
        PassCase{"badecho=@17*3", ""},  // three wrong echoes: the fourth attempt holds
        // The 5th echo comes past its limit: the block goes again and the resend's own echo
        // answers it. The stale echo is dropped, or a later block's wait takes it, finds the
        // sum not its own and sends that block again.
        PassCase{"late=3A01@5", ""},
        // Every check is answered 3 s past its 10 s: the first answer lands in the second.
        PassCase{"late=3A05,lateby=3s", ""},
        PassCase{"wrongsub=3901@1", ""},         // readiness asked again
        PassCase{"drop=3A04*3", ""},             // erase answered at its fourth attempt
        PassCase{"checkfail=*3", ""},            // image accepted at the fourth check
        PassCase{"slow=50s@1", ""},              // inside the minute the tool waits
        PassCase{"resetleave=2s", ""},           // gone a while after each restart command
        PassCase{"writefail=3A01@17", ""},       // a failed write is sent again
        PassCase{"slowreply=3A05", ""},          // 5 s of its 10 s
        PassCase{"drop=3AFF@1", "loader wait"},  // the restart ignored
        PassCase{"unplug=3A01@17", "block 16"},
        PassCase{"drop=3AFE", "invalidate"},  // wrong guard bytes look the same
        PassCase{"wrongsub=3901", "ready"}, PassCase{"erasefail", "erase"},
        PassCase{"badecho=@17*4", "block 16"}, PassCase{"drop=3A01@17*4", "block 16"},
        PassCase{"wrongsub=3A01", "block 0"}, PassCase{"leave=3A01@17", "block 16"},
        PassCase{"checkfail=*4", "check"}, PassCase{"noreturn", "loader wait"},
        PassCase{"noreturn=@2", "application wait"}, PassCase{"wrongmode=@1", "loader wait"},
        PassCase{"wrongmode=@2", "application wait"}, PassCase{"slow=120s@1", "loader wait"},
        PassCase{"newversion=1.200", "new version 1.200"}));

// One command against a controller with one fault: its result and how many command
// reports the controller received.
struct EffectCase {
    const char* what;
    const char* scenario;
    std::function<std::int32_t(DeviceHandle)> call;
    std::int32_t result;
    std::uint64_t commands;
};

void PrintTo(const EffectCase& c, std::ostream* os) {
    *os << c.what;
}

class FaultEffect : public DeviceApiTest, public ::testing::WithParamInterface<EffectCase> {};

TEST_P(FaultEffect, IsWhatTheToolSees) {
    auto& controller = AddController(GetParam().scenario);
    const DeviceHandle device = OpenFound();
    ASSERT_NE(device, 0);
    EXPECT_EQ(GetParam().call(device), GetParam().result);
    EXPECT_EQ(controller.State().commands, GetParam().commands);
    transport::CloseHIDDevice(device);
}

std::int32_t StringE(DeviceHandle d) {
    std::array<std::uint8_t, 64> text{};
    return protocol::DevGetStringE(d, text);
}
std::int32_t Erase(DeviceHandle d) {
    return protocol::DevIAPEraseFirmware(d);
}
std::int32_t WriteOneBlock(DeviceHandle d) {
    const auto image = MakeImage(1);
    const auto& b = image.blocks[0];
    return protocol::DevIAPWriteBlock(d, b.page, b.number, 32, b.sum, b.data);
}
// An erase, one block, and its check.
std::int32_t EraseWriteCheck(DeviceHandle d) {
    const auto image = MakeImage(1);
    if (!Erase(d) || !WriteOneBlock(d)) return -1;
    return protocol::DevIAPCheckImage(d, 32, image.check_word);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultEffect,
    ::testing::Values(
        EffectCase{"DropAlways", "drop=45", &StringE, 0, 3},
        EffectCase{"DropTwice", "drop=45*2", &StringE, 1, 3},
        EffectCase{"DropSecondOnly", "drop=45@2", &StringE, 1, 1},
        EffectCase{"LoaderStatusUnanswered", "drop=3900", &protocol::DevQueryLoaderStatus, 0, 4},
        EffectCase{"LoaderStatusWrongSubCode", "wrongsub=3900", &protocol::DevQueryLoaderStatus, 0,
                   4},
        EffectCase{"ReadinessUnaffected", "wrongsub=3900", &protocol::DevQueryLoaderReady, 1, 1},
        EffectCase{"EraseInTheApplication", "", &Erase, 0, 1},
        EffectCase{"EraseFailsOnce", "mode=loader,erasefail", &Erase, 0, 1},
        EffectCase{"EraseUnansweredTwice", "mode=loader,drop=3A04*2", &Erase, 1, 3},
        EffectCase{"WrongEchoOnce", "mode=loader,badecho=@1", &WriteOneBlock, 1, 2},
        EffectCase{"WrongEchoAlways", "mode=loader,badecho", &WriteOneBlock, 0, 4},
        EffectCase{"CheckRefusedOnce", "mode=loader,checkfail=@1", &EraseWriteCheck, 1, 4},
        EffectCase{"CheckRefusedAlways", "mode=loader,checkfail", &EraseWriteCheck, 0, 6},
        EffectCase{"LateBeyondEveryAttempt", "late=45,lateby=20s", &StringE, 0, 3},
        EffectCase{"ResetControllerUnanswered", "drop=67", &protocol::DevResetController, 0, 3},
        EffectCase{"ReportIdReadUnanswered", "drop=3407",
                   [](DeviceHandle d) { return protocol::DevSetReportID(d, 4); }, 0, 3},
        EffectCase{"LeaveInTheExchange", "leave=45", &StringE, 0, 1},
        EffectCase{"UnplugInTheExchange", "unplug=45", &StringE, 0, 1},
        EffectCase{"WriteFailsOnce", "writefail=45@1", &StringE, 1, 1},
        EffectCase{"WriteFailsAlways", "writefail=45", &StringE, 0, 0},
        // Slow but inside the limit: one attempt; past it, answering the second.
        EffectCase{"SlowCheckInTime", "mode=loader,slowreply=3A05", &EraseWriteCheck, 1, 3},
        EffectCase{"SlowReplyInTime", "slowreply=45,slowby=1s", &StringE, 1, 1},
        EffectCase{"SlowReplyPastTheLimit", "slowreply=45,slowby=4s", &StringE, 1, 2}));

TEST_F(DeviceApiTest, ALateReplyAnswersTheNextAttempt) {
    // Each reply comes 1.5 s after its attempt's 3 s limit, inside the next attempt.
    auto& controller = AddController("late=45,lateby=1500ms");
    const DeviceHandle device = OpenFound();
    std::array<std::uint8_t, 64> text{};
    EXPECT_EQ(protocol::DevGetStringE(device, text), 1);
    EXPECT_EQ(Text(text), "QTC3300");
    EXPECT_GE(controller.State().commands, 2u);
    transport::CloseHIDDevice(device);
}

TEST_F(DeviceApiTest, AControllerThatLeftMidExchangeEndsThePortThreadButStaysRegistered) {
    AddController("leave=45,restart=60s");
    const DeviceHandle device = OpenFound();
    EXPECT_EQ(StringE(device), 0);
    auto* channel = transport::Registry().FindChannel(device);
    ASSERT_NE(channel, nullptr);
    EXPECT_TRUE(Eventually([&] { return !channel->PortThreadRunning(); }));
    EXPECT_EQ(protocol::DevMCUReset(device), 1);  // its write fails, still 1
    EXPECT_EQ(transport::CloseHIDDevice(device), 1);
    EXPECT_EQ(Discover().DevicePath[0], '\0');
}

TEST_F(DeviceApiTest, AnUnplugInTheDownloadKeepsWhatWasWrittenWhereALeaveDoesNot) {
    const auto image = MakeImage(20);
    for (const char* fault : {"unplug", "leave"}) {
        SCOPED_TRACE(fault);
        auto& controller = AddController(std::string("mode=loader,") + fault + "=3A01@10");
        DeviceHandle device = OpenFound();
        ASSERT_EQ(protocol::DevIAPEraseFirmware(device), 1);
        std::size_t i = 0;
        for (; i < image.blocks.size(); ++i) {
            const auto& b = image.blocks[i];
            if (!protocol::DevIAPWriteBlock(device, b.page, b.number, 32, b.sum, b.data)) break;
        }
        EXPECT_EQ(i, 9u);
        transport::CloseHIDDevice(device);
        ASSERT_TRUE(WaitFor(true));  // back in the boot loader either way
        device = OpenFound();
        for (; i < image.blocks.size(); ++i) {
            const auto& b = image.blocks[i];
            ASSERT_EQ(protocol::DevIAPWriteBlock(device, b.page, b.number, 32, b.sum, b.data), 1);
        }
        const bool unplugged = std::string(fault) == "unplug";
        EXPECT_EQ(protocol::DevIAPCheckImage(device, 20 * 32, image.check_word), unplugged ? 1 : 0);
        EXPECT_EQ(controller.State().restarts, unplugged ? 0u : 1u);
        transport::CloseHIDDevice(device);
        transport::Registry().RemoveAllChannels();
        hid_.Clear();
    }
}

TEST_F(DeviceApiTest, ASlowRestartIsAbsentForItsWholeDelay) {
    AddController("slow=70s@1");
    DeviceHandle device = OpenFound();
    ASSERT_EQ(protocol::DevIAPInvalidAppInfo(device), 1);
    protocol::DevMCUReset(device);
    transport::CloseHIDDevice(device);
    // A deliberate real-time check: 70 s scaled is 700 ms, so the controller cannot be
    // back 500 ms after its restart, however slow the machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(Discover().DevicePath[0], '\0');
    std::string path;
    EXPECT_TRUE(Eventually([&] { return IsLoaderPath(Discover().DevicePath); }));
}

}  // namespace
}  // namespace qtc::test
