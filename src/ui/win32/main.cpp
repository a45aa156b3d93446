// qtc3300-fwupdate: the update tool's window on Windows. It takes no arguments and reads no
// configuration: it checks, then updates the attached controller by itself. QTC3300_TRACE
// narrows its trace (the debugger output) to some areas and levels.
#include "app/traffic_recording.h"
#include "app/update_app.h"
#include "platform/services.h"
#include "platform/system.h"
#include "platform/trace.h"
#include "platform/windows/win32.h"
#include "transport/registry.h"
#include "win32_desktop.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    qtc::platform::OpenMissingStandardDescriptors();
    // The Windows services, the resources linked into this program file among them.
    qtc::platform::Install(qtc::platform::DefaultServices());
    // A text it cannot take is said in the trace, which then stays as it is by default.
    const auto trace = qtc::platform::ChooseTrace(std::nullopt);
    if (trace.selection) qtc::platform::SetTraceSelection(*trace.selection);
    if (!trace.error.empty()) qtc::platform::Trace(trace.error);

    // The registry first, so that it outlives the application object and closes any
    // channel still open at the end.
    qtc::transport::Registry();
    const auto recording = qtc::app::TrafficRecording::FromEnvironment("qtc3300-fwupdate.exe");
    qtc::ui::Win32Desktop desktop;
    qtc::app::CUpdateApp app(desktop);
    app.StartUp();
    return 0;
}
