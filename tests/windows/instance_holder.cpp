// Takes the single-instance guard NAME, says so through the named event READY, and holds
// the guard until the named event QUIT is set (at most 30 s). Exits 3 when the guard
// already existed, 2 on a usage error.
//
//   windows_instance_holder NAME READY QUIT
#include "platform/windows/windows_services.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    qtc::platform::WindowsInstanceGuard guard;
    bool existed = false;
    auto handle = guard.Create(argv[1], existed);
    if (existed) return 3;
    HANDLE ready = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[2]);
    HANDLE quit = ::OpenEventA(SYNCHRONIZE, FALSE, argv[3]);
    if (ready == nullptr || quit == nullptr) return 2;
    ::SetEvent(ready);
    ::WaitForSingleObject(quit, 30000);
    ::CloseHandle(ready);
    ::CloseHandle(quit);
    return 0;
}
