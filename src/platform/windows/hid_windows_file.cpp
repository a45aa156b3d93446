/*
 * Carries HID reports over an overlapped handle with a time limit on each transfer, and turns
 * system error codes into text. Write and Read follow one path: start the transfer on a completion
 * event, wait if it is pending, then collect the byte count or abandon it. The OVERLAPPED record
 * lives on the stack and the buffer belongs to the caller, so a pending transfer has to end before
 * either method returns.
 */
#include <memory>
#include <string>

#include "platform/windows/event_windows.h"
#include "platform/windows/hid_windows.h"

namespace qtc::platform {
namespace {

// The completion event of one transfer: the caller's own when it is one of ours,
// otherwise one made for the call, and the caller's set when the transfer has completed.
class Completion {
  public:
    explicit Completion(Event& caller) : caller_(caller), handle_(NativeHandleOf(caller)) {
        if (handle_ == nullptr) {
            // Make may give nothing; the handle then stays null, and Write and Read return before
            // starting a transfer.
            own_ = WindowsEvent::Make();
            if (own_) handle_ = own_->Native();
        }
    }
    HANDLE Handle() const { return handle_; }
    void Done() {
        // With the caller's own handle the system has already signalled the event, so only a
        // substitute needs passing on.
        if (own_) caller_.Set();
    }

  private:
    Event& caller_;
    HANDLE handle_;
    std::unique_ptr<WindowsEvent> own_;
};

// Gives up a pending transfer of this thread and waits until the system has let go of
// its buffer and its record.
void Abandon(HANDLE file, OVERLAPPED& overlapped) {
    ::CancelIo(file);
    // CancelIo reaches only the calling thread's transfers, so giving up a read leaves another
    // thread's write running. It merely requests the cancellation; the blocking call below waits
    // for the end.
    DWORD ignored = 0;
    ::GetOverlappedResult(file, &overlapped, &ignored, TRUE);
}

constexpr const char* kTimedOut = "no transfer within the time limit";

}  // namespace

std::string SystemErrorText(DWORD code) {
    char* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system stores the address of its own buffer in
    // `text`, hence the cast; LocalFree releases it once copied.
    const DWORD n = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = n > 0 && text ? std::string(text, n) : std::string();
    if (text) ::LocalFree(text);
    while (!message.empty() &&
           (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    if (!message.empty()) message += ' ';
    // Without a system text only the number remains, with no leading space: "(error 1167)".
    return message + "(error " + std::to_string(code) + ")";
}

std::size_t WindowsHidFile::WriteFailed(const char* what) {
    last_error_.Set(what ? std::string(what) : SystemErrorText(::GetLastError()));
    return 0;
}

ReadResult WindowsHidFile::ReadFailed(bool started, const char* what) {
    last_error_.Set(what ? std::string(what) : SystemErrorText(::GetLastError()));
    return {started, 0};
}

HANDLE OpenHidPath(const std::string& path, bool for_transfers) {
    return ::CreateFileA(path.c_str(), for_transfers ? GENERIC_READ | GENERIC_WRITE : 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         for_transfers ? FILE_FLAG_OVERLAPPED : 0, nullptr);
}

WindowsHidFile::~WindowsHidFile() {
    ::CloseHandle(file_);
}

std::size_t WindowsHidFile::Write(std::span<const std::uint8_t> report, Event& completion,
                                  Millis limit) {
    if (report.empty()) return 0;
    Completion done(completion);
    if (done.Handle() == nullptr) return 0;
    OVERLAPPED overlapped{};
    overlapped.hEvent = done.Handle();
    DWORD written = 0;
    if (::WriteFile(file_, report.data(), static_cast<DWORD>(report.size()), &written,
                    &overlapped)) {
        done.Done();
        return written;
    }
    if (::GetLastError() != ERROR_IO_PENDING) return WriteFailed();
    if (::WaitForSingleObject(done.Handle(), WaitLimit(limit)) != WAIT_OBJECT_0) {
        Abandon(file_, overlapped);
        // A fixed text, since the calls in Abandon may have changed the last error.
        return WriteFailed(kTimedOut);
    }
    if (!::GetOverlappedResult(file_, &overlapped, &written, FALSE)) return WriteFailed();
    done.Done();
    return written;
}

ReadResult WindowsHidFile::Read(std::span<std::uint8_t> buffer, Event& completion,
                                const Event& stop, Millis limit) {
    Completion done(completion);
    if (done.Handle() == nullptr || buffer.empty()) return {false, 0};
    OVERLAPPED overlapped{};
    overlapped.hEvent = done.Handle();
    DWORD read = 0;
    if (::ReadFile(file_, buffer.data(), static_cast<DWORD>(buffer.size()), &read, &overlapped)) {
        done.Done();
        return {true, read};
    }
    if (::GetLastError() != ERROR_IO_PENDING) return ReadFailed(false);
    // Without a handle for the stop event the read still ends at its limit.
    const HANDLE stop_handle = NativeHandleOf(stop);
    const HANDLE handles[2] = {done.Handle(), stop_handle};
    const DWORD count = stop_handle ? 2 : 1;
    // When both handles are signalled the lower index wins, so a completed read is returned even
    // as a stop comes in. A stop or the limit gives {true, 0}: started, nothing read.
    if (::WaitForMultipleObjects(count, handles, FALSE, WaitLimit(limit)) != WAIT_OBJECT_0) {
        Abandon(file_, overlapped);
        return {true, 0};
    }
    if (!::GetOverlappedResult(file_, &overlapped, &read, TRUE)) return ReadFailed(true);
    done.Done();
    return {true, read};
}

}  // namespace qtc::platform
