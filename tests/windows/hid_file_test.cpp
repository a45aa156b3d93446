// The overlapped device file against a named pipe in place of the device.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "pipe_device.h"
#include "platform/windows/event_windows.h"
#include "platform/windows/hid_windows.h"
#include "transport/report.h"

namespace qtc::platform {
namespace {

using pipes::Bytes;
using pipes::Eventually;
using pipes::PipeDevice;
using pipes::Report;
using pipes::Watchdog;
using namespace std::chrono_literals;

// "<the system's words> (error N)", or "(error N)" alone where the system has no words.
bool IsSystemErrorText(const std::string& text) {
    const auto at = text.rfind("(error ");
    return at != std::string::npos && text.ends_with(")") && at + 8 < text.size();
}

// A transfer resets its event when it starts: set beforehand, a reset event shows that the
// transfer has been started.
bool Started(const WindowsEvent& completion) {
    return Eventually([&] { return !completion.IsSet(); });
}

TEST(WindowsHidFile, AWriteThatCompletesAtOnceSendsAllSixtyFourBytesReportIdFirst) {
    Watchdog watchdog(30s);
    WindowsHidSystem system;
    PipeDevice device(system);
    ASSERT_TRUE(device.Ready());
    auto completion = WindowsEvent::Make();
    const Bytes report = Report(0x10);
    EXPECT_EQ(device.File().Write(report, *completion, 300), transport::kReportSize);
    EXPECT_TRUE(completion->IsSet());
    EXPECT_EQ(device.Receive(), report);
}

TEST(WindowsHidFile, AWriteLeftPendingCountsOnceTheDeviceTakesIt) {
    Watchdog watchdog(30s);
    // Room for one report: the second waits until the device has taken the first.
    WindowsHidSystem system;
    PipeDevice device(system, transport::kReportSize);
    ASSERT_TRUE(device.Ready());
    auto completion = WindowsEvent::Make();
    const Bytes first = Report(0x20);
    const Bytes second = Report(0x40);
    ASSERT_EQ(device.File().Write(first, *completion, 300), transport::kReportSize);
    completion->Set();
    Bytes taken_first;
    Bytes taken_second;
    std::thread reader([&] {
        if (!Started(*completion)) return;
        taken_first = device.Receive();
        taken_second = device.Receive();
    });
    // A limit far past the test's own: only the device's taking ends the write.
    EXPECT_EQ(device.File().Write(second, *completion, 3600000), transport::kReportSize);
    reader.join();
    EXPECT_EQ(taken_first, first);
    EXPECT_EQ(taken_second, second);
}

TEST(WindowsHidFile, AWriteTheDeviceNeverTakesFailsAtItsLimitAndTheNextOneGoesThrough) {
    Watchdog watchdog(30s);
    WindowsHidSystem system;
    PipeDevice device(system, transport::kReportSize);
    ASSERT_TRUE(device.Ready());
    auto completion = WindowsEvent::Make();
    ASSERT_EQ(device.File().Write(Report(0x20), *completion, 300), transport::kReportSize);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(device.File().LastError(), "");
    EXPECT_EQ(device.File().Write(Report(0x40), *completion, 50), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
    EXPECT_EQ(device.File().LastError(), "no transfer within the time limit");
    EXPECT_EQ(device.Receive(), Report(0x20));
    // The given-up write holds nothing up: the next report reaches the device whole (after the
    // given-up one, where the system had sent that before the cancel).
    const Bytes next = Report(0x60);
    EXPECT_EQ(device.File().Write(next, *completion, 300), transport::kReportSize);
    Bytes received = device.Receive();
    if (received == Report(0x40)) received = device.Receive();
    EXPECT_EQ(received, next);
}

TEST(WindowsHidFile, AReportAlreadyWaitingIsReadAtOnce) {
    Watchdog watchdog(30s);
    WindowsHidSystem system;
    PipeDevice device(system);
    ASSERT_TRUE(device.Ready());
    const Bytes report = Report(0x30);
    device.Send(report);
    auto completion = WindowsEvent::Make();
    auto stop = WindowsEvent::Make();
    std::array<std::uint8_t, transport::kReportSize> buffer{};
    const auto result = device.File().Read(buffer, *completion, *stop, 300);
    EXPECT_TRUE(result.started);
    ASSERT_EQ(result.length, report.size());
    EXPECT_TRUE(std::equal(report.begin(), report.end(), buffer.begin()));
    EXPECT_TRUE(completion->IsSet());
}

TEST(WindowsHidFile, APendingReadEndsWithTheReportThatArrives) {
    Watchdog watchdog(30s);
    WindowsHidSystem system;
    PipeDevice device(system);
    ASSERT_TRUE(device.Ready());
    const Bytes report = Report(0x50);
    auto completion = WindowsEvent::Make();
    auto stop = WindowsEvent::Make();
    completion->Set();
    std::thread sender([&] {
        if (Started(*completion)) device.Send(report);
    });
    std::array<std::uint8_t, transport::kReportSize> buffer{};
    const auto result = device.File().Read(buffer, *completion, *stop, 3600000);
    sender.join();
    EXPECT_TRUE(result.started);
    ASSERT_EQ(result.length, report.size());
    EXPECT_TRUE(std::equal(report.begin(), report.end(), buffer.begin()));
}

// A read given up (at its limit or by the stop) is empty and leaves the report that comes
// later to the next read, whole, into the next read's buffer only.
struct GivenUpRead {
    const char* name;
    bool stopped;  // by the stop event; otherwise at its limit
};

void PrintTo(const GivenUpRead& c, std::ostream* out) {
    *out << c.name;
}

class WindowsHidFileGivenUp : public ::testing::TestWithParam<GivenUpRead> {};

TEST_P(WindowsHidFileGivenUp, EndsEmptyAndLeavesTheNextReportToTheNextRead) {
    Watchdog watchdog(30s);
    WindowsHidSystem system;
    PipeDevice device(system);
    ASSERT_TRUE(device.Ready());
    auto completion = WindowsEvent::Make();
    auto stop = WindowsEvent::Make();
    completion->Set();
    std::thread stopper;
    if (GetParam().stopped) {
        stopper = std::thread([&] {
            if (Started(*completion)) stop->Set();
        });
    }
    std::array<std::uint8_t, transport::kReportSize> abandoned{};
    const auto start = std::chrono::steady_clock::now();
    const auto result =
        device.File().Read(abandoned, *completion, *stop, GetParam().stopped ? 3600000 : 50);
    const auto took = std::chrono::steady_clock::now() - start;
    if (stopper.joinable()) stopper.join();
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.length, 0u);
    if (!GetParam().stopped) {
        EXPECT_GE(took, 45ms);
    }

    const Bytes report = Report(0x70);
    device.Send(report);
    stop->Reset();
    std::array<std::uint8_t, transport::kReportSize> buffer{};
    const auto next = device.File().Read(buffer, *completion, *stop, 5000);
    EXPECT_TRUE(next.started);
    ASSERT_EQ(next.length, report.size());
    EXPECT_TRUE(std::equal(report.begin(), report.end(), buffer.begin()));
    EXPECT_EQ(abandoned, decltype(abandoned){});
}

// An event of another kind than the system's: the file waits on one of its own and sets
// this one when the transfer has completed.
class PlainEvent : public Event {
  public:
    void Set() override { set_ = true; }
    void Reset() override { set_ = false; }
    bool IsSet() const override { return set_; }
    int PollFd() const override { return -1; }
    WaitResult Wait(Millis limit) const override {
        return Eventually([this] { return set_.load(); }, std::chrono::milliseconds(limit))
                   ? WaitResult::kFirst
                   : WaitResult::kTimeout;
    }

