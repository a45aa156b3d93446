#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event.h"
#include "platform/hid.h"
#include "platform/thread.h"
#include "platform/time.h"
#include "platform/trace.h"
#include "transport/report.h"

namespace qtc::transport {

// Called for each report a waiter accepts: (context, report). The result is ignored.
using ReplyCallback = int (*)(void* context, std::span<const std::uint8_t> report);

// One registration for reply reports with a reply code and sub-code (0xFF: any). The
// callback runs under the channel lock; `completion`, when given, is signalled once the
// lock has been released, so that the thread it wakes does not block on that lock. The
// hook shares ownership of it, since by then the waiter may have gone.
class CTouchHook {
  public:
    static constexpr const char* kClassName = "CTouchHook";

    CTouchHook(std::uint8_t reply_code, std::uint8_t reply_sub_code, ReplyCallback callback,
               void* context, std::shared_ptr<platform::Event> completion = nullptr)
        : reply_code_(reply_code),
          reply_sub_code_(reply_sub_code),
          callback_(callback),
          context_(context),
          completion_(std::move(completion)) {}
    virtual ~CTouchHook() = default;

    std::uint8_t ReplyCode() const { return reply_code_; }
    std::uint8_t ReplySubCode() const { return reply_sub_code_; }
    void Notify(std::span<const std::uint8_t> report) {
        if (callback_) callback_(context_, report);
    }
    const std::shared_ptr<platform::Event>& Completion() const { return completion_; }

  private:
    std::uint8_t reply_code_;
    std::uint8_t reply_sub_code_;
    ReplyCallback callback_;
    void* context_;
    std::shared_ptr<platform::Event> completion_;
};

// Write time limit and read wait of one transfer, and the port thread's start delay.
inline constexpr platform::Millis kWriteLimitMs = 2000;
inline constexpr platform::Millis kReadWaitMs = 2000;
inline constexpr platform::Millis kPortThreadStartDelayMs = 10;

// What became of one exchange, for a traffic recording.
enum class ExchangeOutcome { kReply, kTimeOut, kWriteFailed };
// `reason` is the channel's last reason for a failed exchange, empty for a reply.
using ExchangeObserver = void (*)(platform::PlatformHandle handle,
                                  std::span<const std::uint8_t> command, std::uint8_t reply_code,
                                  ExchangeOutcome outcome, std::string_view reason);
// Told of every exchange once it has ended, from its issuing thread (several threads may
// issue at once, each on its own handles, so the observer is called concurrently and the
// handle tells the exchanges apart); null for none. Set it while no channel is open.
void SetExchangeObserver(ExchangeObserver observer);

// One open controller: its vendor collection's device file, the port thread that reads
// input reports and routes replies to waiters, and the waiter list under the channel
// lock. Created only by Open; once registered, destroyed only by the registry.
class CHidTouch {
  public:
    static constexpr const char* kClassName = "CHidTouch";
    static constexpr std::size_t kDevicePathSize = 512;

    // Opens `device_path`; nullptr on failure. The port thread is started (whether it
    // could be is not examined).
    static std::unique_ptr<CHidTouch> Open(const char* device_path,
                                           std::int32_t input_report_length,
                                           std::int32_t output_report_length);
    virtual ~CHidTouch();
    CHidTouch(const CHidTouch&) = delete;
    CHidTouch& operator=(const CHidTouch&) = delete;

    platform::PlatformHandle DeviceHandle() const { return handle_; }
    std::int32_t InputReportLength() const { return input_report_length_; }
    std::int32_t OutputReportLength() const { return output_report_length_; }
    const char* DevicePath() const { return device_path_; }

    // Writes `length` bytes taken from `report`, zero-padded past its end. Returns the
    // bytes written; 0 is failure.
    std::int32_t WriteReport(std::span<const std::uint8_t> report, std::int32_t length);
    // Port thread only: reads one input report of at most `length` bytes; on success
    // `length` holds the bytes read (0: nothing arrived). Fails only when no read could
    // be started.
    bool ReadReport(std::span<std::uint8_t> buffer, std::int32_t& length);

    int StartPortThread();
    int StopPortThread();
    int CloseChannel();

    CTouchHook* AddWaiter(void* context, std::uint8_t reply_code, std::uint8_t reply_sub_code,
                          ReplyCallback callback,
                          std::shared_ptr<platform::Event> completion = nullptr);
    CTouchHook* AddWaiter(void* context, std::uint8_t reply_code, ReplyCallback callback) {
        return AddWaiter(context, reply_code, kAnySubCode, callback);
    }
    int RemoveWaiter(CTouchHook* waiter);
    // Port thread only: hands the reply to every waiter that accepts it, in order, then
    // signals their completions with the channel lock released.
    int DispatchReply(std::uint8_t reply_code, std::span<const std::uint8_t> report);

    // Sends `command` (command_length bytes) and waits up to `limit` for a reply that
    // matches (reply_code, reply_sub_code); the reply goes to copy(copy_context, reply).
    // Returns 1 when a matching reply was delivered, else 0.
    int ExchangeReport(std::span<const std::uint8_t> command, std::int32_t command_length,
                       std::uint8_t reply_code, std::uint8_t reply_sub_code, void* copy_context,
                       ReplyCallback copy, platform::Millis limit);
    int ExchangeReport(std::span<const std::uint8_t> command, std::int32_t command_length,
                       std::uint8_t reply_code, void* copy_context, ReplyCallback copy,
                       platform::Millis limit) {
        return ExchangeReport(command, command_length, reply_code, kAnySubCode, copy_context, copy,
                              limit);
    }

    // The standard copy callback: copies the reply, report ID first, into a 64-byte
    // destination (never more than 64 bytes).
    static int CopyReply(void* destination, std::span<const std::uint8_t> report);

    // Number of registered waiters (read under the channel lock).
    std::size_t WaiterCount() const;
    // Whether the port thread's loop is running (it ends on its own when the device goes).
    bool PortThreadRunning() const { return port_running_.load(); }
    // Why the channel's last write, read or exchange failed, with the step and the path:
    // "write report 3A01: Input/output error (/dev/hidraw3#0003:F1E3:1501#col02)". Empty
    // while none has failed since the last write that went out. Safe from any thread.
    std::string LastReason() const { return last_reason_.Get(); }

  private:
    CHidTouch(std::unique_ptr<platform::HidFile> file, std::unique_ptr<platform::Event> stop);
    void PortThread();
    // Keeps "<step>: <why> (<path>)" as the last reason, traces it at `level`, and gives it.
    std::string NoteFailure(std::string_view step, std::string_view why,
                            platform::TraceLevel level = platform::TraceLevel::kError);

    std::unique_ptr<platform::HidFile> file_;
    platform::PlatformHandle handle_ = 0;
    std::unique_ptr<platform::Event> stop_;
    std::unique_ptr<platform::Thread> port_thread_;
    std::int32_t input_report_length_ = 0;
    std::int32_t output_report_length_ = 0;
    char device_path_[kDevicePathSize] = {};
    std::vector<std::unique_ptr<CTouchHook>> waiters_;
    mutable std::mutex lock_;
    std::atomic<bool> port_running_{false};
    platform::LastErrorText last_reason_;
};

}  // namespace qtc::transport
