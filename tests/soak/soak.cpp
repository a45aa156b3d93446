// Runs many whole emulated updates in scaled time in one process, some with faults, and
// checks that open descriptors, threads and resident memory are the same at the end as
// after the first update.
//
//   qtc_soak [--updates N] [--scale DIVISOR]
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "app/headless_update.h"
#include "platform/services.h"
#include "program_resources.h"
#include "sim/scenario.h"
#include "sim/sim_hid.h"
#include "support/startup_doubles.h"
#include "support/test_services.h"
#include "transport/registry.h"

namespace {

using namespace qtc;

int OpenDescriptors() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return count - 1;  // the listing's own
}

long StatusField(const char* name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(name);
    while (std::getline(status, line)) {
        if (line.compare(0, length, name) == 0 && line.size() > length && line[length] == ':') {
            return std::atol(line.c_str() + length + 1);
        }
    }
    return -1;
}

class NoTrace : public platform::TraceSink {
  public:
    void Write(std::string_view) override {}
};

struct Kind {
    const char* scenario;
    bool succeeds;
};

// Most updates are healthy; every tenth meets a fault it recovers from, every tenth one
// that fails for good.
const Kind& KindOf(int update) {
    static const Kind kinds[] = {
        {"newversion=1.300", true},
        {"newversion=1.300,leave=3A01@300", true},
        {"newversion=1.300,drop=3A01@17", true},
        {"mode=loader,erasefail", false},
    };
    if (update % 10 == 3) return kinds[1];
    if (update % 10 == 6) return kinds[2];
    if (update % 10 == 9) return kinds[3];
    return kinds[0];
}

// One whole update against a fresh emulated controller; false when it ended wrongly.
bool RunOne(int update, platform::Clock& clock, platform::TraceSink& quiet,
            platform::InstanceGuard& instances, platform::PowerSource& power,
            const std::string& result_file) {
    sim::SimHid hid;
    auto installed = platform::DefaultServices();
    installed.clock = &clock;
    installed.trace = &quiet;
    installed.hid = &hid;
    installed.resources = &resources::ProgramResources();
    installed.instances = &instances;
    installed.power = &power;
    // Nothing of the soak goes into the machine's history.
    static test::TestRecordFolder no_records;
    installed.records = &no_records;
    platform::ScopedServices services(installed);
    const Kind& kind = KindOf(update);
    hid.Add(sim::ParseScenario(kind.scenario).scenario.value());
    test::UpdateOutcome outcome;
    {
        test::HeadlessUpdate run;
        run.Page().SetResultFilePath(result_file);
        outcome = run.Run(std::chrono::seconds(120));
    }
    transport::Registry().RemoveAllChannels();
    hid.Clear();
    if (outcome.finished != kind.succeeds || outcome.final_failure == kind.succeeds) {
        std::fprintf(stderr, "update %d (%s) ended wrongly: finished %d, failed %d, log %s\n",
                     update, kind.scenario, outcome.finished, outcome.final_failure,
                     outcome.log.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int updates = 1000;
    unsigned scale = 200;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--updates") == 0 && i + 1 < argc) {
            updates = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--scale") == 0 && i + 1 < argc) {
            scale = static_cast<unsigned>(std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: qtc_soak [--updates N] [--scale DIVISOR]\n");
            return 2;
        }
    }
    platform::ScaledClock clock(scale);
    NoTrace quiet;
    test::TestInstanceGuard instances;
    test::TestPower power;
    const char* folder = std::getenv("TMPDIR");
    const std::string result_file = std::string(folder ? folder : "/tmp") + "/qtc-soak-result-" +
                                    std::to_string(::getpid()) + ".txt";

    int first_fds = 0;
    long first_threads = 0;
    long first_rss = 0;
    long peak_rss = 0;
    int failed = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int update = 0; update < updates; ++update) {
        if (!RunOne(update, clock, quiet, instances, power, result_file)) ++failed;
        // Measured once the update's emulator is gone too.
        const long rss = StatusField("VmRSS");
        if (rss > peak_rss) peak_rss = rss;
        if (update == 0) {
            first_fds = OpenDescriptors();
            first_threads = StatusField("Threads");
            first_rss = rss;
        }
    }
    std::remove(result_file.c_str());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int fds = OpenDescriptors();
    const long threads = StatusField("Threads");
    const long rss = StatusField("VmRSS");
    std::printf(
        "soak: %d updates in %.1f s (clock / %u), %d ended wrongly; descriptors %d -> %d, threads "
        "%ld -> %ld, resident %ld -> %ld KiB (peak %ld KiB)\n",
        updates, seconds, scale, failed, first_fds, fds, first_threads, threads, first_rss, rss,
        peak_rss);
    // Resident memory may settle a little as the allocator's arenas fill; a leak per update
    // would show as far more than this. Under a sanitizer freed memory is held back on
    // purpose, so only descriptors and threads count there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr bool kMemoryCounts = false;
#else
    constexpr bool kMemoryCounts = true;
#endif
    const bool steady =
        fds == first_fds && threads == first_threads && (!kMemoryCounts || rss <= first_rss + 2048);
    if (!steady) std::printf("soak: resources grew\n");
    return failed == 0 && steady ? 0 : 1;
}
