// One command's round trip to the uhid-attached emulator on the guest kernel: through the
// tool's channel (write, port thread, reply routing, event) against a bare write, poll
// and read loop on the same hidraw node. Only the ratio means anything under TCG.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "protocol/commands.h"
#include "sim/controller.h"
#include "sim/uhid/uhid_attachment.h"
#include "transport/device_api.h"
#include "vm/vm_support.h"

namespace {

using namespace qtc;

constexpr std::array<std::uint8_t, 64> kVersionCommand{0x03, 0x01, 0x44};
constexpr std::uint8_t kVersionReply = 0x44;
constexpr platform::Millis kReplyLimitMs = 3000;

// One emulated controller on the bus for the whole run.
struct Bed {
    sim::Scenario scenario;
    std::unique_ptr<sim::Controller> controller;
    std::unique_ptr<sim::UhidAttachment> attachment;
    std::string node;  // "hidraw0"
    std::string path;  // discovery's path of the vendor collection

    bool Up(std::string& why) {
        controller = std::make_unique<sim::Controller>(scenario);
        attachment = sim::UhidAttachment::Open(*controller, "/dev/uhid", &why);
        if (!attachment || !attachment->Start()) return false;
        const auto found = test::AwaitHidraw(scenario.vendor_id, scenario.app_product_id);
        if (!found) {
            why = "no hidraw node";
            return false;
        }
        node = *found;
        transport::DeviceRecord record;
        transport::EnumerateHidDevices(&record, [](void* context, const char* p, const char*,
                                                   std::int32_t in, std::int32_t out) {
            auto* r = static_cast<transport::DeviceRecord*>(context);
            std::strncpy(r->DevicePath, p, sizeof r->DevicePath - 1);
            r->InputReportLength = in;
            r->OutputReportLength = out;
            return 1;
        });
        path = record.DevicePath;
        if (path.empty()) why = "discovery found nothing";
        return !path.empty();
    }
};

Bed* bed = nullptr;

void BM_BackendExchange(benchmark::State& state) {
    transport::DeviceRecord record;
    std::strncpy(record.DevicePath, bed->path.c_str(), sizeof record.DevicePath - 1);
    record.InputReportLength = 64;
    record.OutputReportLength = 64;
    const auto device = transport::OpenHIDDevice(record);
    auto* channel = transport::Registry().FindChannel(device);
    if (channel == nullptr) {
        state.SkipWithError("cannot open the controller");
        return;
    }
    std::array<std::uint8_t, 64> reply{};
    for (auto _ : state) {
        if (channel->ExchangeReport(kVersionCommand, 64, kVersionReply, reply.data(),
                                    &transport::CHidTouch::CopyReply, kReplyLimitMs) != 1) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    transport::CloseHIDDevice(device);
}

void BM_PlainHidraw(benchmark::State& state) {
    const int fd = ::open(("/dev/" + bed->node).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("cannot open the hidraw node");
        return;
    }
    std::array<std::uint8_t, 64> in{};
    for (auto _ : state) {
        if (::write(fd, kVersionCommand.data(), kVersionCommand.size()) != 64) {
            state.SkipWithError("write failed");
            break;
        }
        bool got = false;
        while (!got) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(kReplyLimitMs)) != 1 ||
                ::read(fd, in.data(), in.size()) <= 0) {
                state.SkipWithError("no reply");
                break;
            }
            got = in[0] == 3 && !(in[1] & 0x80) && in[2] == kVersionReply;
        }
        if (!got) break;
    }
    ::close(fd);
}

BENCHMARK(BM_BackendExchange)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainHidraw)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The console report, then the ratio of the two round trips.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(OO_None) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (!run.error_occurred) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto backend = times_.find("BM_BackendExchange/real_time");
        const auto plain = times_.find("BM_PlainHidraw/real_time");
        if (backend != times_.end() && plain != times_.end() && plain->second > 0) {
            std::printf("round trip: backend %.1f us, plain hidraw %.1f us, ratio %.2f\n",
                        backend->second, plain->second, backend->second / plain->second);
        }
    }

  private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    transport::Registry();
    Bed b;
    std::string why;
    if (!b.Up(why)) {
        std::fprintf(stderr, "cannot attach the emulated controller: %s\n", why.c_str());
        return 1;
    }
    bed = &b;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    transport::Registry().RemoveAllChannels();
    b.attachment->Stop();
    return 0;
}
