// The emulated controller attached through uhid, seen with plain hidraw calls: what the
// kernel makes of its descriptor and identity, its replies, its refusal of report
// requests and its restarts.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "sim/controller.h"
#include "sim/scenario.h"
#include "sim/uhid/uhid_attachment.h"
#include "vm/recorded_descriptor.h"
#include "vm/vm_support.h"

namespace qtc::test {
namespace {

using sim::Controller;
using sim::Scenario;
using sim::UhidAttachment;

// Whether a touch report (either collection's) is read on `fd` within the kernel limit.
bool AwaitTouch(int fd) {
    const auto end = std::chrono::steady_clock::now() + kKernelLimit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        Report r{};
        if (::read(fd, r.data(), r.size()) <= 0) return false;
        // For report ID 3 this is the opposite of the test in ReadReply. A vendor reply read here
        // is lost, so call this before sending a command, not between a command and its reply.
        if (r[0] == sim::kDigitizerReportId || (r[0] == 3 && (r[1] & 0x80))) return true;
    }
    return false;
}

// The attachment is opened on *controller_ and declared after it, so it is destroyed first and the
// controller outlives it.
class SimUhid : public ::testing::Test {
  protected:
    // A failed ASSERT returns from Attach only; the test body goes on to its own check that a node
    // appeared.
    void Attach(const Scenario& scenario) {
        controller_ = std::make_unique<Controller>(scenario);
        std::string why;
        attachment_ = UhidAttachment::Open(*controller_, "/dev/uhid", &why);
        ASSERT_NE(attachment_, nullptr) << why;
        ASSERT_TRUE(attachment_->Start());
    }
    void TearDown() override {
        // TearDown also runs after a failed Attach, when there may be no attachment to stop.
        if (attachment_) attachment_->Stop();
    }

