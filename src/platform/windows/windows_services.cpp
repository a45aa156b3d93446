#include "platform/windows/windows_services.h"

#include "platform/services.h"
#include "platform/windows/event_windows.h"
#include "platform/windows/hid_windows.h"

namespace qtc::platform {

Services WindowsServices() {
    static ScaledClock clock;
    static WindowsEventFactory events;
    static WindowsThreadFactory threads;
    static DebuggerTrace trace;
    static WindowsHidSystem hid;
    static ModuleResources resources;
    static WindowsSystemInfo system;
    static WindowsInstanceGuard instances;
    static WindowsPowerSource power;
    static WindowsSleepInhibitor sleep;
    static WindowsRecordFolder records;
    // Windows keeps its event log for the system's own: nothing is sent there.
    static NoJournal journal;
    return {&clock,  &events,    &threads, &trace, &hid,     &resources,
            &system, &instances, &power,   &sleep, &records, &journal};
}

Services DefaultServices() {
    return WindowsServices();
}

}  // namespace qtc::platform
