#include "platform/linux/linux_services.h"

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

}  // namespace

Services LinuxServices() {
    static ScaledClock clock;
    static StdThreadFactory threads;
    static StderrTrace trace;
    static NoResources resources;
    static LinuxSystemInfo system;
    return {&clock, &LinuxEvents(), &threads, &trace, &LinuxHid(), &resources, &system};
}

Services DefaultServices() {
    return LinuxServices();
}

}  // namespace qtc::platform
