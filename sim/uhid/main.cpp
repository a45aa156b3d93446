// qtc3300-sim: one emulated controller on this machine's HID bus, through /dev/uhid, until
// interrupted. Lets the tool be tried without a controller (root, a kernel with uhid).

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/services.h"
#include "qtc/version.h"
#include "sim/controller.h"
#include "sim/recording.h"
#include "sim/scenario.h"
#include "sim/uhid/uhid_attachment.h"

namespace {

void Usage(std::FILE* to) {
    std::fputs(
        "usage: qtc3300-sim [--scenario TEXT | --replay FILE [--controller PLACE]]\n"
        "                   [--place PLACE] [--uhid PATH] [--time-scale N]\n"
        "       qtc3300-sim --diff FILE FILE\n"
        "Runs one emulated controller through uhid until interrupted.\n"
        "  --scenario TEXT  the emulator's scenario, e.g. \"version=1.100,restart=800ms\"\n"
        "  --replay FILE    present the controller of a recording (--record) instead: its\n"
        "                   IDs, replies, departures and returns; the first command that\n"
        "                   differs from the recording ends it (exit status 1)\n"
        "  --controller PLACE  of a recording of several controllers (--all), the one\n"
        "                   recorded in PLACE (default: the first one opened)\n"
        "  --place PLACE    where it is attached (its HID_PHYS; default qtc3300-sim/uhid), so\n"
        "                   that several can run side by side; the same as the item place=\n"
        "  --uhid PATH      the uhid device (default /dev/uhid)\n"
        "  --time-scale N   every delay of the scenario N times shorter (1 to 1000), to match\n"
        "                   a tool run with the same --time-scale\n"
        "  --diff A B       compare two recordings by what crossed the HID system, times\n"
        "                   aside: exit status 0 when alike, 1 with the first difference\n"
        "  --help, -h       this text\n"
        "  --version        the program's version\n",
        to);
}

// --diff A B: 0 when the recordings are alike, 1 with their first difference, 2 when one
// cannot be read.
int Diff(const std::string& first, const std::string& second) {
    const auto a = qtc::sim::LoadRecordings(first);
    const auto b = qtc::sim::LoadRecordings(second);
    for (const auto* loaded : {&a, &b}) {
        if (loaded->recordings.empty()) {
            std::fprintf(stderr, "qtc3300-sim: --diff: %s\n", loaded->error.c_str());
            return 2;
        }
        if (!loaded->note.empty()) std::fprintf(stderr, "qtc3300-sim: %s\n", loaded->note.c_str());
    }
    const std::string difference = qtc::sim::DiffRecordings(a, b);
    if (difference.empty()) {
        std::printf("the recordings are alike\n");
        return 0;
    }
    std::printf("the recordings differ: %s\n", difference.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--diff") {
        if (argc != 4) {
            Usage(stderr);
            return 2;
        }
        return Diff(argv[2], argv[3]);
    }
    std::string scenario_text;
    std::string uhid_path = "/dev/uhid";
    std::string scale_text = "1";
    std::string replay_path;
    std::size_t recorded = 0;
    std::string place;
    std::string controller_place;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string* value = arg == "--scenario"     ? &scenario_text
                             : arg == "--uhid"       ? &uhid_path
                             : arg == "--time-scale" ? &scale_text
                             : arg == "--replay"     ? &replay_path
                             : arg == "--place"      ? &place
                             : arg == "--controller" ? &controller_place
                                                     : nullptr;
        if (value && i + 1 < argc) {
            *value = argv[++i];
        } else if (arg.rfind("--scenario=", 0) == 0) {
            scenario_text = arg.substr(11);
        } else if (arg.rfind("--place=", 0) == 0) {
            place = arg.substr(8);
        } else if (arg.rfind("--uhid=", 0) == 0) {
            uhid_path = arg.substr(7);
        } else if (arg.rfind("--time-scale=", 0) == 0) {
            scale_text = arg.substr(13);
        } else if (arg == "-h" || arg == "--help") {
            Usage(stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("qtc3300-sim %s\n", qtc::settings::kProgramVersion.data());
            return 0;
        } else {
            std::fprintf(stderr, "qtc3300-sim: unexpected argument '%s'\n", arg.c_str());
            Usage(stderr);
            return 2;
        }
    }
    if (!controller_place.empty() && replay_path.empty()) {
        std::fprintf(stderr, "qtc3300-sim: --controller goes with --replay\n");
        Usage(stderr);
        return 2;
    }
    std::uint32_t scale = 0;
    const char* scale_end = scale_text.data() + scale_text.size();
    const auto [end, ec] = std::from_chars(scale_text.data(), scale_end, scale);
    if (ec != std::errc() || end != scale_end || scale == 0 || scale > 1000) {
        std::fprintf(stderr,
                     "qtc3300-sim: --time-scale '%s': expected a whole number from 1 to 1000\n",
                     scale_text.c_str());
        return 2;
    }
    // The controller's delays all run on the installed clock.
    static qtc::platform::ScaledClock clock(scale);
    qtc::platform::Services services;
    services.clock = &clock;
    qtc::platform::ScopedServices installed(services);

    auto parsed = qtc::sim::ParseScenario(scenario_text);
    if (!parsed.scenario) {
        std::fprintf(stderr, "qtc3300-sim: bad scenario: %s\n", parsed.error.c_str());
        return 2;
    }
    if (!replay_path.empty()) {
        auto all = qtc::sim::LoadRecordings(replay_path);
        if (all.recordings.empty()) {
            std::fprintf(stderr, "qtc3300-sim: --replay: %s\n", all.error.c_str());
            return 2;
        }
        qtc::sim::ParsedRecording loaded{all.recordings.front(), {}, all.note};
        if (!controller_place.empty()) {
            std::string places;
            loaded.recording = nullptr;
            for (const auto& recording : all.recordings) {
                if (recording->place == controller_place) loaded.recording = recording;
                places += (places.empty() ? "" : ", ") + recording->place;
            }
            if (!loaded.recording) {
                std::fprintf(stderr, "qtc3300-sim: --controller '%s': the recording has %s\n",
                             controller_place.c_str(), places.c_str());
                return 2;
            }
        }
        if (!loaded.note.empty()) {
            std::fprintf(stderr, "qtc3300-sim: --replay: %s\n", loaded.note.c_str());
        }
        recorded = loaded.recording->steps.size();
        parsed.scenario = qtc::sim::ReplayScenario(loaded.recording);
        parsed.scenario->on_replay_end = [](const std::string& why) {
            std::printf("replay ended: %s\n", why.c_str());
            std::fflush(stdout);
        };
    }
    if (!place.empty()) parsed.scenario->place = place;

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
    const auto state = controller.State();
    // What the controller ended as, so that a script can check what a tool did to it.
    std::printf(
        "stopped: %llu commands, %llu reports sent, %llu restarts, %llu touch reports; "
        "%s%s, version %s\n",
        static_cast<unsigned long long>(counts.outputs),
        static_cast<unsigned long long>(counts.inputs),
        static_cast<unsigned long long>(state.restarts),
        static_cast<unsigned long long>(state.touch_reports), state.on_bus ? "" : "off the bus, ",
        state.mode == qtc::sim::Mode::kLoader ? "boot loader" : "application",
        state.version.c_str());
    if (!replay_path.empty()) {
        std::printf("replayed %zu of %zu recorded commands\n", state.replayed, recorded);
        return state.replay_error.empty() ? 0 : 1;
    }
    return 0;
}
