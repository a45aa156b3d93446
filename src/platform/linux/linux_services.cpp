#include "platform/linux/linux_services.h"

#include "platform/linux/journal_linux.h"
#include "platform/linux/power_linux.h"
#include "platform/linux/records_linux.h"
#include "platform/linux/single_instance_linux.h"
#include "platform/linux/sleep_inhibitor_linux.h"
#include "platform/linux/system_linux.h"
#include "platform/services.h"

namespace qtc::platform {
namespace {

// Until a program installs its compiled-in resources, none are found.
class NoResources : public ResourceSource {
  public:
    std::optional<std::span<const std::uint8_t>> Find(std::string_view, int) const override {
        return std::nullopt;
    }
};

// In a program that does not link the logind inhibitor (it never holds sleep off).
class NoSleepInhibitor : public SleepInhibitor {
  public:
    std::unique_ptr<SleepHold> HoldOff(std::string_view, std::string_view,
                                       std::string& why_not) override {
        why_not = "this program cannot hold sleep off";
        return nullptr;
    }
};

}  // namespace

Services LinuxServices() {
    static ScaledClock clock;
    static StdThreadFactory threads;
    static StderrTrace trace;
    static NoResources resources;
    static LinuxSystemInfo system;
    static LinuxInstanceGuard instances;
    static LinuxPowerSource power;
    static NoSleepInhibitor no_sleep;
    SleepInhibitor* sleep = LogindSleep ? LogindSleep() : &no_sleep;
    static LinuxRecordFolder records;
    static NoJournal no_journal;
    Journal* journal = LinkedSystemdJournal ? LinkedSystemdJournal() : &no_journal;
    return {&clock,  &LinuxEvents(), &threads, &trace, &LinuxHid(), &resources,
            &system, &instances,     &power,   sleep,  &records,    journal};
}

Services DefaultServices() {
    return LinuxServices();
}

}  // namespace qtc::platform
