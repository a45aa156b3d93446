// The overlapped device file against a named pipe: the test holds the pipe's server end and
// the file under test its client end, opened as a HID interface is. Message mode keeps one
// write one report, as the HID class driver does.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/event_windows.h"
#include "platform/windows/hid_windows.h"
#include "transport/report.h"

namespace qtc::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Ends the test program when a test has not finished in time: a transfer that never
// returns fails in seconds, not at ctest's limit.
class Watchdog {
  public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock lock(mutex_);
              if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "%s: hung for %lld s\n",
                               ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                               static_cast<long long>(limit.count()));
                  std::fflush(stderr);
                  std::_Exit(1);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

// Polls `condition` until it holds or `limit` has passed.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A report as the transport sends it: the report ID byte first, 64 bytes in all.
Bytes Report(std::uint8_t first_payload) {
    Bytes report(transport::kReportSize);
    std::iota(report.begin() + 1, report.end(), first_payload);
    report[0] = 0x00;  // the report ID
    return report;
}

class PipeDevice {
  public:
    // `inbound` is the room the pipe gives the file's writes before one has to wait.
    explicit PipeDevice(DWORD inbound = 4096) {
        static std::atomic<int> serial{0};
        name_ = "\\\\.\\pipe\\qtc-hid-file-" + std::to_string(::GetCurrentProcessId()) + "-" +
                std::to_string(++serial);
        server_ = ::CreateNamedPipeA(name_.c_str(), PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096,
                                     inbound, 0, nullptr);
        if (server_ == INVALID_HANDLE_VALUE) return;
        // Opened exactly as an interface is: overlapped, read and write, shared.
        file_ = system_.Open(name_);
        if (file_ && !::ConnectNamedPipe(server_, nullptr) &&
            ::GetLastError() != ERROR_PIPE_CONNECTED) {
            file_.reset();
        }
    }
    ~PipeDevice() {
        file_.reset();
        if (server_ != INVALID_HANDLE_VALUE) ::CloseHandle(server_);
    }

    bool Ready() const { return file_ != nullptr; }
    HidFile& File() { return *file_; }

    // What the device sends: one input report.
    void Send(const Bytes& report) {
        DWORD written = 0;
        ASSERT_TRUE(::WriteFile(server_, report.data(), static_cast<DWORD>(report.size()), &written,
                                nullptr));
        ASSERT_EQ(written, report.size());
    }
    // Bytes the file has written and the device not yet taken.
    DWORD Waiting() const {
        DWORD total = 0;
        ::PeekNamedPipe(server_, nullptr, 0, nullptr, &total, nullptr);
        return total;
    }
    // One output report as it reached the device; empty when none came within seconds.
    Bytes Receive() {
        if (!Eventually([this] { return Waiting() > 0; })) return {};
        Bytes report(256);
        DWORD read = 0;
        if (!::ReadFile(server_, report.data(), static_cast<DWORD>(report.size()), &read,
                        nullptr)) {
            return {};
        }
        report.resize(read);
        return report;
    }

  private:
    std::string name_;
    WindowsHidSystem system_;
    HANDLE server_ = INVALID_HANDLE_VALUE;
    std::unique_ptr<HidFile> file_;
};

// A transfer resets its event when it starts: set beforehand, a reset event shows that the
// transfer has been started.
bool Started(const WindowsEvent& completion) {
    return Eventually([&] { return !completion.IsSet(); });
}

TEST(WindowsHidFile, AWriteThatCompletesAtOnceSendsAllSixtyFourBytesReportIdFirst) {
    Watchdog watchdog(30s);
    PipeDevice device;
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
    PipeDevice device(transport::kReportSize);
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
    PipeDevice device(transport::kReportSize);
    ASSERT_TRUE(device.Ready());
    auto completion = WindowsEvent::Make();
    ASSERT_EQ(device.File().Write(Report(0x20), *completion, 300), transport::kReportSize);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(device.File().Write(Report(0x40), *completion, 50), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
    EXPECT_EQ(device.Receive(), Report(0x20));
    // The given-up write is gone for good: the device gets the next report and only that.
    const Bytes next = Report(0x60);
    EXPECT_EQ(device.File().Write(next, *completion, 300), transport::kReportSize);
    Bytes received = device.Receive();
    if (received == Report(0x40)) received = device.Receive();
    EXPECT_EQ(received, next);
}

TEST(WindowsHidFile, AReportAlreadyWaitingIsReadAtOnce) {
    Watchdog watchdog(30s);
    PipeDevice device;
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
    PipeDevice device;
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

class WindowsHidFileGivenUp : public ::testing::TestWithParam<GivenUpRead> {};

TEST_P(WindowsHidFileGivenUp, EndsEmptyAndLeavesTheNextReportToTheNextRead) {
    Watchdog watchdog(30s);
    PipeDevice device;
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

INSTANTIATE_TEST_SUITE_P(Reads, WindowsHidFileGivenUp,
                         ::testing::Values(GivenUpRead{"AtItsLimit", false},
                                           GivenUpRead{"ByTheStop", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qtc::platform
