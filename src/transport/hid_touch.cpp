#include "transport/hid_touch.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <new>

#include "platform/services.h"
#include "platform/trace.h"
#include "platform/traffic_log.h"

namespace qtc::transport {
namespace {

// Completion record of one exchange; lives in ExchangeReport's frame. Its event is
// signalled by the dispatch after the channel lock is released.
struct ExchangeRecord {
    int done = 0;
    void* copy_context = nullptr;
    ReplyCallback copy = nullptr;
};

// Runs on the port thread under the channel lock.
int CompleteExchange(void* context, std::span<const std::uint8_t> report) {
    auto* record = static_cast<ExchangeRecord*>(context);
    if (record->copy) record->copy(record->copy_context, report);
    record->done = 1;
    return 1;
}

std::atomic<ExchangeObserver> exchange_observer{nullptr};

void Observe(platform::PlatformHandle handle, std::span<const std::uint8_t> command,
             std::int32_t length, std::uint8_t reply_code, ExchangeOutcome outcome,
             std::string_view reason = {}) {
    if (auto* observer = exchange_observer.load(std::memory_order_relaxed)) {
        const auto n = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(length, 0)), 0,
                                               command.size());
        observer(handle, command.first(n), reply_code, outcome, reason);
    }
}

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A command as the emulator's scenarios name it: its command byte and first parameter, if
// it has one (the report's second byte counts the command byte and its parameters).
std::string CommandName(std::span<const std::uint8_t> report, std::int32_t length) {
    auto n = std::min(static_cast<std::size_t>(std::max(length, 0)), report.size());
    if (n < 3) return "report";
    if (report[1] < 2) n = 3;
    return "report " +
           Upper(platform::HexBytes(report.subspan(2, std::min<std::size_t>(n - 2, 2))));
}

}  // namespace

void SetExchangeObserver(ExchangeObserver observer) {
    exchange_observer.store(observer);
}

std::unique_ptr<CHidTouch> CHidTouch::Open(const char* device_path,
                                           std::int32_t input_report_length,
                                           std::int32_t output_report_length) {
    if (device_path == nullptr) return nullptr;
    auto file = platform::Current().hid->Open(device_path);
    if (!file) return nullptr;
    // Without a stop event the port thread could never be stopped: no channel then.
    auto stop = platform::CreateEvent();
    if (!stop || !stop->CanWaitWithDevice()) return nullptr;
    std::unique_ptr<CHidTouch> channel(new (std::nothrow)
                                           CHidTouch(std::move(file), std::move(stop)));
    if (!channel) return nullptr;
    std::strncpy(channel->device_path_, device_path, kDevicePathSize - 1);
    channel->input_report_length_ = input_report_length;
    channel->output_report_length_ = output_report_length;
    channel->StartPortThread();
    return channel;
}

CHidTouch::CHidTouch(std::unique_ptr<platform::HidFile> file, std::unique_ptr<platform::Event> stop)
    : file_(std::move(file)), handle_(file_->Handle()), stop_(std::move(stop)) {}

CHidTouch::~CHidTouch() {
    // The registry has stopped the port thread already; a thread that was never
    // stopped is stopped here rather than left reading a closed file.
    StopPortThread();
    file_.reset();
    stop_.reset();
    std::lock_guard lock(lock_);
    waiters_.clear();
}

std::int32_t CHidTouch::WriteReport(std::span<const std::uint8_t> report, std::int32_t length) {
    if (length <= 0 || !file_) return 0;
    auto completion = platform::CreateEvent();
    if (!completion) return 0;
    const auto count = static_cast<std::size_t>(length);
    std::size_t written;
    if (count <= report.size()) {
        written = file_->Write(report.first(count), *completion, kWriteLimitMs);
    } else {
        // A device whose output reports are longer than the buffer gets zero padding,
        // never bytes from past the end of the buffer.
        std::vector<std::uint8_t> padded(count, 0);
        std::copy(report.begin(), report.end(), padded.begin());
        written = file_->Write(padded, *completion, kWriteLimitMs);
    }
    if (written == 0) {
        const std::string why = file_->LastError();
        NoteFailure("write " + CommandName(report, length), why.empty() ? "not written" : why);
    } else {
        // The reason tells of the last write: one that went out ends an earlier failure.
        last_reason_.Set({});
    }
    return static_cast<std::int32_t>(std::min<std::size_t>(written, count));
}

std::string CHidTouch::NoteFailure(std::string_view step, std::string_view why,
                                   platform::TraceLevel level) {
    std::string reason = std::string(step) + ": " + std::string(why) + " (" + device_path_ + ")";
    platform::Trace(platform::TraceArea::kTransport, level, reason);
    last_reason_.Set(reason);
    return reason;
}

bool CHidTouch::ReadReport(std::span<std::uint8_t> buffer, std::int32_t& length) {
    auto completion = platform::CreateEvent();
    if (!completion || length < 0) {
        length = 0;
        return false;
    }
    const auto wanted = std::min(buffer.size(), static_cast<std::size_t>(length));
    const auto result = file_->Read(buffer.first(wanted), *completion, *stop_, kReadWaitMs);
    length = result.started ? static_cast<std::int32_t>(std::min(result.length, wanted)) : 0;
    if (!result.started) {
        const std::string why = file_->LastError();
        // Every restart ends the port thread's reads so: worth a line, not an error.
        NoteFailure("read report", why.empty() ? "no read could be started" : why,
                    platform::TraceLevel::kInfo);
    }
    return result.started;
}