  private:
    std::atomic<bool> set_{false};
};

TEST(WindowsHidFile, APendingReadSetsACompletionEventOfAnotherKindOnceItEnds) {
    Watchdog watchdog(30s);
    WindowsHidSystem system;
    PipeDevice device(system);
    ASSERT_TRUE(device.Ready());
    const Bytes report = Report(0x58);
    PlainEvent completion;
    PlainEvent stop;
    // Sent well after the read has started, so that the read is left pending.
    std::thread sender([&] {
        std::this_thread::sleep_for(300ms);
        device.Send(report);
    });
    std::array<std::uint8_t, transport::kReportSize> buffer{};
    const auto result = device.File().Read(buffer, completion, stop, 3600000);
    sender.join();
    ASSERT_TRUE(result.started);
    ASSERT_EQ(result.length, report.size());
    EXPECT_TRUE(completion.IsSet());
}

// Once the device has gone a read cannot even start, and a write sends nothing: the port
// thread ends rather than reading again and again.
TEST(WindowsHidFile, AfterTheDeviceHasGoneAReadCannotStartAndAWriteSendsNothing) {
    Watchdog watchdog(30s);
    WindowsHidSystem system;
    PipeDevice device(system);
    ASSERT_TRUE(device.Ready());
    device.Unplug();
    auto completion = WindowsEvent::Make();
    auto stop = WindowsEvent::Make();
    std::array<std::uint8_t, transport::kReportSize> buffer{};
    const auto result = device.File().Read(buffer, *completion, *stop, 300);
    EXPECT_FALSE(result.started);
    EXPECT_EQ(result.length, 0u);
    // The system's words and the code, as GetLastError gave it.
    const auto read_error = device.File().LastError();
    EXPECT_TRUE(IsSystemErrorText(read_error)) << read_error;
    EXPECT_EQ(device.File().Write(Report(0x10), *completion, 300), 0u);
    const auto write_error = device.File().LastError();
    EXPECT_TRUE(IsSystemErrorText(write_error)) << write_error;
}

TEST(WindowsHidFile, ASystemErrorIsTheSystemsTextWithItsCode) {
    const std::string text = SystemErrorText(ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(text.ends_with(" (error 2)")) << text;
    EXPECT_GT(text.size(), std::string(" (error 2)").size()) << text;
    EXPECT_NE(text.find_first_not_of(' '), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Reads, WindowsHidFileGivenUp,
                         ::testing::Values(GivenUpRead{"AtItsLimit", false},
                                           GivenUpRead{"ByTheStop", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qtc::platform
