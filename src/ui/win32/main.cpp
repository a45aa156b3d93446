// qtc3300-fwupdate: the update tool's window on Windows. It takes no arguments and reads no
// configuration: it checks, then updates the attached controller by itself. QTC3300_TRACE
// narrows its trace (the debugger output) to some areas and levels.
#include <string>

#include "app/traffic_recording.h"
#include "app/update_app.h"
#include "platform/json_text.h"
#include "platform/services.h"
#include "platform/system.h"
#include "platform/trace.h"
#include "platform/translation.h"
#include "platform/windows/wide.h"
#include "platform/windows/win32.h"
#include "transport/registry.h"
#include "win32_desktop.h"
// After <windows.h>, which it needs, and after the program's own names are kept from its
// macros.
// clang-format off
#include <shellapi.h>
// clang-format on

namespace {

constexpr int kExitUsage = 5;

// Said on the standard error the program was given, else on the console it was started
// from; a program of the window subsystem has neither when started from the desktop.
void SayOnStandardError(const std::string& text) {
    HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    if ((err == nullptr || err == INVALID_HANDLE_VALUE) && ::AttachConsole(ATTACH_PARENT_PROCESS))
        err = ::GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    ::WriteFile(err, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// The first argument after the program's name, quoted and escaped; empty when there is none.
std::string FirstArgument() {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) return {};
    std::string first;
    if (count > 1) first = "'" + qtc::platform::Shown(qtc::platform::Utf8Text(wide[1])) + "'";
    ::LocalFree(wide);
    return first;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    qtc::platform::OpenMissingStandardDescriptors();
    qtc::platform::UseOperatorLanguage();
    // A typo must not start an update: any argument is refused before a window shows.
    if (const std::string first = FirstArgument(); !first.empty()) {
        SayOnStandardError("qtc3300-fwupdate: unexpected argument " + first +
                           "\nusage: qtc3300-fwupdate (it takes no arguments)\n");
        return kExitUsage;
    }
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