void CHidTouch::PortThread() {
    port_running_ = true;
    struct Ended {
        std::atomic<bool>& flag;
        ~Ended() { flag = false; }
    } ended{port_running_};
    if (input_report_length_ < kMinInputReportLength ||
        input_report_length_ > kMaxInputReportLength) {
        return;
    }
    Report report{};
    for (;;) {
        if (stop_->IsSet()) return;
        std::int32_t length = input_report_length_;
        if (!ReadReport(report, length)) return;
        if (length == 0) continue;
        const std::span<const std::uint8_t> received(report.data(),
                                                     static_cast<std::size_t>(length));
        if (IsTouchReport(received)) continue;
        if (received.size() > 2) DispatchReply(received[2], received);
    }
}

int CHidTouch::StartPortThread() {
    if (port_thread_) return 1;
    stop_->Reset();
    port_thread_ = platform::Current().threads->CreateSuspended([this] { PortThread(); });
    if (port_thread_) {
        platform::Sleep(kPortThreadStartDelayMs);
        port_thread_->Resume();
    }
    return port_thread_ ? 1 : 0;
}

int CHidTouch::StopPortThread() {
    if (port_thread_) {
        stop_->Set();
        port_thread_->Join();
        port_thread_.reset();
    }
    return 1;
}

int CHidTouch::CloseChannel() {
    if (handle_ != 0) StopPortThread();
    return 1;
}

CTouchHook* CHidTouch::AddWaiter(void* context, std::uint8_t reply_code,
                                 std::uint8_t reply_sub_code, ReplyCallback callback,
                                 std::shared_ptr<platform::Event> completion) {
    std::unique_ptr<CTouchHook> waiter(new (std::nothrow) CTouchHook(
        reply_code, reply_sub_code, callback, context, std::move(completion)));
    if (!waiter) return nullptr;
    CTouchHook* token = waiter.get();
    try {
        std::lock_guard lock(lock_);
        waiters_.push_back(std::move(waiter));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return token;
}

int CHidTouch::RemoveWaiter(CTouchHook* waiter) {
    std::unique_ptr<CTouchHook> removed;  // destroyed after the lock is released
    {
        std::lock_guard lock(lock_);
        auto it = std::find_if(waiters_.begin(), waiters_.end(),
                               [waiter](const auto& w) { return w.get() == waiter; });
        if (it == waiters_.end()) return 0;
        removed = std::move(*it);
        waiters_.erase(it);
    }
    return 1;
}

int CHidTouch::DispatchReply(std::uint8_t reply_code, std::span<const std::uint8_t> report) {
    // Signalled after the lock: a woken issuing thread that preempted this one would
    // otherwise block on the lock at once (on one CPU, one more switch each way).
    std::shared_ptr<platform::Event> first;
    std::vector<std::shared_ptr<platform::Event>> more;
    int received = 0;
    {
        std::lock_guard lock(lock_);
        for (const auto& waiter : waiters_) {
            if (!AcceptsReply(waiter->ReplyCode(), waiter->ReplySubCode(), reply_code, report))
                continue;
            waiter->Notify(report);
            received = 1;
            if (!waiter->Completion()) continue;
            if (!first) {
                first = waiter->Completion();
            } else {
                try {
                    more.push_back(waiter->Completion());
                } catch (const std::bad_alloc&) {
                    waiter->Completion()->Set();  // late rather than never
                }
            }
        }
    }
    if (first) first->Set();
    for (const auto& completion : more) completion->Set();
    return received;
}

int CHidTouch::ExchangeReport(std::span<const std::uint8_t> command, std::int32_t command_length,
                              std::uint8_t reply_code, std::uint8_t reply_sub_code,
                              void* copy_context, ReplyCallback copy, platform::Millis limit) {
    // Shared with the waiter: the port thread may still be signalling it after this
    // exchange has timed out, removed its waiter and returned.
    std::shared_ptr<platform::Event> completion = platform::CreateEvent();
    if (!completion) return 0;
    ExchangeRecord record{0, copy_context, copy};
    CTouchHook* waiter =
        AddWaiter(&record, reply_code, reply_sub_code, &CompleteExchange, completion);
    if (!waiter) return 0;
    if (WriteReport(command, command_length) == 0) {
        RemoveWaiter(waiter);
        Observe(handle_, command, command_length, reply_code, ExchangeOutcome::kWriteFailed,
                LastReason());
        return 0;
    }
    completion->Wait(limit);
    // After this no delivery can be running or start, so `record` may be read; the done
    // flag was written under the lock, before the event was signalled.
    RemoveWaiter(waiter);
    if (record.done) {
        if (platform::TraceWanted(platform::TraceArea::kTransport, platform::TraceLevel::kDetail))
            platform::Trace(platform::TraceArea::kTransport, platform::TraceLevel::kDetail,
                            "exchange of " + CommandName(command, command_length) + ": reply (" +
                                device_path_ + ")");
        Observe(handle_, command, command_length, reply_code, ExchangeOutcome::kReply);
    } else {
        const std::uint8_t code[1] = {reply_code};
        const std::string reason =
            NoteFailure("exchange of " + CommandName(command, command_length),
                        "no reply " + Upper(platform::HexBytes(code)) + " within " +
                            std::to_string(limit) + " ms");
        Observe(handle_, command, command_length, reply_code, ExchangeOutcome::kTimeOut, reason);
    }
    return record.done;
}

int CHidTouch::CopyReply(void* destination, std::span<const std::uint8_t> report) {
    if (destination == nullptr || report.empty()) return 0;
    std::memcpy(destination, report.data(), std::min(report.size(), kReportSize));
    return 1;
}

std::size_t CHidTouch::WaiterCount() const {
    std::lock_guard lock(lock_);
    return waiters_.size();
}

}  // namespace qtc::transport
