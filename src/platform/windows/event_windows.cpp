/*
 * Implements events and timed waits on Windows event objects. Limits in protocol milliseconds pass
 * through WaitLimit to become system timeouts, and a wait on two events first fetches their native
 * handles. Any outcome other than a signal or a timeout is reported as kFailed.
 */
#include "platform/windows/event_windows.h"

#include <chrono>
#include <new>

#include "platform/services.h"
#include "platform/windows/win32.h"

namespace qtc::platform {

std::unique_ptr<WindowsEvent> WindowsEvent::Make() {
    std::unique_ptr<WindowsEvent> event(new (std::nothrow) WindowsEvent);
    // An object without a handle is discarded, so the caller gets null for either failure.
    if (event && event->handle_ == nullptr) event.reset();
    return event;
}

WindowsEvent::WindowsEvent() : handle_(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

WindowsEvent::~WindowsEvent() {
    if (handle_) ::CloseHandle(handle_);
}

void WindowsEvent::Set() {
    ::SetEvent(handle_);
}

void WindowsEvent::Reset() {
    ::ResetEvent(handle_);
}

bool WindowsEvent::IsSet() const {
    // A zero limit only polls, and as the event is manual-reset the check does not clear the
    // signal.
    return ::WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0;
}

WaitResult WindowsEvent::Wait(Millis limit) const {
    switch (::WaitForSingleObject(handle_, WaitLimit(limit))) {
        case WAIT_OBJECT_0:
            return WaitResult::kFirst;
        case WAIT_TIMEOUT:
            return WaitResult::kTimeout;
        default:
            return WaitResult::kFailed;
    }
}

unsigned long WaitLimit(Millis limit) {
    // Rounded up so that a short limit does not become a mere poll: 1 ms with divisor 10 is 0.1 ms
    // and waits 1 ms.
    const auto real = std::chrono::ceil<std::chrono::milliseconds>(RealTime(limit)).count();
    // INFINITE is 0xFFFFFFFF: a limit never becomes an endless wait.
    if (real >= static_cast<long long>(INFINITE)) return INFINITE - 1;
    return static_cast<DWORD>(real < 0 ? 0 : real);
}

void* NativeHandleOf(const Event& event) {
    const auto* native = dynamic_cast<const WindowsEvent*>(&event);
    return native ? native->Native() : nullptr;
}

WaitResult WaitForEither(const Event& first, const Event& second, Millis limit) {
    const HANDLE handles[2] = {NativeHandleOf(first), NativeHandleOf(second)};
    // An event of another kind, or one without a handle, fails at once instead of waiting.
    if (handles[0] == nullptr || handles[1] == nullptr) return WaitResult::kFailed;
    // Both signalled: the lower index wins, so kFirst.
    switch (::WaitForMultipleObjects(2, handles, FALSE, WaitLimit(limit))) {
        case WAIT_OBJECT_0:
            return WaitResult::kFirst;
        case WAIT_OBJECT_0 + 1:
            return WaitResult::kSecond;
        case WAIT_TIMEOUT:
            return WaitResult::kTimeout;
        default:
            return WaitResult::kFailed;
    }
}

std::unique_ptr<Event> CreateEvent() {
    return Current().events->Create();
}

}  // namespace qtc::platform
