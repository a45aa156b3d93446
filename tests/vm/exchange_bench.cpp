// Round trips to the uhid-attached emulator on the guest kernel, all on the same hidraw
// node of the same emulated controller: one command through the tool's channel (write,
// port thread, reply routing, event), through a bare write, poll and read loop, and
// through hidapi's hid_write and hid_read_timeout; then the whole download of the built-in
// image (erase, every main and valid extended block, image check) through the device API
// and through hidapi with the same command reports. Under TCG only the ratios mean
// anything. Each benchmark also counts the context switches of the process and of the
// issuing thread per round trip, which is where the channel's extra cost shows. With
// --reply-after=MS the emulator answers each block MS milliseconds after its command, as a
// real controller on USB frames does.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#ifdef QTC_HAVE_HIDAPI
#include <hidapi/hidapi.h>
#endif

#include "firmware/builtin_image.h"
#include "platform/services.h"
#include "program_resources.h"
#include "protocol/commands.h"
#include "protocol/frame.h"
#include "sim/controller.h"
#include "sim/scenario.h"
#include "sim/uhid/uhid_attachment.h"
#include "transport/device_api.h"
#include "vm/vm_support.h"

namespace {

using namespace qtc;

// Codes as they stand in a command report: the code goes to byte 2 and the sub-command, first of
// the payload, to byte 3. IsReply and the download loops look for them at those places in what
// comes back.
constexpr std::uint8_t kVersionCode = 0x44;
constexpr std::uint8_t kIapCode = 0x3A;
constexpr std::uint8_t kIapWrite = 0x01;
constexpr std::uint8_t kIapErase = 0x04;
constexpr std::uint8_t kIapCheck = 0x05;
// Sends of one command in the hidapi download, the first included.
constexpr int kBlockAttempts = 4;
// In the plain hidraw and hidapi loops this limits the wait for the next report, not the whole
// exchange: each report that is not the reply starts the wait again.
constexpr platform::Millis kReplyLimitMs = 3000;
constexpr platform::Millis kLongLimitMs = 10000;

// One emulated controller, in its boot loader so that it takes blocks, on the bus for the
// whole run. It answers the version query there as well.
struct Bed {
    int reply_after_ms = 0;  // > 0: each block is answered this long after its command
    sim::Scenario scenario;
    std::unique_ptr<sim::Controller> controller;
    // Opened on *controller and declared after it, so that it is destroyed first.
    std::unique_ptr<sim::UhidAttachment> attachment;
    std::unique_ptr<firmware::FirmwareImage> image;
    std::string node;  // "hidraw0"
    std::string path;  // discovery's path of the vendor collection

