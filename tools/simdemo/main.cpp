// qtc3300-simdemo: one whole programming pass against an emulated controller, through the
// tool's own discovery, device API and firmware reader: identify, hand over to the boot
// loader, wait for it, erase, write every block of the built-in image with its echo check,
// check the image, restart, and wait for the new firmware.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "firmware/builtin_image.h"
#include "platform/json_text.h"
#include "platform/services.h"
#include "platform/system.h"
#include "program_resources.h"
#include "protocol/commands.h"
#include "qtc/version.h"
#include "sim/scenario.h"
#include "sim/sim_hid.h"
#include "transport/device_api.h"

namespace {

constexpr const char* kUsage =
    "usage: qtc3300-simdemo [--scenario TEXT]\n"
    "One programming pass against an in-process emulated controller.\n"
    "  --scenario TEXT  the emulator's scenario (default: a healthy controller)\n"
    "  --help, -h       this text\n"
    "  --version        the program's version\n";

// A usage error: what is wrong, then the usage, on standard error.
int Usage(const std::string& why) {
    std::fprintf(stderr, "qtc3300-simdemo: %s\n%s", qtc::platform::Shown(why).c_str(), kUsage);
    return 2;
}

using namespace qtc;
using transport::DeviceHandle;
using transport::DeviceRecord;

// Each call overwrites what the one before stored, so when several controllers are reported the
// last one stays. strncpy fills the rest of the field with zeros, so a shorter path leaves no tail
// of a longer one, but the final byte is never written: the record must come in with a zero there.
int KeepLast(void* context, const char* path, const char*, std::int32_t in, std::int32_t out) {
    auto* record = static_cast<DeviceRecord*>(context);
    std::strncpy(record->DevicePath, path, sizeof record->DevicePath - 1);
    record->InputReportLength = in;
    record->OutputReportLength = out;
    return 1;
}

// With no controller the callback never runs and the record stays as constructed; callers test the
// first character of DevicePath to tell that case.
DeviceRecord Discover() {
    DeviceRecord record;
    transport::EnumerateHidDevices(&record, &KeepLast);
    return record;
}

// Takes the path by value because it upper-cases its own copy, so "15ff" and "15FF" both match.
// The marks are looked for anywhere in the path, directory part included.
bool IsLoaderPath(std::string path) {
    for (auto& c : path) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return path.find("15FF") != std::string::npos || path.find("62FF") != std::string::npos ||
           path.find("33FF") != std::string::npos;
}

// Looks for the controller once a second, up to 60 times, until it shows in the wanted mode.
bool WaitFor(bool loader, DeviceRecord& record) {
    // Second 0 looks at once, without a delay. The bound is inclusive, and a miss on the last
    // round still sleeps before false is returned.
    for (int second = 0; second <= 60; ++second) {
        record = Discover();
        // The test for an empty path must stay: IsLoaderPath is false for an empty string, so with
        // `loader` false an absent controller would otherwise count as found.
        if (record.DevicePath[0] != '\0' && IsLoaderPath(record.DevicePath) == loader) {
            std::printf("  found after %d s: %s\n", second, record.DevicePath);
            return true;
        }
        platform::Sleep(1000);
    }
    return false;
}

// strnlen stops at 64, so a reply that fills the buffer without a terminating zero is still read
// within bounds.
std::string Text(const std::array<std::uint8_t, 64>& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.data()),
                       strnlen(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
}

int Fail(const char* what) {
    std::printf("FAIL: %s\n", what);
    return 1;
}

// The block's sum is recomputed first, so a damaged block is refused before anything is sent. Any
// result other than 1 from the write counts as failure.
bool WriteBlock(DeviceHandle device, const firmware::Block& block) {
    if (block.ComputedSum() != block.StoredSum()) return false;
    return protocol::DevIAPWriteBlock(device, block.Page(), block.Number(), block.DataLength(),
                                      block.ComputedSum(), block.Data()) == 1;
}

// Fail's report, for the steps below that say whether to go on.
bool Failed(const char* what) {
    Fail(what);
    return false;
}

// Finds and opens the controller, and says what it is.
bool Identify(DeviceRecord& record, DeviceHandle& device) {
    std::printf("1. find the controller\n");
    record = Discover();
    if (record.DevicePath[0] == '\0') return Failed("no controller found");
    std::printf("  %s (input %d, output %d bytes)\n", record.DevicePath, record.InputReportLength,
                record.OutputReportLength);
    device = transport::OpenHIDDevice(record);
    if (!device) return Failed("cannot open the controller");
    std::array<std::uint8_t, 64> e{}, f{}, version{};
    protocol::DevGetStringE(device, e);
    protocol::DevGetStringF(device, f);
    if (!protocol::DevGetFirmwareVersion(device, version)) return Failed("no firmware version");
    std::uint8_t major = 0, minor = 0;
    protocol::DevQueryLoaderVersion(device, major, minor);
    std::printf("  '%s' '%s', firmware %s, boot loader %u.%u\n", Text(e).c_str(), Text(f).c_str(),
                Text(version).c_str(), major, minor);
    return true;
}

// Restarts a controller that runs its firmware into its boot loader and opens that.
bool HandOver(DeviceRecord& record, DeviceHandle& device) {
    if (IsLoaderPath(record.DevicePath)) return true;
    std::printf("2. hand over to the boot loader\n");
    if (!protocol::DevIAPInvalidAppInfo(device)) return Failed("DevIAPInvalidAppInfo");
    protocol::DevMCUReset(device);
    transport::CloseHIDDevice(device);
    if (!WaitFor(true, record)) return Failed("the boot loader did not come back");
    device = transport::OpenHIDDevice(record);
    if (!device) return Failed("cannot open the boot loader");
    return true;
}

// The main blocks, with their percentage: on a terminal in place, else every quarter.
bool WriteMainBlocks(DeviceHandle device, std::span<const firmware::Block> blocks) {
    const bool terminal = ::isatty(STDOUT_FILENO) != 0;
    std::size_t shown = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (!WriteBlock(device, blocks[i])) {
            std::printf("\n");
            return Failed("block write");
        }
        const std::size_t percent = (i + 1) * 100 / blocks.size();
        if (percent != shown && (terminal || percent % 25 == 0)) {
            shown = percent;
            std::printf(terminal ? "\r  main blocks %3zu %%" : "  main blocks %3zu %%\n", percent);
            std::fflush(stdout);
        }
    }
    if (terminal) std::printf("\n");
    return true;
}

