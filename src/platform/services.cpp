#include "platform/services.h"

#include <atomic>

#include "platform/linux/linux_services.h"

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

    Slots() { Store(LinuxServices()); }

    Services Load() const {
        return {clock.load(), events.load(), threads.load(), trace.load(), hid.load()};
    }
    Services Store(const Services& s) {
        return {clock.exchange(s.clock), events.exchange(s.events), threads.exchange(s.threads),
                trace.exchange(s.trace), hid.exchange(s.hid)};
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
    return {&clock, &LinuxEvents(), &threads, &trace, &LinuxHid()};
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
    return Installed().Store(s);
}

}  // namespace qtc::platform