    bool Up(std::string& why) {
        image = std::make_unique<firmware::FirmwareImage>();
        if (!firmware::ParseBuiltInFirmwareImage(*image)) {
            why = "the built-in image does not parse";
            return false;
        }
        // 3A01 is kIapCode followed by kIapWrite, so the delay is asked for block writes and not
        // for erase or check. With 8 the text is "slowreply=3A01,slowby=8ms". The parsed scenario
        // replaces the whole member, so start_in_loader has to be set after this and before the
        // controller is built from it.
        if (reply_after_ms > 0) {
            scenario =
                sim::ParseScenario("slowreply=3A01,slowby=" + std::to_string(reply_after_ms) + "ms")
                    .scenario.value();
        }
        scenario.start_in_loader = true;
        controller = std::make_unique<sim::Controller>(scenario);
        attachment = sim::UhidAttachment::Open(*controller, "/dev/uhid", &why);
        if (!attachment || !attachment->Start()) return false;
        // The controller starts in its boot loader and so appears under the loader's product ID;
        // waiting for the application's ID here would find nothing.
        const auto found = test::AwaitHidraw(scenario.vendor_id, scenario.loader_product_id);
        if (!found) {
            why = "no hidraw node";
            return false;
        }
        node = *found;
        transport::DeviceRecord record;
        // The lambda captures nothing, as it has to pass for a plain function pointer; the record
        // travels through the context argument. Each call overwrites the record, so if several
        // devices were reported the last one would stay. With none reported the path keeps its
        // initial value, which the test for empty below relies on.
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

    // Builds a fresh record for each open from the path Up stored. The lengths are fixed at 64,
    // the size that the bare and hidapi loops also demand of every write.
    transport::DeviceRecord Record() const {
        transport::DeviceRecord record;
        std::strncpy(record.DevicePath, path.c_str(), sizeof record.DevicePath - 1);
        record.InputReportLength = 64;
        record.OutputReportLength = 64;
        return record;
    }

    // The command reports of one whole download, in order, as the device API builds them.
    std::vector<protocol::Report> Download() const {
        std::vector<protocol::Report> commands;
        commands.push_back(protocol::BuildCommand(kIapCode, {kIapErase}));
        auto add = [&](const firmware::Block& block) {
            // The payload starts at byte 3 of the report: sub-command in 3, page in 4, number in
            // 5, sum in 6, then the data. EchoAccepted depends on the sum being in byte 6.
            std::vector<std::uint8_t> p{kIapWrite, block.Page(), block.Number(),
                                        block.ComputedSum()};
            p.insert(p.end(), block.Data().begin(), block.Data().begin() + block.DataLength());
            commands.push_back(protocol::BuildCommand(kIapCode, p));
        };
        for (const auto& block : image->MainBlocks()) add(block);
        for (const auto& group : image->Groups()) {
            if (!group.valid) continue;
            for (const auto& block : group.Blocks()) add(block);
        }
        // Counts main blocks only, each at its full size even if it carries less data; extended
        // blocks add nothing. It goes out low byte first, as does the check word: 0x1234 is sent
        // as 0x34, 0x12. BM_DownloadDeviceApi computes the same length, and the two must stay
        // equal for the downloads to be comparable.
        const auto length =
            static_cast<std::uint16_t>(image->MainBlocks().size() * firmware::kBlockDataSize);
        const auto check = image->CheckWord();
        commands.push_back(protocol::BuildCommand(
            kIapCode,
            {kIapCheck, static_cast<std::uint8_t>(length & 0xFF),
             static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(check & 0xFF),
             static_cast<std::uint8_t>(check >> 8)}));
        return commands;
    }
};

// Benchmark functions receive nothing but their State, so they reach the controller through this.
// It points to a local of main, set once Up has succeeded and before the benchmarks run.
Bed* bed = nullptr;

// Context switches, voluntary and not, of one task's status file.
long Switches(const std::string& status) {
    std::ifstream in(status);
    std::string key;
    long total = 0;
    // Reads word by word, so a label is directly followed by its number: 120 voluntary and 5
    // involuntary switches give 125. A file that does not open, as when a thread ends after its
    // directory entry was read, adds 0.
    while (in >> key) {
        if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
            long n = 0;
            in >> n;
            total += n;
        }
    }
    return total;
}

struct SwitchCount {
    long process = 0;
    long self = 0;
};

// Sums over the threads alive at this moment. A thread that has ended is no longer listed and
// takes its count with it, so the difference of two calls is meaningful only while the threads of
// interest live through both.
SwitchCount CountSwitches() {
    SwitchCount count;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            // Skips "." and ".."; the other entries are thread IDs.
            if (entry->d_name[0] == '.') continue;
            count.process += Switches(std::string("/proc/self/task/") + entry->d_name + "/status");
        }
        ::closedir(dir);
    }
    // The calling thread is in the process sum as well, so self is a part of process and not an
    // addition to it.
    count.self = Switches("/proc/thread-self/status");
    return count;
}

// Counts the switches over a benchmark's loop, per round trip.
class SwitchMeter {
  public:
    // The first count is taken here, so the meter is built after the device is open and directly
    // before the loop; otherwise the switches of opening would be charged to the round trips.
    explicit SwitchMeter(benchmark::State& state) : state_(state), start_(CountSwitches()) {}
    // Call it before the device is closed, while the channel's threads can still be counted. 4000
    // switches over 1000 round trips show as 4.
    void Report(double round_trips) {
        const auto end = CountSwitches();
        // A loop that failed before its first round trip would otherwise divide by zero.
        if (round_trips <= 0) return;
        state_.counters["cs/rt"] = static_cast<double>(end.process - start_.process) / round_trips;
        state_.counters["cs_self/rt"] = static_cast<double>(end.self - start_.self) / round_trips;
    }

