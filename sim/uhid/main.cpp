// qtc3300-sim: one emulated controller on this machine's HID bus, through /dev/uhid, until
// interrupted. Lets the tool be tried without a controller (root, a kernel with uhid).

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "sim/controller.h"
#include "sim/scenario.h"
#include "sim/uhid/uhid_attachment.h"

namespace {

void Usage(std::FILE* to) {
    std::fputs(
        "usage: qtc3300-sim [--scenario TEXT] [--uhid PATH]\n"
        "Runs one emulated controller through uhid until interrupted.\n"
        "  --scenario TEXT  the emulator's scenario, e.g. \"version=1.100,restart=800ms\"\n"
        "  --uhid PATH      the uhid device (default /dev/uhid)\n",
        to);
}

}  // namespace

int main(int argc, char** argv) {
    std::string scenario_text;
    std::string uhid_path = "/dev/uhid";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--scenario" || arg == "--uhid") && i + 1 < argc) {
            (arg == "--scenario" ? scenario_text : uhid_path) = argv[++i];
        } else if (arg.rfind("--scenario=", 0) == 0) {
            scenario_text = arg.substr(11);
        } else if (arg.rfind("--uhid=", 0) == 0) {
            uhid_path = arg.substr(7);
        } else if (arg == "-h" || arg == "--help") {
            Usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "qtc3300-sim: unexpected argument '%s'\n", arg.c_str());
            Usage(stderr);
            return 2;
        }
    }

    auto parsed = qtc::sim::ParseScenario(scenario_text);
    if (!parsed.scenario) {
        std::fprintf(stderr, "qtc3300-sim: bad scenario: %s\n", parsed.error.c_str());
        return 2;
    }

    // Signals are taken synchronously below, so every thread must have them blocked.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    qtc::sim::Controller controller(*parsed.scenario);
    std::string why;
    auto attachment = qtc::sim::UhidAttachment::Open(controller, uhid_path, &why);
    if (!attachment) {
        std::fprintf(stderr, "qtc3300-sim: cannot open %s (needs root and the uhid module)\n",
                     why.c_str());
        return 1;
    }
    const std::uint16_t vendor = controller.VendorId();
    using Change = qtc::sim::UhidAttachment::Change;
    attachment->OnChange([vendor](Change change, std::uint16_t product) {
        const char* what = change == Change::kJoined ? "joined"
                           : change == Change::kLeft ? "left"
                                                     : "could not join (uhid refused)";
        std::printf("%s %04X:%04X\n", what, vendor, product);
        std::fflush(stdout);
    });
    if (!attachment->Start()) {
        std::fprintf(stderr, "qtc3300-sim: cannot start the uhid reader\n");
        return 1;
    }

    int signal = 0;
    sigwait(&stop_signals, &signal);
    attachment->Stop();
    const auto counts = attachment->Stats();
    std::printf("stopped: %llu commands, %llu reports sent, %llu restarts\n",
                static_cast<unsigned long long>(counts.outputs),
                static_cast<unsigned long long>(counts.inputs),
                static_cast<unsigned long long>(controller.State().restarts));
    return 0;
}
