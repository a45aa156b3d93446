// A figure, not a test: how long after the emulated controller is back on the bus (the
// uhid device made, or the USB gadget bound) the tool's own discovery finds it and its
// first command is answered, over uhid and over USB. The boot loader is restarted again
// and again; each return is timed from the attachment's join to the answered query, with
// discovery asked every millisecond so that the figure is the kernel's and the backend's,
// not the update's poll step.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/commands.h"
#include "sim/controller.h"
#include "sim/gadget/gadget_attachment.h"
#include "sim/scenario.h"
#include "sim/uhid/uhid_attachment.h"
#include "transport/device_api.h"
#include "vm/vm_support.h"

namespace {

using namespace qtc;
using Clock = std::chrono::steady_clock;

constexpr int kReturns = 5;

struct Found {
    std::string path;
    std::int32_t input_length = 0;
    std::int32_t output_length = 0;
};

int Collect(void* context, const char* path, const char*, std::int32_t in, std::int32_t out) {
    static_cast<std::vector<Found>*>(context)->push_back({path, in, out});
    return 1;
}

// The controller's interface under the boot loader's product ID, other than `except`.
std::optional<Found> Discover(std::uint16_t product, const std::string& except) {
    std::vector<Found> found;
    transport::EnumerateHidDevices(&found, &Collect);
    char id[16];
    std::snprintf(id, sizeof id, ":%04X#", product);
    for (const auto& f : found) {
        if (f.path != except && f.path.find(id) != std::string::npos) return f;
    }
    return std::nullopt;
}

// Waits, asking every millisecond, for the boot loader to be found and to answer; its
// handle then, or 0 when test::kKernelLimit passes first.
transport::DeviceHandle Reattach(std::uint16_t product, const std::string& except,
                                 std::string& path) {
    const auto end = Clock::now() + test::kKernelLimit;
    while (Clock::now() < end) {
        if (const auto f = Discover(product, except)) {
            transport::DeviceRecord record;
            std::strncpy(record.DevicePath, f->path.c_str(), sizeof record.DevicePath - 1);
            record.InputReportLength = f->input_length;
            record.OutputReportLength = f->output_length;
            const auto handle = transport::OpenHIDDevice(record);
            if (handle != 0 && protocol::DevQueryLoaderStatus(handle) == 1) {
                path = f->path;
                return handle;
            }
            if (handle != 0) transport::CloseHIDDevice(handle);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

template <typename Attachment>
bool Measure(const char* label, const std::string& where) {
    auto parsed = sim::ParseScenario("mode=loader");
    if (!parsed.scenario) return false;
    sim::Controller controller(*parsed.scenario);
    std::string why;
    auto attachment = Attachment::Open(controller, where, &why);
    if (!attachment) {
        std::printf("%s: %s\n", label, why.c_str());
        return false;
    }
    std::atomic<std::int64_t> joined_at{0};
    attachment->OnChange([&](typename Attachment::Change change, std::uint16_t) {
        if (change == Attachment::Change::kJoined) {
            joined_at = Clock::now().time_since_epoch().count();
        }
    });
    if (!attachment->Start()) return false;
    const std::uint16_t product = controller.ProductId();
    std::string path;
    auto handle = Reattach(product, {}, path);
    std::vector<double> ms;
    for (int i = 0; handle != 0 && i < kReturns; ++i) {
        joined_at = 0;
        // The old handle stays open until the new one is found, so a new node is told apart.
        protocol::DevMCUReset(handle);
        const std::string old = path;
        const auto limit = Clock::now() + test::kKernelLimit;
        while (joined_at == 0 && Clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (joined_at == 0) break;
        const auto next = Reattach(product, old, path);
        const auto back = Clock::now().time_since_epoch().count();
        transport::CloseHIDDevice(handle);
        handle = next;
        if (handle != 0) ms.push_back(static_cast<double>(back - joined_at) / 1e6);
    }
    if (handle != 0) transport::CloseHIDDevice(handle);
    transport::Registry().RemoveAllChannels();
    attachment->Stop();
    if (ms.size() != static_cast<std::size_t>(kReturns)) {
        std::printf("%s: the boot loader did not come back\n", label);
        return false;
    }
    std::sort(ms.begin(), ms.end());
    std::printf(
        "%s: join to answered query: min %.1f ms, median %.1f ms, max %.1f ms (%d returns)\n",
        label, ms.front(), ms[ms.size() / 2], ms.back(), kReturns);
    return true;
}

}  // namespace

int main() {
    bool ok = Measure<sim::UhidAttachment>("uhid", "/dev/uhid");
    ok = Measure<sim::GadgetAttachment>("usb", "dummy_udc.0") && ok;
    return ok ? 0 : 1;
}