  private:
    benchmark::State& state_;
    SwitchCount start_;
};

// Matching bytes 2 and 3 is not enough, as touch reports can repeat them from the last command;
// the report ID must fit and the top bit of byte 1 be clear too. A byte 1 of 0x05 passes, 0x85
// does not. kAnySubCode leaves byte 3 unchecked.
bool IsReply(const std::uint8_t* in, std::uint8_t code, std::uint8_t sub) {
    return in[0] == protocol::kCommandReportId && !(in[1] & 0x80) && in[2] == code &&
           (sub == transport::kAnySubCode || in[3] == sub);
}

// Keeps the calling thread, and the threads it starts (the port thread), on the CPU it is
// on, for as long as it lives; the emulator's thread stays free. Arg 1 of a benchmark.
class PinnedHere {
  public:
    // Must be built before the device is opened: a new thread inherits the CPU mask of the thread
    // that creates it, and one already running is not moved by this call. The old mask is read
    // first, since the next call replaces it.
    explicit PinnedHere(bool pin) {
        if (!pin) return;
        saved_ok_ = ::sched_getaffinity(0, sizeof saved_, &saved_) == 0;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(::sched_getcpu(), &one);
        ::sched_setaffinity(0, sizeof one, &one);
    }
    // Runs after the device is closed, as the benchmarks declare this object first. Without it the
    // pin would carry over into the benchmarks that follow on the same thread.
    ~PinnedHere() {
        if (saved_ok_) ::sched_setaffinity(0, sizeof saved_, &saved_);
    }
    // A copy would restore the mask a second time, at a moment of its own.
    PinnedHere(const PinnedHere&) = delete;
    PinnedHere& operator=(const PinnedHere&) = delete;

  private:
    cpu_set_t saved_{};
    bool saved_ok_ = false;
};

void BM_ChannelExchange(benchmark::State& state) {
    const PinnedHere pinned(state.range(0) != 0);
    const auto device = transport::OpenHIDDevice(bed->Record());
    // A failed open shows here as a missing channel, so one test covers both.
    auto* channel = transport::Registry().FindChannel(device);
    if (channel == nullptr) {
        state.SkipWithError("cannot open the controller");
        return;
    }
    const auto command = protocol::BuildCommand(kVersionCode);
    std::array<std::uint8_t, 64> reply{};
    SwitchMeter meter(state);
    for (auto _ : state) {
        if (channel->ExchangeReport(command, 64, kVersionCode, reply.data(),
                                    &transport::CHidTouch::CopyReply, kReplyLimitMs) != 1) {
            // SkipWithError marks the run as failed but does not leave the loop; the break has to
            // do that.
            state.SkipWithError("exchange failed");
            break;
        }
    }
    meter.Report(static_cast<double>(state.iterations()));
    transport::CloseHIDDevice(device);
}

// The baseline: one thread writes and reads, with no hand-over to another thread of this process,
// so what the channel costs on top shows as the ratio to this time.
void BM_PlainHidraw(benchmark::State& state) {
    const PinnedHere pinned(state.range(0) != 0);
    const int fd = ::open(("/dev/" + bed->node).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("cannot open the hidraw node");
        return;
    }
    const auto command = protocol::BuildCommand(kVersionCode);
    std::array<std::uint8_t, 64> in{};
    SwitchMeter meter(state);
    for (auto _ : state) {
        if (::write(fd, command.data(), command.size()) != 64) {
            state.SkipWithError("write failed");
            break;
        }
        bool got = false;
        // One read takes one report, and that may be a report other than the reply, so it reads on
        // until IsReply agrees. A poll result of 0 (time over) or -1 (error) ends the wait.
        while (!got) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(kReplyLimitMs)) != 1 ||
                ::read(fd, in.data(), in.size()) <= 0) {
                state.SkipWithError("no reply");
                break;
            }
            got = IsReply(in.data(), kVersionCode, transport::kAnySubCode);
        }
        // The break above leaves just the inner loop; this one ends the benchmark loop after a
        // missing reply.
        if (!got) break;
    }
    meter.Report(static_cast<double>(state.iterations()));
    ::close(fd);
}

