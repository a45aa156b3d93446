// Built into a copy of qtc3300-fwupdate-cli for the console-close test: delivers one console
// event as the system does, by calling the program's control handler on a thread of its own.
// QTC_TEST_CONSOLE_EVENT is "NAME:EVENT": the event EVENT (CTRL_CLOSE_EVENT, ...) is
// delivered once the test sets its named event NAME.
#include <windows.h>

#include <string>

#include "ui/cli/console_control.h"

namespace {

DWORD g_event = 0;
HANDLE g_trigger = nullptr;

DWORD WINAPI Deliver(void*) {
    return qtc::ui::cli::OnConsoleControl(g_event);
}

DWORD WINAPI AwaitTrigger(void*) {
    if (::WaitForSingleObject(g_trigger, INFINITE) != WAIT_OBJECT_0) return 1;
    const HANDLE thread = ::CreateThread(nullptr, 0, &Deliver, nullptr, 0, nullptr);
    if (thread) ::CloseHandle(thread);
    return 0;
}

struct Trigger {
    Trigger() {
        char value[256] = {};
        const DWORD n = ::GetEnvironmentVariableA("QTC_TEST_CONSOLE_EVENT", value, sizeof value);
        if (n == 0 || n >= sizeof value) return;
        const std::string text(value, n);
        const auto colon = text.rfind(':');
        if (colon == std::string::npos) return;
        g_event = static_cast<DWORD>(std::stoul(text.substr(colon + 1)));
        g_trigger = ::OpenEventA(SYNCHRONIZE, FALSE, text.substr(0, colon).c_str());
        if (!g_trigger) return;
        const HANDLE thread = ::CreateThread(nullptr, 0, &AwaitTrigger, nullptr, 0, nullptr);
        if (thread) ::CloseHandle(thread);
    }
};

const Trigger trigger;

}  // namespace
