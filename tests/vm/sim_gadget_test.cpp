// The emulated controller attached as a USB gadget (sim/gadget/), seen with plain hidraw
// calls on the host side of dummy_hcd: its identity on its USB port, its replies, its
// restarts as new enumerations on the same port, and what the attachment does where a
// gadget cannot do what uhid does.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "sim/controller.h"
#include "sim/gadget/gadget_attachment.h"
#include "sim/scenario.h"
#include "vm/recorded_descriptor.h"
#include "vm/vm_support.h"

namespace qtc::test {
namespace {

namespace fs = std::filesystem;
using sim::Controller;
using sim::GadgetAttachment;
using sim::Scenario;
using Clock = std::chrono::steady_clock;

// dummy_udc.0 is wired to port 1 of the first root hub.
constexpr const char* kUdc = "dummy_udc.0";
// USB devices are named bus-port in sysfs, so "1-1" is port 1 on bus 1. The tests rely on the root
// hub of dummy_hcd being bus 1.
constexpr const char* kPort = "1-1";

// Polls `condition` every 20 ms until it holds or kKernelLimit has passed. The condition runs many
// times, so it must be repeatable and cheap.
template <typename F>
bool AwaitTrue(F&& condition) {
    const auto end = Clock::now() + kKernelLimit;
    while (Clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline, so that a condition that came true during the final sleep
    // still counts.
    return condition();
}

// The hidraw node of the HID device under port kPort with product ID `product`, other than
// `except`, once the host has enumerated it.
std::optional<std::string> AwaitUsbHidraw(std::uint16_t vendor, std::uint16_t product,
                                          const std::string& except = {}) {
    // The kernel names a HID device bus:vendor:product.instance in upper-case hex, with bus 0003
    // for USB. Vendor 0xF1E3 and product 0x1501 give "0003:F1E3:1501.", and the instance number
    // after the dot is left open because it changes with each enumeration.
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "0003:%04X:%04X.", vendor, product);
    // Configuration 1, interface 0 of the device on the port: /sys/bus/usb/devices/1-1/1-1:1.0.
    // Searching below it keeps out HID devices with the same IDs on other ports or made through
    // uhid.
    const fs::path interface =
        fs::path("/sys/bus/usb/devices") / kPort / (kPort + std::string(":1.0"));
    std::optional<std::string> found;
    AwaitTrue([&] {
        std::error_code ec;
        // With an error code, a directory that is not there yet makes an empty loop and so another
        // round, not an exception.
        for (const auto& dev : fs::directory_iterator(interface, ec)) {
            if (dev.path().filename().string().rfind(prefix, 0) != 0) continue;
            for (const auto& node : fs::directory_iterator(dev.path() / "hidraw", ec)) {
                const auto name = node.path().filename().string();
                // The entry in sysfs can come before the node in /dev. Waiting for both lets the
                // caller open the node at once.
                if (name != except && fs::exists("/dev/" + name)) {
                    found = name;
                    return true;
                }
            }
        }
        return false;
    });
    return found;
}

// Holds one controller and its attachment per test. Attach replaces the controller first, so a
// test that attaches again must reset attachment_ before it.
class SimGadget : public ::testing::Test {
  protected:
    void SetUp() override {
        // The skip leaves SetUp before the port is checked, and the test body does not run.
        // TearDown still does, with both pointers null.
        if (!fs::exists(std::string("/sys/class/udc/") + kUdc)) {
            GTEST_SKIP() << "no " << kUdc << " (dummy_hcd not loaded)";
        }
        // The host removes the device of a test before some time after it: its node must
        // not be taken for this test's.
        ASSERT_TRUE(PortEmpty()) << kPort << " is still taken";
    }
    // Waits up to the kernel limit for the port to empty, and returns false only if a device is
    // still there at the end.
    static bool PortEmpty() {
        return AwaitTrue([] { return !fs::exists(std::string("/sys/bus/usb/devices/") + kPort); });
    }
    // A failed ASSERT here returns from this helper alone, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to end the test too.
    void Attach(const Scenario& scenario) {
        controller_ = std::make_unique<Controller>(scenario);
        std::string why;
        attachment_ = GadgetAttachment::Open(*controller_, kUdc, &why);
        ASSERT_NE(attachment_, nullptr) << why;
        ASSERT_TRUE(attachment_->Start());
    }
    void TearDown() override {
        // The attachment was opened on a reference to the controller, so it goes first.
        attachment_.reset();
        controller_.reset();
    }

