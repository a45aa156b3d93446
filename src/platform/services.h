#pragma once

#include <memory>

#include "platform/event.h"
#include "platform/hid.h"
#include "platform/journal.h"
#include "platform/power.h"
#include "platform/records.h"
#include "platform/resources.h"
#include "platform/single_instance.h"
#include "platform/sleep_inhibitor.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "platform/time.h"
#include "platform/trace.h"

namespace qtc::platform {

// The platform services of the process. Programs install the real ones once at start;
// tests install the emulator and their doubles. None of the pointers is ever null.
struct Services {
    Clock* clock = nullptr;
    EventFactory* events = nullptr;
    ThreadFactory* threads = nullptr;
    TraceSink* trace = nullptr;
    HidSystem* hid = nullptr;
    ResourceSource* resources = nullptr;
    SystemInfo* system = nullptr;
    InstanceGuard* instances = nullptr;
    PowerSource* power = nullptr;
    SleepInhibitor* sleep = nullptr;
    RecordFolder* records = nullptr;
    Journal* journal = nullptr;
};

// The installed services; this platform's own until something else is installed.
const Services& Current();

// Installs `services` (null members keep the platform's default) and returns what was
// installed before. Call while no channel is open.
Services Install(const Services& services);

// The services of the platform the program was built for: the Linux or the Windows ones.
Services DefaultServices();

#if defined(QTC_NULL_PLATFORM)
// Every seam, doing nothing: no devices, no files, no threads.
Services NullServices();
#elif defined(_WIN32)
// The Windows services of this process (the program's own resources among them).
Services WindowsServices();
#else
// The Linux services of this process.
Services LinuxServices();
#endif

// Installs services for the lifetime of a scope, then puts the previous ones back.
class ScopedServices {
  public:
    explicit ScopedServices(const Services& services) : previous_(Install(services)) {}
    ~ScopedServices() { Install(previous_); }
    ScopedServices(const ScopedServices&) = delete;
    ScopedServices& operator=(const ScopedServices&) = delete;

  private:
    Services previous_;
};

}  // namespace qtc::platform
