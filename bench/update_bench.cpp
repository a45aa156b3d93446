// A whole emulated update in real time, against the waits the protocol itself imposes,
// and the download's share of it against the same round trips in a bare same-thread loop
// on the emulator.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/headless_update.h"
#include "bare_loop.h"
#include "firmware/builtin_image.h"
#include "platform/services.h"
#include "program_resources.h"
#include "protocol/commands.h"
#include "sim/scenario.h"
#include "sim/sim_hid.h"
#include "transport/device_api.h"
#include "transport/registry.h"

namespace {

using namespace qtc;
using Seconds = std::chrono::duration<double>;

constexpr platform::Millis kRestartMs = 500;
constexpr platform::Millis kPollMs = 1000;  // the presence poll

// The download's commands (every block, then the image check) on an emulated boot loader,
// written and answered on one thread straight on its device file: no channel, port thread
// or device API. Negative when a reply did not come.
Seconds BareRoundTrips(std::size_t& count) {
    sim::SimHid hid;
    platform::ScopedServices services(
        platform::Services{.hid = &hid, .resources = &resources::ProgramResources()});
    firmware::FirmwareImage image;
    if (!firmware::ParseBuiltInFirmwareImage(image)) return Seconds(-1);
    hid.Add(sim::ParseScenario("mode=loader").scenario.value());
    auto file = hid.Open(bench::FirstControllerPath(), nullptr);
    if (!file ||
        !bench::BareLoop(*file, {protocol::BuildCommand(bench::kIapCode, {bench::kIapErase})}))
        return Seconds(-1);
    const auto commands = bench::DownloadCommands(image);
    count = commands.size();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = bench::BareLoop(*file, commands);
    const Seconds elapsed = std::chrono::steady_clock::now() - start;
    file.reset();
    hid.Clear();
    return ok ? elapsed : Seconds(-1);
}

// N round trips of the block command through the device API on an emulated boot loader.
Seconds DeviceApiRoundTrips(std::size_t count) {
    sim::SimHid hid;
    platform::ScopedServices services(platform::Services{.hid = &hid});
    auto scenario = sim::ParseScenario("mode=loader").scenario.value();
    hid.Add(scenario);
    transport::DeviceRecord record;
    transport::EnumerateHidDevices(&record, [](void* context, const char* path, const char*,
                                               std::int32_t in, std::int32_t out) {
        auto* r = static_cast<transport::DeviceRecord*>(context);
        std::strncpy(r->DevicePath, path, sizeof r->DevicePath - 1);
        r->InputReportLength = in;
        r->OutputReportLength = out;
        return 1;
    });
    const auto handle = transport::OpenHIDDevice(record);
    std::uint8_t data[32] = {};
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        protocol::DevIAPWriteBlock(handle, 20, static_cast<std::uint8_t>(i), 32, 0x55, data);
    }
    const Seconds elapsed = std::chrono::steady_clock::now() - start;
    transport::CloseHIDDevice(handle);
    hid.Clear();
    return elapsed;
}

class NoTrace : public platform::TraceSink {
  public:
    void Write(std::string_view) override {}
};

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    std::printf("whole update, real time, restart delay %u ms, presence poll %u ms\n", kRestartMs,
                kPollMs);
    for (int run = 0; run < runs; ++run) {
        sim::SimHid hid;
        auto installed = platform::LinuxServices();
        installed.hid = &hid;
        installed.resources = &resources::ProgramResources();
        static NoTrace quiet;
        installed.trace = &quiet;
        platform::ScopedServices services(installed);
        hid.Add(sim::ParseScenario("newversion=1.300").scenario.value());
        test::UpdateOutcome outcome;
        {
            test::HeadlessUpdate update;
            outcome = update.Run(std::chrono::seconds(60));
        }
        transport::Registry().RemoveAllChannels();
        hid.Clear();
        if (!outcome.finished) {
            std::fprintf(stderr, "run %d did not finish: %s\n", run, outcome.log.c_str());
            return 1;
        }
        // The protocol's own waits: from each restart asked for to the attach that found
        // the controller back (its restart delay, then the next presence poll).
        const double total = Seconds(outcome.total).count();
        const double away = Seconds(outcome.away).count();
        const double download = Seconds(outcome.download).count();
        std::size_t round_trips = 0;
        const double bare = BareRoundTrips(round_trips).count();
        if (bare < 0) {
            std::fprintf(stderr, "run %d: the bare loop's download failed\n", run);
            return 1;
        }
        const double api = DeviceApiRoundTrips(round_trips).count();
        std::printf(
            "run %d: total %.3f s, waits %.3f s (2 x %u ms restart + poll phase), %.2f%% over "
            "them; download %.3f s against %.3f s of its %zu round trips through the device "
            "API (%.2fx) and %.4f s in a bare same-thread loop (%.0fx; the emulator answers "
            "inside the write, so the loop has no wake-up at all)\n",
            run, total, away, kRestartMs, 100.0 * (total - away) / away, download, api, round_trips,
            download / api, bare, download / bare);
    }
    return 0;
}
