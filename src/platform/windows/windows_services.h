#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/power.h"
#include "platform/records.h"
#include "platform/resources.h"
#include "platform/single_instance.h"
#include "platform/sleep_inhibitor.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "platform/trace.h"
#include "platform/windows/win32.h"

namespace qtc::platform {

// Threads of the system (CreateThread, created suspended).
class WindowsThreadFactory : public ThreadFactory {
  public:
    std::unique_ptr<Thread> CreateSuspended(std::function<void()> body) override;
};

// The debugger output (OutputDebugStringA), one line each.
class DebuggerTrace : public TraceSink {
  public:
    void Write(std::string_view line) override;
};

// The resources linked into a module from its resource script; the program's own
// module by default.
class ModuleResources : public ResourceSource {
  public:
    explicit ModuleResources(HMODULE module = nullptr) : module_(module) {}
    std::optional<std::span<const std::uint8_t>> Find(std::string_view type, int id) const override;

  private:
    HMODULE module_;
};

// The Windows version from GetVersionExA, the program path from GetModuleFileNameW (in
// UTF-8, as every path of the program), the host name from GetComputerNameExW.
class WindowsSystemInfo : public SystemInfo {
  public:
    std::optional<OsVersion> WindowsVersion() const override;
    std::optional<std::string> ProgramPath() const override;
    std::optional<std::string> HostName() const override;
};

// The power status from GetSystemPowerStatus.
class WindowsPowerSource : public PowerSource {
  public:
    PowerStatus Read() const override;
};

// The program's folder, or %LOCALAPPDATA%\QTC3300 FWUpdate\ when that one takes no file.
class WindowsRecordFolder : public RecordFolder {
  public:
    std::optional<std::string> Prepare(std::string* why = nullptr) override;
    std::optional<std::string> Path() const override;

  private:
    std::optional<std::string> ProgramFolder() const;
    std::optional<std::string> UserFolder() const;
};

// A named mutex of the session (CreateMutexA); the system closes it with the process. Any
// failure to make or open it counts as another copy: a mutex made by an elevated copy
// refuses the others (ERROR_ACCESS_DENIED), and two copies must never drive one controller.
// Two named mutexes: NAME in the user's session, and Global\NAME for the whole machine, so
// that a copy in another session (fast user switching, a remote desktop) counts too. Any
// failure to make either counts as another copy; Holder says which of them told.
class WindowsInstanceGuard : public InstanceGuard {
  public:
    std::unique_ptr<InstanceHandle> Create(std::string_view name, bool& already_existed) override;
    std::optional<InstanceHolder> Holder(std::string_view name) const override;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> told_;  // by name: which guard told
};

// What RegisterSuspendResumeNotification takes with DEVICE_NOTIFY_CALLBACK (Windows 8 on).
struct SuspendResumeSubscription {
    ULONG(CALLBACK* callback)(PVOID context, ULONG type, PVOID setting);
    PVOID context;
};
using RegisterSuspendResumeCall = HPOWERNOTIFY(WINAPI*)(HANDLE recipient, DWORD flags);
using UnregisterSuspendResumeCall = BOOL(WINAPI*)(HPOWERNOTIFY registration);
// The system's suspend and resume registration where it has one (looked up, since Windows 7
// has none); null otherwise.
RegisterSuspendResumeCall SystemRegisterSuspendResume();
UnregisterSuspendResumeCall SystemUnregisterSuspendResume();

// The power request calls, as a table so that a test can see what is asked.
struct PowerRequestCalls {
    decltype(&::PowerCreateRequest) create = &::PowerCreateRequest;
    decltype(&::PowerSetRequest) set = &::PowerSetRequest;
    decltype(&::PowerClearRequest) clear = &::PowerClearRequest;
    RegisterSuspendResumeCall register_suspend_resume = SystemRegisterSuspendResume();
    UnregisterSuspendResumeCall unregister_suspend_resume = SystemUnregisterSuspendResume();
};

// A power request, system required, whose reason names the update (what `powercfg
// /requests` shows), and SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) on the
// holding thread, which must also be the one that ends the hold. Either is enough to hold.
// While it holds, the machine's suspending and resuming (the lid, the power button, Start >
// Sleep, which neither stops) are noted in the trace.
class WindowsSleepInhibitor : public SleepInhibitor {
  public:
    explicit WindowsSleepInhibitor(const PowerRequestCalls& calls = {}) : calls_(calls) {}
    std::unique_ptr<SleepHold> HoldOff(std::string_view who, std::string_view why,
                                       std::string& why_not) override;

  private:
    PowerRequestCalls calls_;
};

}  // namespace qtc::platform
