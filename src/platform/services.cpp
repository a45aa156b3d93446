#include "platform/services.h"

#include <atomic>

#include "platform/linux/linux_services.h"
#include "platform/linux/power_linux.h"
#include "platform/linux/single_instance_linux.h"

namespace qtc::platform {
namespace {

// Each slot is atomic so that a port thread may read the services while a test
// installs others between its cases.
struct Slots {
    std::atomic<Clock*> clock;
    std::atomic<EventFactory*> events;
    std::atomic<ThreadFactory*> threads;
    std::atomic<TraceSink*> trace;
    std::atomic<HidSystem*> hid;
    std::atomic<ResourceSource*> resources;
    std::atomic<SystemInfo*> system;
    std::atomic<InstanceGuard*> instances;
    std::atomic<PowerSource*> power;

    Slots() { Store(LinuxServices()); }

    Services Load() const {
        return {clock.load(),     events.load(), threads.load(),   trace.load(), hid.load(),
                resources.load(), system.load(), instances.load(), power.load()};
    }
    Services Store(const Services& s) {
        return {clock.exchange(s.clock),     events.exchange(s.events),
                threads.exchange(s.threads), trace.exchange(s.trace),
                hid.exchange(s.hid),         resources.exchange(s.resources),
                system.exchange(s.system),   instances.exchange(s.instances),
                power.exchange(s.power)};
    }
};

// Until a program installs its compiled-in resources, none are found.
class NoResources : public ResourceSource {
  public:
    std::optional<std::span<const std::uint8_t>> Find(std::string_view, int) const override {
        return std::nullopt;
    }
};

Slots& Installed() {
    static Slots slots;
    return slots;
}

}  // namespace

Services LinuxServices() {
    static ScaledClock clock;
    static StdThreadFactory threads;
    static StderrTrace trace;
    static NoResources resources;
    static LinuxSystemInfo system;
    static LinuxInstanceGuard instances;
    static LinuxPowerSource power;
    return {&clock,     &LinuxEvents(), &threads,   &trace, &LinuxHid(),
            &resources, &system,        &instances, &power};
}

const Services& Current() {
    thread_local Services snapshot;
    snapshot = Installed().Load();
    return snapshot;
}

Services Install(const Services& services) {
    const Services linux_default = LinuxServices();
    Services s = services;
    if (!s.clock) s.clock = linux_default.clock;
    if (!s.events) s.events = linux_default.events;
    if (!s.threads) s.threads = linux_default.threads;
    if (!s.trace) s.trace = linux_default.trace;
    if (!s.hid) s.hid = linux_default.hid;
    if (!s.resources) s.resources = linux_default.resources;
    if (!s.system) s.system = linux_default.system;
    if (!s.instances) s.instances = linux_default.instances;
    if (!s.power) s.power = linux_default.power;
    return Installed().Store(s);
}

}  // namespace qtc::platform
