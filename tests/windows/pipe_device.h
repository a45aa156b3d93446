#pragma once

// A named pipe in place of a device: the test holds the pipe's server end and the device
// file under test its client end, opened as a HID interface is. Message mode keeps one
// write one report, as the HID class driver does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <numeric>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/hid_windows.h"
#include "transport/report.h"

namespace qtc::platform::pipes {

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
inline Bytes Report(std::uint8_t first_payload) {
    Bytes report(transport::kReportSize);
    std::iota(report.begin() + 1, report.end(), first_payload);
    report[0] = 0x00;  // the report ID
    return report;
}

// Room for many reports.
inline constexpr DWORD kPipeRoom = 4096;

class PipeDevice {
  public:
    // `inbound` is the room the pipe gives the file's writes before one has to wait.
    explicit PipeDevice(WindowsHidSystem& system, DWORD inbound = kPipeRoom) : PipeDevice(inbound) {
        if (server_ == INVALID_HANDLE_VALUE) return;
        // Opened exactly as an interface is: overlapped, read and write, shared.
        file_ = system.Open(name_);
        if (file_ && !Connected()) file_.reset();
    }
    // Only the device's end: the code under test opens Path() itself.
    explicit PipeDevice(DWORD inbound) {
        static std::atomic<int> serial{0};
        name_ = "\\\\.\\pipe\\qtc-hid-file-" + std::to_string(::GetCurrentProcessId()) + "-" +
                std::to_string(++serial);
        server_ = ::CreateNamedPipeA(name_.c_str(), PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096,
                                     inbound, 0, nullptr);
    }
    ~PipeDevice() {
        file_.reset();
        if (server_ != INVALID_HANDLE_VALUE) ::CloseHandle(server_);
    }

    bool Ready() const { return file_ != nullptr; }
    const std::string& Path() const { return name_; }
    // Whether the other end has been opened.
    bool Connected() {
        return ::ConnectNamedPipe(server_, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
    }
    HidFile& File() { return *file_; }
    // The device unplugged: its end of the pipe closed.
    void Unplug() {
        if (server_ != INVALID_HANDLE_VALUE) ::CloseHandle(server_);
        server_ = INVALID_HANDLE_VALUE;
    }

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
    HANDLE server_ = INVALID_HANDLE_VALUE;
    std::unique_ptr<HidFile> file_;
};

// A device file that takes transfers as the HID class driver does for one collection: a
// write of exactly the output report length and a read into a buffer of at least the input
// report length, anything else refused at once; the pipe underneath carries what it takes.
class CollectionFile : public HidFile {
  public:
    CollectionFile(std::unique_ptr<HidFile> file, std::size_t input_length,
                   std::size_t output_length)
        : file_(std::move(file)), input_length_(input_length), output_length_(output_length) {}
    PlatformHandle Handle() const override { return file_->Handle(); }
    std::size_t Write(std::span<const std::uint8_t> report, Event& completion,
                      Millis limit) override {
        if (report.size() != output_length_) return 0;
        return file_->Write(report, completion, limit);
    }
    ReadResult Read(std::span<std::uint8_t> buffer, Event& completion, const Event& stop,
                    Millis limit) override {
        if (buffer.size() < input_length_) return {false, 0};
        return file_->Read(buffer, completion, stop, limit);
    }

  private:
    std::unique_ptr<HidFile> file_;
    std::size_t input_length_;
    std::size_t output_length_;
};

// The machine's HID system, each file it opens taking transfers as one collection does.
class CollectionSystem : public WindowsHidSystem {
  public:
    CollectionSystem(std::size_t input_length, std::size_t output_length)
        : input_length_(input_length), output_length_(output_length) {}
    std::unique_ptr<HidFile> Open(const std::string& path, std::string* why = nullptr) override {
        auto file = WindowsHidSystem::Open(path, why);
        if (!file) return nullptr;
        return std::make_unique<CollectionFile>(std::move(file), input_length_, output_length_);
    }

  private:
    std::size_t input_length_;
    std::size_t output_length_;
};

}  // namespace qtc::platform::pipes
