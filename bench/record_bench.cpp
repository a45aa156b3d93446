// What a traffic recording costs the update: the download of the built-in image on an
// emulated controller, with and without --record's recording, in alternating runs so that
// the machine's load falls on both alike. The emulator answers at once (the recording's
// share is largest then) or after 1 ms, a full-speed USB frame. Last, the recording goes
// into a pipe that takes nothing for 8 s and is then read: a stalled disk, which must not
// hold up the download.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/headless_update.h"
#include "app/traffic_recording.h"
#include "platform/services.h"
#include "program_resources.h"
#include "sim/scenario.h"
#include "sim/sim_hid.h"
#include "transport/registry.h"

namespace {

using namespace qtc;
using Seconds = std::chrono::duration<double>;

class NoTrace : public platform::TraceSink {
  public:
    void Write(std::string_view) override {}
};

// Where a run's recording goes: nowhere, a file, or a pipe stalled for `stall`.
struct RecordTo {
    const std::string* file = nullptr;
    std::chrono::milliseconds stall{0};
};

// The download step's time of one whole update, or a negative value when it failed.
double Download(const std::string& scenario, RecordTo to) {
    sim::SimHid hid;
    auto installed = platform::LinuxServices();
    installed.hid = &hid;
    installed.resources = &resources::ProgramResources();
    static NoTrace quiet;
    installed.trace = &quiet;
    platform::ScopedServices services(installed);
    hid.Add(sim::ParseScenario(scenario).scenario.value());
    std::unique_ptr<app::TrafficRecording> recording;
    std::thread reader;
    int read_fd = -1;
    if (to.file) {
        std::string why;
        recording = app::TrafficRecording::Start(*to.file, "record_bench", &why);
        if (!recording) {
            std::fprintf(stderr, "no recording: %s\n", why.c_str());
            return -1;
        }
    } else if (to.stall.count() > 0) {
        int fds[2];
        if (::pipe(fds) != 0) return -1;
        read_fd = fds[0];
        recording = app::TrafficRecording::Start(::fdopen(fds[1], "w"), "record_bench");
        reader = std::thread([read_fd, stall = to.stall] {
            std::this_thread::sleep_for(stall);
            char buffer[65536];
            while (::read(read_fd, buffer, sizeof buffer) > 0) {
            }
        });
    }
    test::UpdateOutcome outcome;
    {
        test::HeadlessUpdate update;
        outcome = update.Run(std::chrono::seconds(60));
    }
    transport::Registry().RemoveAllChannels();
    recording.reset();
    if (reader.joinable()) reader.join();
    if (read_fd >= 0) ::close(read_fd);
    hid.Clear();
    return outcome.finished ? Seconds(outcome.download).count() : -1;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string file = (std::filesystem::temp_directory_path() /
                              ("qtc-record-bench-" + std::to_string(::getpid()) + ".jsonl"))
                                 .string();
    std::printf("download of the built-in image, %d alternating runs each, median\n", runs);
    std::printf("%-28s %12s %12s %9s\n", "emulator's reply", "plain (s)", "recorded (s)", "ratio");
    for (const auto& [name, scenario] :
         {std::pair<const char*, const char*>{"at once", "newversion=1.300"},
          {"after 1 ms", "newversion=1.300,slowreply=3A01,slowby=1ms"}}) {
        std::vector<double> plain, recorded;
        for (int run = 0; run < runs; ++run) {
            plain.push_back(Download(scenario, {}));
            recorded.push_back(Download(scenario, {&file}));
            if (plain.back() < 0 || recorded.back() < 0) {
                std::fprintf(stderr, "an update did not finish\n");
                return 1;
            }
        }
        const double p = Median(plain);
        const double r = Median(recorded);
        std::printf("%-28s %12.3f %12.3f %9.3f\n", name, p, r, r / p);
    }
    {
        const char* scenario = "newversion=1.300,slowreply=3A01,slowby=1ms";
        std::vector<double> plain, stalled;
        for (int run = 0; run < runs; ++run) {
            plain.push_back(Download(scenario, {}));
            stalled.push_back(Download(scenario, {nullptr, std::chrono::seconds(8)}));
            if (plain.back() < 0 || stalled.back() < 0) {
                std::fprintf(stderr, "an update did not finish\n");
                return 1;
            }
        }
        const double p = Median(plain);
        const double r = Median(stalled);
        std::printf("%-28s %12.3f %12.3f %9.3f\n", "1 ms, file stalled 8 s", p, r, r / p);
    }
    // cppcheck-suppress invalidPrintfArgType_uint
    std::printf("recording of one update: %ju bytes\n",
                static_cast<std::uintmax_t>(std::filesystem::file_size(file)));
    std::filesystem::remove(file);
    return 0;
}