    // Declared ahead of attachment_ so that default destruction, which runs in reverse, also ends
    // the attachment before the controller.
    std::unique_ptr<Controller> controller_;
    std::unique_ptr<GadgetAttachment> attachment_;
};

TEST_F(SimGadget, HostSeesTheControllersIdentityOnItsPort) {
    Scenario scenario;
    scenario.unique_id = "qtc-sim-gadget";  // the emulator has no serial number by default
    ASSERT_NO_FATAL_FAILURE(Attach(scenario));
    const auto node = AwaitUsbHidraw(scenario.vendor_id, scenario.app_product_id);
    ASSERT_TRUE(node) << "the host never enumerated the gadget";
    const std::string sys = "/sys/class/hidraw/" + *node + "/device/";
    const std::string uevent = ReadText(sys + "uevent");
    // The newline closes the match, so a longer name that merely starts with the expected one
    // fails.
    EXPECT_NE(uevent.find("HID_NAME=" + scenario.name + "\n"), std::string::npos) << uevent;
    EXPECT_NE(uevent.find("HID_UNIQ=" + scenario.unique_id + "\n"), std::string::npos) << uevent;
    const auto descriptor = Controller::ReportDescriptor();
    EXPECT_EQ(ReadText(sys + "report_descriptor"),
              std::string(descriptor.begin(), descriptor.end()));
    const std::string usb = std::string("/sys/bus/usb/devices/") + kPort + "/";
    char id[8];
    // The USB attributes are four lower-case hex digits and a newline, "f1e3\n" for 0xF1E3, unlike
    // the upper-case IDs in HID device names.
    std::snprintf(id, sizeof id, "%04x\n", scenario.vendor_id);
    EXPECT_EQ(ReadText(usb + "idVendor"), id);
    std::snprintf(id, sizeof id, "%04x\n", scenario.app_product_id);
    EXPECT_EQ(ReadText(usb + "idProduct"), id);
    EXPECT_EQ(ReadText(usb + "serial"), scenario.unique_id + "\n");
}

// A replay is the recorded controller to the host, its descriptor too.
TEST_F(SimGadget, AReplayGivesTheHostTheRecordedDescriptor) {
    // One changed byte turns the maximum 0x0FFF (4095) into 0x07FF (2047), so a match below cannot
    // come from the emulator's built-in descriptor.
    const auto recorded = ElevenBitDescriptor();
    const auto recording = RecordingDescribedAs(recorded);
    ASSERT_NE(recording, nullptr);
    ASSERT_NO_FATAL_FAILURE(Attach(sim::ReplayScenario(recording)));
    // The IDs come from the attributes line that RecordingDescribedAs writes, not from a
    // scenario's defaults.
    const auto node = AwaitUsbHidraw(0xF1E3, 0x1501);
    ASSERT_TRUE(node) << "the host never enumerated the gadget";
    EXPECT_EQ(ReadText("/sys/class/hidraw/" + *node + "/device/report_descriptor"), recorded);
}

TEST_F(SimGadget, AnswersCommandsWhileTouchReportsFlow) {
    Scenario scenario;
    // A report due every 5 ms puts touch input in the same hidraw stream as the reply, which has
    // to be picked out of it.
    scenario.touch_period_ms = 5;
    ASSERT_NO_FATAL_FAILURE(Attach(scenario));
    const auto node = AwaitUsbHidraw(scenario.vendor_id, scenario.app_product_id);
    ASSERT_TRUE(node);
    Fd raw(::open(("/dev/" + *node).c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(raw.get(), 0) << std::strerror(errno);
    const Report version = Command({0x03, 0x01, 0x44});
    ASSERT_EQ(::write(raw.get(), version.data(), version.size()), 64) << std::strerror(errno);
    const auto reply = ReadReply(raw.get());
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[2], 0x44);
    // The text starts at byte 3, after the echoed command byte. Exactly five characters are
    // compared, so the scenario's version must be five long.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&(*reply)[3]), 5), scenario.version);
}

TEST_F(SimGadget, RestartIsANewEnumerationOnTheSamePortUnderTheLoaderIdentity) {
    Scenario scenario;
    ASSERT_NO_FATAL_FAILURE(Attach(scenario));
    const auto first = AwaitUsbHidraw(scenario.vendor_id, scenario.app_product_id);
    ASSERT_TRUE(first);
    // Stays open across the restart, both to see the hangup and because the kernel does not reuse
    // a node's number while a file on it is open.
    Fd old(::open(("/dev/" + *first).c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(old.get(), 0);

    // The second byte equals the number of bytes listed after it: 5 here for 3A, FE and three
    // guard bytes, 2 for the reset below.
    const Report invalidate =
        Command({0x03, 0x05, 0x3A, 0xFE, scenario.guard[0], scenario.guard[1], scenario.guard[2]});
    ASSERT_EQ(::write(old.get(), invalidate.data(), invalidate.size()), 64);
    // The answer is taken before the reset goes out, so the restart cannot overtake it.
    ASSERT_TRUE(ReadReply(old.get()));
    const Report reset = Command({0x03, 0x02, 0x3A, 0xFF});
    ASSERT_EQ(::write(old.get(), reset.data(), reset.size()), 64);

    // The old file hangs up as the gadget unbinds.
    pollfd p{old.get(), POLLIN, 0};
    // poll reports POLLHUP whether or not it was asked for, so POLLIN alone in the events is
    // enough.
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(kKernelLimit.count())), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    Report buffer{};
    ssize_t n = 0;
    // Reports queued before the unbind are still handed out. Only after them does read return -1,
    // with the errno checked below.
    do {
        n = ::read(old.get(), buffer.data(), buffer.size());
    } while (n > 0);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, EIO);

    const auto second = AwaitUsbHidraw(scenario.vendor_id, scenario.loader_product_id, *first);
    ASSERT_TRUE(second) << "the controller did not come back on its port in its boot loader";
    EXPECT_NE(*second, *first);
    Fd fresh(::open(("/dev/" + *second).c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(fresh.get(), 0);
    const Report status = Command({0x03, 0x02, 0x39, 0x00});
    ASSERT_EQ(::write(fresh.get(), status.data(), status.size()), 64);
    const auto loader = ReadReply(fresh.get());
    ASSERT_TRUE(loader) << "the gadget's file did not serve the new bind";
    EXPECT_EQ((*loader)[2], 0x39);

    const auto counts = attachment_->Stats();
    // Two binds are the first start and the return as loader. The single unbind lies between them,
    // as the attachment is still running.
    EXPECT_EQ(counts.binds, 2u);
    EXPECT_EQ(counts.unbinds, 1u);
    EXPECT_EQ(counts.failed_writes, 0u);
}

TEST_F(SimGadget, ReportsNobodyPollsForAreDroppedBeyondTheQueueAndAReplyStillComes) {
    Scenario scenario;
    // At one report per millisecond the queue overflows well within the wait below.
    scenario.touch_period_ms = 1;
    ASSERT_NO_FATAL_FAILURE(Attach(scenario));
    const auto node = AwaitUsbHidraw(scenario.vendor_id, scenario.app_product_id);
    ASSERT_TRUE(node);
    // With no host file open the endpoint is not polled: the queue fills and overflows.
    ASSERT_TRUE(AwaitTrue([&] { return attachment_->Stats().dropped_inputs > 0; }))
        << "the touch reports piled up without bound";
    // Opening the node makes the host poll the endpoint again, with older touch reports already
    // waiting ahead of the reply.
    Fd raw(::open(("/dev/" + *node).c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(raw.get(), 0);
    const Report version = Command({0x03, 0x01, 0x44});
    ASSERT_EQ(::write(raw.get(), version.data(), version.size()), 64);
    const auto reply = ReadReply(raw.get());
    ASSERT_TRUE(reply) << "the reply was lost behind the queued reports";
    EXPECT_EQ((*reply)[2], 0x44);
}

TEST_F(SimGadget, AWriteTheScenarioFailsIsLostAndCounted) {
    // Fails the first command 44 only: the first write below is lost and the second, with the same
    // bytes, is answered.
    auto parsed = sim::ParseScenario("writefail=44@1");
    ASSERT_TRUE(parsed.scenario) << parsed.error;
    ASSERT_NO_FATAL_FAILURE(Attach(*parsed.scenario));
    const auto node = AwaitUsbHidraw(parsed.scenario->vendor_id, parsed.scenario->app_product_id);
    ASSERT_TRUE(node);
    Fd raw(::open(("/dev/" + *node).c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(raw.get(), 0);
    // The host's write has succeeded before the controller sees the report.
    const Report version = Command({0x03, 0x01, 0x44});
    ASSERT_EQ(::write(raw.get(), version.data(), version.size()), 64);
    // The loss is counted by the attachment in its own time, so it is waited for. It also settles
    // the first write before the second is sent.
    ASSERT_TRUE(AwaitTrue([&] { return attachment_->Stats().lost_outputs == 1; }));
    // The next one is answered.
    ASSERT_EQ(::write(raw.get(), version.data(), version.size()), 64);
    const auto reply = ReadReply(raw.get());
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[2], 0x44);
    // Two reports were written, but the lost one is not among the outputs: one lost, one output.
    EXPECT_EQ(attachment_->Stats().outputs, 1u);
}

TEST_F(SimGadget, ASecondAttachmentOnTheSameUdcLeavesTheFirstAlone) {
    Scenario scenario;
    ASSERT_NO_FATAL_FAILURE(Attach(scenario));
    const auto node = AwaitUsbHidraw(scenario.vendor_id, scenario.app_product_id);
    ASSERT_TRUE(node);
    // A controller of its own, so the refused attempts do not involve the one that the fixture's
    // attachment serves.
    Controller second(scenario);
    std::string why;
    EXPECT_EQ(GadgetAttachment::Open(second, kUdc, &why), nullptr);
    EXPECT_NE(why.find("already in use"), std::string::npos) << why;
    // As paths below /sys/class/udc each of these leads to something that exists, the first to the
    // very UDC in use. They must be refused as names, not reported as busy.
    for (const char* bad : {"../udc/dummy_udc.0", "..", "dummy_udc.0/"}) {
        EXPECT_EQ(GadgetAttachment::Open(second, bad, &why), nullptr) << bad;
        EXPECT_NE(why.find("no USB device controller"), std::string::npos) << why;
    }
    // The first is still there and answers.
    Fd raw(::open(("/dev/" + *node).c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(raw.get(), 0) << std::strerror(errno);
    const Report version = Command({0x03, 0x01, 0x44});
    ASSERT_EQ(::write(raw.get(), version.data(), version.size()), 64);
    EXPECT_TRUE(ReadReply(raw.get()));
}

TEST_F(SimGadget, StopRemovesTheGadgetAndFreesTheUdc) {
    Scenario scenario;
    ASSERT_NO_FATAL_FAILURE(Attach(scenario));
    ASSERT_TRUE(AwaitUsbHidraw(scenario.vendor_id, scenario.app_product_id));
    // Destroying the attachment, with no explicit stop, has to be enough to remove the gadget.
    attachment_.reset();
    std::error_code ec;
    for (const auto& g : fs::directory_iterator("/sys/kernel/config/usb_gadget", ec)) {
        // rfind with position 0 returns 0 only for a name that begins with the prefix, so other
        // gadgets on the machine do not matter.
        EXPECT_NE(g.path().filename().string().rfind("qtc3300-sim-", 0), 0u)
            << g.path() << " was left behind";
    }
    EXPECT_TRUE(PortEmpty());
    // Another emulator can take the same UDC.
    ASSERT_NO_FATAL_FAILURE(Attach(scenario));
    EXPECT_TRUE(AwaitUsbHidraw(scenario.vendor_id, scenario.app_product_id));
    // These counts belong to the second attachment alone, since the first was destroyed with its
    // own.
    EXPECT_EQ(attachment_->Stats().failed_writes, 0u);
}

}  // namespace
}  // namespace qtc::test