// Whether a block's reply echoes the sum the command carries; the judge of the device API.
bool EchoAccepted(const protocol::Report& command, const std::uint8_t* reply) {
    // Takes kIapCode commands, whose byte 3 is the sub-command. Erase and check carry no sum and
    // pass here; the caller judges them by byte 4.
    return command[3] != kIapWrite || reply[6] == command[6];
}

void BM_DownloadDeviceApi(benchmark::State& state) {
    const PinnedHere pinned(state.range(0) != 0);
    const auto device = transport::OpenHIDDevice(bed->Record());
    if (device == 0) {
        state.SkipWithError("cannot open the controller");
        return;
    }
    const auto& image = *bed->image;
    const auto length =
        static_cast<std::uint16_t>(image.MainBlocks().size() * firmware::kBlockDataSize);
    // Counts calls into the device API, one for each block plus erase and check. With 100 blocks
    // that is 102 an iteration and 306 after three, and the counter below divides it back to 102.
    std::size_t round_trips = 0;
    SwitchMeter meter(state);
    for (auto _ : state) {
        bool ok = protocol::DevIAPEraseFirmware(device) == 1;
        auto write = [&](const firmware::Block& block) {
            ++round_trips;
            return protocol::DevIAPWriteBlock(device, block.Page(), block.Number(),
                                              block.DataLength(), block.ComputedSum(),
                                              block.Data()) == 1;
        };
        // Once ok is false the && keeps write from being called, so after the first refused block
        // nothing more is sent or counted, though the loops still run to their end.
        for (const auto& block : image.MainBlocks()) ok = ok && write(block);
        for (const auto& group : image.Groups()) {
            if (!group.valid) continue;
            for (const auto& block : group.Blocks()) ok = ok && write(block);
        }
        ok = ok && protocol::DevIAPCheckImage(device, length, image.CheckWord()) == 1;
        round_trips += 2;
        if (!ok) {
            state.SkipWithError("the download failed");
            break;
        }
    }
    meter.Report(static_cast<double>(round_trips));
    state.counters["round trips"] =
        static_cast<double>(round_trips) / static_cast<double>(state.iterations());
    transport::CloseHIDDevice(device);
}

#ifdef QTC_HAVE_HIDAPI

// hidapi's hidraw backend on the same node: hid_write, then hid_read_timeout until the
// reply comes.
struct HidapiDevice {
    // Owned by this object and closed in the destructor. Null when the open failed, which the
    // benchmarks test before the first Exchange.
    hid_device* device = nullptr;
    explicit HidapiDevice(const std::string& node) {
        device = hid_open_path(("/dev/" + node).c_str());
    }
    ~HidapiDevice() {
        if (device) hid_close(device);
    }

    // True means that in holds the matching reply; reports read before it were overwritten. The
    // limit applies to each read anew. hid_read_timeout gives 0 when time is over and -1 on error,
    // and both end the exchange as failed.
    bool Exchange(const protocol::Report& command, std::uint8_t code, std::uint8_t sub,
                  platform::Millis limit, std::array<std::uint8_t, 64>& in) {
        // hid_write takes the report ID as the first byte and counts it, so a full report is 64
        // and byte 0 of the command needs no special treatment.
        if (hid_write(device, command.data(), command.size()) != 64) return false;
        for (;;) {
            const int n = hid_read_timeout(device, in.data(), in.size(), static_cast<int>(limit));
            if (n <= 0) return false;
            if (IsReply(in.data(), code, sub)) return true;
        }
    }
};

void BM_HidapiExchange(benchmark::State& state) {
    const PinnedHere pinned(state.range(0) != 0);
    HidapiDevice hid(bed->node);
    if (!hid.device) {
        state.SkipWithError("hid_open_path failed");
        return;
    }
    const auto command = protocol::BuildCommand(kVersionCode);
    std::array<std::uint8_t, 64> in{};
    SwitchMeter meter(state);
    for (auto _ : state) {
        if (!hid.Exchange(command, kVersionCode, transport::kAnySubCode, kReplyLimitMs, in)) {
            state.SkipWithError("no reply");
            break;
        }
    }
    meter.Report(static_cast<double>(state.iterations()));
}

