#include "platform/services.h"

#include <atomic>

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
    std::atomic<SleepInhibitor*> sleep;
    std::atomic<RecordFolder*> records;
    std::atomic<Journal*> journal;

    Slots() { Store(DefaultServices()); }

    Services Load() const {
        return {clock.load(), events.load(),    threads.load(), trace.load(),
                hid.load(),   resources.load(), system.load(),  instances.load(),
                power.load(), sleep.load(),     records.load(), journal.load()};
    }
    Services Store(const Services& s) {
        return {clock.exchange(s.clock),     events.exchange(s.events),
                threads.exchange(s.threads), trace.exchange(s.trace),
                hid.exchange(s.hid),         resources.exchange(s.resources),
                system.exchange(s.system),   instances.exchange(s.instances),
                power.exchange(s.power),     sleep.exchange(s.sleep),
                records.exchange(s.records), journal.exchange(s.journal)};
    }
};

Slots& Installed() {
    // Built on first use, and only once even when several threads arrive together.
    static Slots slots;
    return slots;
}

}  // namespace

const Services& Current() {
    // The returned reference stays valid for the thread's life, but the next call on that thread
    // overwrites its contents; copy the struct to keep a set.
    thread_local Services snapshot;
    snapshot = Installed().Load();
    return snapshot;
}

Services Install(const Services& services) {
    const Services fallback = DefaultServices();
    Services s = services;
    if (!s.clock) s.clock = fallback.clock;
    if (!s.events) s.events = fallback.events;
    if (!s.threads) s.threads = fallback.threads;
    if (!s.trace) s.trace = fallback.trace;
    if (!s.hid) s.hid = fallback.hid;
    if (!s.resources) s.resources = fallback.resources;
    if (!s.system) s.system = fallback.system;
    if (!s.instances) s.instances = fallback.instances;
    if (!s.power) s.power = fallback.power;
    if (!s.sleep) s.sleep = fallback.sleep;
    if (!s.records) s.records = fallback.records;
    if (!s.journal) s.journal = fallback.journal;
    return Installed().Store(s);
}

}  // namespace qtc::platform
