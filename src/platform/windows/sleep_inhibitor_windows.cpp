#include <string>

#include "platform/trace.h"
#include "platform/windows/wide.h"
#include "platform/windows/windows_services.h"

namespace qtc::platform {
namespace {

class PowerHold : public SleepHold {
  public:
    PowerHold(const PowerRequestCalls& calls, HANDLE request, bool execution_state)
        : calls_(calls), request_(request), execution_state_(execution_state) {}
    ~PowerHold() override {
        if (request_) {
            calls_.clear(request_, PowerRequestSystemRequired);
            ::CloseHandle(request_);
        }
        if (execution_state_) ::SetThreadExecutionState(ES_CONTINUOUS);
    }
    PowerHold(const PowerHold&) = delete;
    PowerHold& operator=(const PowerHold&) = delete;

  private:
    PowerRequestCalls calls_;
    HANDLE request_;
    bool execution_state_;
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

std::unique_ptr<SleepHold> WindowsSleepInhibitor::HoldOff(std::string_view who,
                                                          std::string_view why,
                                                          std::string& why_not) {
    std::wstring reason = WideText(std::string(who) + ": " + std::string(why));
    HANDLE request = MakeRequest(calls_, reason);
    if (!request) Trace("no power request: error " + std::to_string(::GetLastError()));
    const bool execution_state = ::SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) != 0;
    if (!request && !execution_state) {
        why_not = "neither a power request nor SetThreadExecutionState could be had";
        return nullptr;
    }
    return std::make_unique<PowerHold>(calls_, request, execution_state);
}

}  // namespace qtc::platform