void BM_DownloadHidapi(benchmark::State& state) {
    const PinnedHere pinned(state.range(0) != 0);
    HidapiDevice hid(bed->node);
    if (!hid.device) {
        state.SkipWithError("hid_open_path failed");
        return;
    }
    // Built before the meter and the loop, so that the time measured is that of the exchanges and
    // not of assembling reports.
    const auto commands = bed->Download();
    std::array<std::uint8_t, 64> in{};
    std::size_t round_trips = 0;
    SwitchMeter meter(state);
    for (auto _ : state) {
        bool ok = true;
        for (const auto& command : commands) {
            const bool check = command[3] == kIapCheck;
            bool accepted = false;
            // Only a refused answer is tried again. An exchange that fails or runs out of time
            // clears ok and ends the loop at once. Three wrong echoes and then a right one make
            // four round trips; a fourth wrong one leaves accepted false and fails the download.
            for (int attempt = 0; ok && !accepted && attempt < kBlockAttempts; ++attempt) {
                ++round_trips;
                // The command's own byte 3 is the sub-command the reply must carry. Check gets the
                // long limit, erase the ordinary one.
                ok = hid.Exchange(command, kIapCode, command[3],
                                  check ? kLongLimitMs : kReplyLimitMs, in);
                accepted = ok && EchoAccepted(command, in.data());
                // Erase and check answer 1 in byte 4 when they succeed.
                if (accepted && command[3] != kIapWrite) accepted = in[4] == 1;
            }
            ok = ok && accepted;
            if (!ok) break;
        }
        if (!ok) {
            state.SkipWithError("the download failed");
            break;
        }
    }
    meter.Report(static_cast<double>(round_trips));
    state.counters["round trips"] =
        static_cast<double>(round_trips) / static_cast<double>(state.iterations());
}

#endif

// Arg 0: the scheduler places every thread; arg 1 (only with more than one CPU): the
// issuing thread and the port thread share one CPU.
void Placements(benchmark::internal::Benchmark* b) {
    // The argument becomes part of the benchmark's name, "/0" or "/1", by which RatioReporter
    // finds the times again. With one CPU there is no "/1", and its ratios are simply not printed.
    b->Arg(0);
    if (::sysconf(_SC_NPROCESSORS_ONLN) > 1) b->Arg(1);
}

// Real time, because a round trip is largely waiting for other threads, which the CPU time of this
// one would leave out. It also adds "/real_time" to the name, which Time looks for, and the unit
// must stay microseconds to agree with the "us" that Ratios prints.
BENCHMARK(BM_ChannelExchange)->Apply(Placements)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainHidraw)->Apply(Placements)->UseRealTime()->Unit(benchmark::kMicrosecond);
#ifdef QTC_HAVE_HIDAPI
BENCHMARK(BM_HidapiExchange)->Apply(Placements)->UseRealTime()->Unit(benchmark::kMicrosecond);
#endif
// The fixed count puts "/iterations:3" into the name; change it and the tail in Time has to change
// too, or the download line disappears. The unit matches the "ms" in Ratios.
BENCHMARK(BM_DownloadDeviceApi)
    ->Apply(Placements)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
#ifdef QTC_HAVE_HIDAPI
BENCHMARK(BM_DownloadHidapi)
    ->Apply(Placements)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
#endif