    std::unique_ptr<Controller> controller_;
    std::unique_ptr<UhidAttachment> attachment_;
};

TEST_F(SimUhid, KernelSeesTheControllersIdentityAndDescriptor) {
    Scenario scenario;
    Attach(scenario);
    const auto node = AwaitHidraw(scenario.vendor_id, scenario.app_product_id);
    ASSERT_TRUE(node);
    const std::string sys = "/sys/class/hidraw/" + *node + "/device/";
    const std::string uevent = ReadText(sys + "uevent");
    char id[40];
    // Bus 0003 is USB. The kernel prints vendor and product as eight hex digits, hence the fixed
    // 0000 before each four-digit value.
    std::snprintf(id, sizeof id, "HID_ID=0003:0000%04X:0000%04X", scenario.vendor_id,
                  scenario.app_product_id);
    EXPECT_NE(uevent.find(id), std::string::npos) << uevent;
    // The newline in the searched text pins the end of the value, so a longer name with the same
    // beginning does not match.
    EXPECT_NE(uevent.find("HID_NAME=" + scenario.name + "\n"), std::string::npos) << uevent;
    EXPECT_NE(uevent.find("HID_UNIQ=" + scenario.unique_id + "\n"), std::string::npos) << uevent;
    const auto descriptor = Controller::ReportDescriptor();
    // The sysfs file holds raw bytes, zeros included; building the string from iterators keeps
    // them and compares the length too.
    EXPECT_EQ(ReadText(sys + "report_descriptor"),
              std::string(descriptor.begin(), descriptor.end()));
}

// A replay is the recorded controller to the kernel: its descriptor (here with 11-bit
// coordinates where the emulator has 12) is the one sysfs shows.
TEST_F(SimUhid, AReplayGivesTheKernelTheRecordedDescriptor) {
    const auto recorded = ElevenBitDescriptor();
    const auto recording = RecordingDescribedAs(recorded);
    ASSERT_NE(recording, nullptr);
    Attach(sim::ReplayScenario(recording));
    const auto node = AwaitHidraw(0xF1E3, 0x1501);
    ASSERT_TRUE(node);
    EXPECT_EQ(ReadText("/sys/class/hidraw/" + *node + "/device/report_descriptor"), recorded);
}

TEST_F(SimUhid, AnswersCommandsWhileTouchReportsFlow) {
    Scenario scenario;
    scenario.touch_period_ms = 5;
    Attach(scenario);
    const auto node = AwaitHidraw(scenario.vendor_id, scenario.app_product_id);
    ASSERT_TRUE(node);
    Fd raw(::open(("/dev/" + *node).c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(raw.get(), 0) << std::strerror(errno);

    // Touch reports are proved to flow before the command goes out, so ReadReply has to find the
    // answer among them.
    ASSERT_TRUE(AwaitTouch(raw.get())) << "no touch report";

    const Report version = Command({0x03, 0x01, 0x44});
    ASSERT_EQ(::write(raw.get(), version.data(), version.size()), 64) << std::strerror(errno);
    const auto reply = ReadReply(raw.get());
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[2], 0x44);
    // The five characters from byte 3 are taken without a terminator, so this holds only for a
    // version exactly five characters long.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&(*reply)[3]), 5), scenario.version);
}

TEST_F(SimUhid, RefusesReportRequestsAtOnce) {
    Scenario scenario;
    Attach(scenario);
    const auto node = AwaitHidraw(scenario.vendor_id, scenario.app_product_id);
    ASSERT_TRUE(node);
    Fd raw(::open(("/dev/" + *node).c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(raw.get(), 0);

    // Both end in EIO whether refused or timed out by the kernel; the count tells which.
    std::array<std::uint8_t, 64> feature{3};
    // The first byte, 3, tells the kernel which report is asked for.
    EXPECT_LT(::ioctl(raw.get(), HIDIOCGFEATURE(feature.size()), feature.data()), 0);
    EXPECT_LT(::ioctl(raw.get(), HIDIOCSFEATURE(feature.size()), feature.data()), 0);
    // The reader counts a refusal once the kernel has it, and the kernel may wake the caller
    // first: give the count a moment, bounded.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // One refusal is expected for the get and one for the set. The loop stops at two or more, and
    // the exact comparison after it still catches a surplus.
    while (attachment_->Stats().refused_requests < 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(attachment_->Stats().refused_requests, 2u);
}

// The first hidraw file stays open across the restart on purpose: the kernel keeps its number
// taken until the last close, so the returning device must get another one.
TEST_F(SimUhid, RestartComesBackUnderTheLoaderIdentityAndNextNode) {
    Scenario scenario;
    Attach(scenario);
    const auto first = AwaitHidraw(scenario.vendor_id, scenario.app_product_id);
    ASSERT_TRUE(first);
    Fd old(::open(("/dev/" + *first).c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(old.get(), 0);

    // Byte 1 equals the number of meaningful bytes after it: 5 here for 3A, FE and three guard
    // bytes, 2 in the reset below for 3A and FF. The reset is sent only once this command has been
    // answered.
    const Report invalidate =
        Command({0x03, 0x05, 0x3A, 0xFE, scenario.guard[0], scenario.guard[1], scenario.guard[2]});
    ASSERT_EQ(::write(old.get(), invalidate.data(), invalidate.size()), 64);
    const auto accepted = ReadReply(old.get());
    ASSERT_TRUE(accepted);
    EXPECT_EQ((*accepted)[2], 0x3A);
    EXPECT_EQ((*accepted)[3], 0xFE);
    const Report reset = Command({0x03, 0x02, 0x3A, 0xFF});
    ASSERT_EQ(::write(old.get(), reset.data(), reset.size()), 64);

    // The old file hangs up: poll says so, a read fails with EIO, a write with ENODEV.
    pollfd p{old.get(), POLLIN, 0};
    // The limit's count is in milliseconds, the unit poll takes. POLLHUP is reported without being
    // asked for.
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(kKernelLimit.count())), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    Report buffer{};
    ssize_t n = 0;
    do {
        n = ::read(old.get(), buffer.data(), buffer.size());
    } while (n > 0);  // what was still queued comes first
    // errno is looked at straight after the failing call, before another call can overwrite it.
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(::write(old.get(), reset.data(), reset.size()), -1);
    EXPECT_EQ(errno, ENODEV);

    // The application identity must vanish before the loader's is awaited, which shows a real
    // removal and not a second device beside the first.
    ASSERT_TRUE(AwaitNoDevice(scenario.vendor_id, scenario.app_product_id));
    const auto second = AwaitHidraw(scenario.vendor_id, scenario.loader_product_id, *first);
    ASSERT_TRUE(second) << "the controller did not come back in its boot loader";
    EXPECT_NE(*second, *first);
    Fd fresh(::open(("/dev/" + *second).c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(fresh.get(), 0);
    const Report status = Command({0x03, 0x02, 0x39, 0x00});
    ASSERT_EQ(::write(fresh.get(), status.data(), status.size()), 64);
    const auto loader = ReadReply(fresh.get());
    ASSERT_TRUE(loader);
    EXPECT_EQ((*loader)[2], 0x39);
    EXPECT_EQ((*loader)[3], 0x01);

    const auto counts = attachment_->Stats();
    // One create for the first attachment and one for the restart; only the first device has been
    // destroyed, as the second is still attached.
    EXPECT_EQ(counts.creates, 2u);
    EXPECT_EQ(counts.destroys, 1u);
    EXPECT_EQ(counts.failed_writes, 0u);
}

}  // namespace
}  // namespace qtc::test
