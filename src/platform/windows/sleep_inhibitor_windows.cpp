#include <atomic>
#include <string>

#include "platform/trace.h"
#include "platform/windows/wide.h"
#include "platform/windows/windows_services.h"

namespace qtc::platform {
namespace {

constexpr DWORD kNotifyCallback = 2;  // DEVICE_NOTIFY_CALLBACK

template <typename Call>
Call User32Call(const char* name) {
    const HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
    const FARPROC found = user32 ? ::GetProcAddress(user32, name) : nullptr;
    return reinterpret_cast<Call>(reinterpret_cast<void (*)()>(found));
}

ULONG CALLBACK OnSuspendResume(PVOID context, ULONG type, PVOID) {
    if (type == PBT_APMSUSPEND) {
        if (context) static_cast<std::atomic<unsigned>*>(context)->fetch_add(1);
        Trace(TraceArea::kPlatform, TraceLevel::kInfo,
              "the machine is suspending during the update");
    } else if (type == PBT_APMRESUMEAUTOMATIC) {
        Trace(TraceArea::kPlatform, TraceLevel::kInfo, "the machine has resumed during the update");
    }
    return ERROR_SUCCESS;
}

class PowerHold : public SleepHold {
  public:
    PowerHold(const PowerRequestCalls& calls, HANDLE request, bool execution_state)
        : calls_(calls), request_(request), execution_state_(execution_state) {
        if (calls_.register_suspend_resume) {
            notices_ = calls_.register_suspend_resume(&subscription_, kNotifyCallback);
        }
    }
    ~PowerHold() override {
        if (notices_ && calls_.unregister_suspend_resume)
            calls_.unregister_suspend_resume(notices_);
        if (request_) {
            calls_.clear(request_, PowerRequestSystemRequired);
            ::CloseHandle(request_);
        }
        if (execution_state_) ::SetThreadExecutionState(ES_CONTINUOUS);
    }
    PowerHold(const PowerHold&) = delete;
    PowerHold& operator=(const PowerHold&) = delete;
    unsigned Suspends() const override { return suspends_.load(); }

  private:
    PowerRequestCalls calls_;
    HANDLE request_;
    bool execution_state_;
    std::atomic<unsigned> suspends_{0};
    SuspendResumeSubscription subscription_{&OnSuspendResume, &suspends_};
    HPOWERNOTIFY notices_ = nullptr;
};

// A power request whose reason is `reason`; null when the system gives none.
HANDLE MakeRequest(const PowerRequestCalls& calls, std::wstring& reason) {
    REASON_CONTEXT context{};
    context.Version = POWER_REQUEST_CONTEXT_VERSION;
    context.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
    context.Reason.SimpleReasonString = reason.data();
    HANDLE request = calls.create(&context);
    if (request == nullptr || request == INVALID_HANDLE_VALUE) return nullptr;
    if (!calls.set(request, PowerRequestSystemRequired)) {
        ::CloseHandle(request);
        return nullptr;
    }
    return request;
}

}  // namespace

RegisterSuspendResumeCall SystemRegisterSuspendResume() {
    return User32Call<RegisterSuspendResumeCall>("RegisterSuspendResumeNotification");
}

UnregisterSuspendResumeCall SystemUnregisterSuspendResume() {
    return User32Call<UnregisterSuspendResumeCall>("UnregisterSuspendResumeNotification");
}

std::unique_ptr<SleepHold> WindowsSleepInhibitor::HoldOff(std::string_view who,
                                                          std::string_view why,
                                                          std::string& why_not) {
    std::wstring reason = WideText(std::string(who) + ": " + std::string(why));
    HANDLE request = MakeRequest(calls_, reason);
    if (!request)
        Trace(TraceArea::kPlatform, TraceLevel::kError,
              "no power request: error " + std::to_string(::GetLastError()));
    const bool execution_state = ::SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) != 0;
    if (!request && !execution_state) {
        why_not = "neither a power request nor SetThreadExecutionState could be had";
        return nullptr;
    }
    return std::make_unique<PowerHold>(calls_, request, execution_state);
}

}  // namespace qtc::platform