// The console report, then the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(OO_None) {}
    // Called as results come in, so the times are gathered here and compared at the end. A failed
    // run leaves no time behind but sets failed_, which becomes the exit status. Runs of the same
    // name overwrite each other and the last one stays.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) {
                failed_ = true;
            } else {
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
    }
    bool Failed() const { return failed_; }
    // The ratios need times from several benchmarks, so they wait until the library has finished
    // with all of them.
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char* arg : {"0", "1"}) Ratios(arg);
    }

  private:
    // A time of 0 means no result, because the benchmark was filtered out, failed or was not
    // built; the tests for > 0 drop the lines that need it and keep the division sound. A channel
    // time of 90 us against 60 us for plain hidraw prints as ratio 1.50.
    void Ratios(const std::string& arg) const {
        const char* how = arg == "0" ? "" : " (issuing and port thread on one CPU)";
        const double channel = Time("BM_ChannelExchange", arg);
        const double plain = Time("BM_PlainHidraw", arg);
        const double hidapi = Time("BM_HidapiExchange", arg);
        if (channel > 0 && plain > 0) {
            std::printf("round trip%s: channel %.1f us, plain hidraw %.1f us, ratio %.2f\n", how,
                        channel, plain, channel / plain);
        }
        if (channel > 0 && hidapi > 0 && plain > 0) {
            std::printf(
                "round trip%s: hidapi %.1f us, channel/hidapi %.2f, hidapi/plain hidraw %.2f\n",
                how, hidapi, channel / hidapi, hidapi / plain);
        }
        const double ours = Time("BM_DownloadDeviceApi", arg);
        const double theirs = Time("BM_DownloadHidapi", arg);
        // The line is printed in pieces: the hidapi part is added if there is one, and the newline
        // comes last under the same condition as this start.
        if (ours > 0) std::printf("download%s: device API %.0f ms", how, ours);
        if (ours > 0 && theirs > 0) {
            std::printf(", hidapi %.0f ms, ratio %.2f", theirs, ours / theirs);
        }
        if (ours > 0) std::printf("\n");
    }
    double Time(const std::string& name, const std::string& arg) const {
        // Full names look like "BM_DownloadDeviceApi/0/iterations:3/real_time" and
        // "BM_PlainHidraw/0/real_time"; trying both tails serves either kind.
        for (const char* tail : {"/iterations:3/real_time", "/real_time"}) {
            const auto found = times_.find(name + "/" + arg + tail);
            if (found != times_.end()) return found->second;
        }
        return 0;
    }
    std::map<std::string, double> times_;
    bool failed_ = false;
};

// The CPUs the guest brought up and the ones this process may run on; a run asked for
// more virtual CPUs than came up fails.
bool ReportCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Printed for the reader and not tested; -1 stands for a mask that could not be read.
    const int usable = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    std::printf("cpus: %ld online, %d usable\n", online, usable);
    const char* wanted = std::getenv("QTC_VM_CPUS");
    // Without the variable any number of CPUs is accepted. Text that is not a number reads as 0
    // and so counts as a mismatch.
    if (wanted != nullptr && std::atol(wanted) != online) {
        std::fprintf(stderr, "the VM was started with %s virtual CPUs, %ld came up\n", wanted,
                     online);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Ours, taken out before the benchmark library reads the rest.
    int reply_after_ms = 0;
    // Keeps argv[0] and closes the gaps in place; kept is at most i, so no argument is overwritten
    // before it is read. "--reply-after=8 --benchmark_filter=X" leaves the filter in argv[1] and
    // argc at 2.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--reply-after=", 14) == 0) {
            // 14 is the length of "--reply-after=". Text that is not a number gives 0, which means
            // no delay, and of several such options the last one holds.
            reply_after_ms = std::atoi(argv[i] + 14);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (!ReportCpus()) return 1;
    platform::ScopedServices services(platform::Services{nullptr, nullptr, nullptr, nullptr,
                                                         nullptr, &resources::ProgramResources()});
    transport::Registry();
#ifdef QTC_HAVE_HIDAPI
    if (hid_init() != 0) {
        std::fprintf(stderr, "hid_init failed\n");
        return 1;
    }
#else
    std::printf("hidapi: not built (no hidapi-hidraw when configured)\n");
#endif
    Bed b;
    b.reply_after_ms = reply_after_ms;
    if (reply_after_ms > 0) std::printf("reply after: %d ms a block\n", reply_after_ms);
    std::string why;
    if (!b.Up(why)) {
        std::fprintf(stderr, "cannot attach the emulated controller: %s\n", why.c_str());
        return 1;
    }
    // cppcheck-suppress danglingLifetime ; b outlives every use, main returns after them
    bed = &b;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Channels are closed while the controller is still attached; stopping the attachment first
    // would have the kernel hang up their files under them.
    transport::Registry().RemoveAllChannels();
#ifdef QTC_HAVE_HIDAPI
    hid_exit();
#endif
    b.attachment->Stop();
    return reporter.Failed() ? 1 : 0;
}