// The blocks of every valid extended group.
bool WriteExtendedBlocks(DeviceHandle device, const firmware::FirmwareImage& image) {
    std::size_t extended = 0;
    for (std::size_t g = 0; g < image.group_count; ++g) {
        const auto& group = image.groups[g];
        if (!group.valid) {
            std::printf("  extended group %zu: invalid, skipped\n", g);
            continue;
        }
        for (const auto& block : group.Blocks()) {
            if (!WriteBlock(device, block)) return Failed("extended block write");
            ++extended;
        }
    }
    std::printf("  %zu extended blocks written\n", extended);
    return true;
}

// Erases, writes the whole image, has it checked and restarts into it.
bool Program(DeviceHandle device, const firmware::FirmwareImage& image) {
    std::printf("3. erase and write\n");
    if (!protocol::DevQueryLoaderReady(device)) return Failed("boot loader not ready");
    if (!protocol::DevIAPEraseFirmware(device)) return Failed("erase");
    const auto blocks = image.MainBlocks();
    if (!WriteMainBlocks(device, blocks) || !WriteExtendedBlocks(device, image)) return false;
    const auto length = static_cast<std::uint16_t>(blocks.size() * firmware::kBlockDataSize);
    if (!protocol::DevIAPCheckImage(device, length, image.CheckWord())) {
        return Failed("image check");
    }
    std::printf("  image check passed (%u bytes, check word %04X)\n", length, image.CheckWord());
    protocol::DevMCUReset(device);
    transport::CloseHIDDevice(device);
    return true;
}

// Waits for the controller to run its new firmware and checks that it is the one expected.
bool CheckNewFirmware(DeviceRecord& record, const std::string& expected) {
    std::printf("4. wait for the new firmware\n");
    if (!WaitFor(false, record)) return Failed("the controller did not come back");
    DeviceHandle device = transport::OpenHIDDevice(record);
    std::array<std::uint8_t, 64> version{};
    protocol::DevGetFirmwareVersion(device, version);
    transport::CloseHIDDevice(device);
    std::printf("  firmware now %s\n", Text(version).c_str());
    if (Text(version) != expected) return Failed("unexpected version");
    return true;
}

int Run(const sim::Scenario& scenario) {
    sim::SimHid hid;
    platform::ScopedServices services(platform::Services{nullptr, nullptr, nullptr, nullptr, &hid,
                                                         &resources::ProgramResources()});
    hid.Add(scenario);

    auto image = std::make_unique<firmware::FirmwareImage>();
    firmware::ParseError error;
    if (!firmware::ParseBuiltInFirmwareImage(*image, &error)) {
        return Fail(firmware::Describe(error).c_str());
    }
    std::printf("built-in image: format %d, %zu main blocks, %zu extended groups\n",
                image->Format(), image->main_block_count, image->group_count);

    DeviceRecord record;
    DeviceHandle device{};
    if (!Identify(record, device) || !HandOver(record, device) || !Program(device, *image) ||
        !CheckNewFirmware(record, scenario.new_version)) {
        return 1;
    }
    std::printf("PASS\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    qtc::platform::OpenMissingStandardDescriptors();
    std::optional<std::string> text;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("qtc3300-simdemo %s\n", settings::kProgramVersion.data());
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg != "--scenario")
            return Usage((arg.starts_with("-") ? "unknown option '" : "unexpected argument '") +
                         std::string(arg) + "'");
        if (text) return Usage("--scenario is given twice");
        if (i + 1 >= argc) return Usage("option '--scenario' needs a value");
        text = argv[++i];
    }
    const auto parsed = sim::ParseScenario(text.value_or(""));
    if (!parsed.scenario) {
        std::fprintf(stderr, "qtc3300-simdemo: bad scenario: %s\n",
                     qtc::platform::Shown(parsed.error).c_str());
        return 2;
    }
    transport::Registry();  // before any channel, gone after all of them
    return Run(*parsed.scenario);
}
