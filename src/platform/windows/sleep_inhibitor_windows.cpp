/*
 * Keeps the system awake while a hold object exists. The request belongs to the calling thread, so
 * the hold must be destroyed on the thread that called HoldOff; otherwise the request stays in
 * force.
 */
#include "platform/windows/windows_services.h"

namespace qtc::platform {
namespace {

class ExecutionStateHold : public SleepHold {
  public:
    ~ExecutionStateHold() override { ::SetThreadExecutionState(ES_CONTINUOUS); }
};

}  // namespace

std::unique_ptr<SleepHold> WindowsSleepInhibitor::HoldOff(std::string_view, std::string_view,
                                                          std::string& why_not) {
    if (::SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) == 0) {
        why_not = "SetThreadExecutionState failed";
        return nullptr;
    }
    return std::make_unique<ExecutionStateHold>();
}

}  // namespace qtc::platform
