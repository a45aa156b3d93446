#include "platform/windows/windows_services.h"

namespace qtc::platform {

PowerStatus WindowsPowerSource::Read() const {
    SYSTEM_POWER_STATUS status{};
    if (!::GetSystemPowerStatus(&status)) return {};
    // The system's values are the ones PowerStatus carries.
    return {status.ACLineStatus, status.BatteryFlag};
}

}  // namespace qtc::platform
