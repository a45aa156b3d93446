// qtc3300-sim: one emulated controller on this machine's HID bus, through /dev/uhid or as a
// USB gadget on a UDC, until interrupted. Lets the tool be tried without a controller (root,
// a kernel with uhid, or with configfs gadgets and a UDC such as dummy_hcd's).

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/services.h"
#include "platform/system.h"
#include "qtc/version.h"
#include "sim/controller.h"
#include "sim/gadget/gadget_attachment.h"
#include "sim/recording.h"
#include "sim/scenario.h"
#include "sim/uhid/uhid_attachment.h"

namespace {

// Whether a HID device of this machine already has this HID_PHYS and HID_UNIQ, which
// together are where the tool places a device that is not on USB.
bool PlaceTaken(const std::string& phys, const std::string& uniq) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/bus/hid/devices", ec)) {
        std::ifstream in(entry.path() / "uevent");
        std::string found_phys;
        std::string found_uniq;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("HID_PHYS=", 0) == 0) found_phys = line.substr(9);
            if (line.rfind("HID_UNIQ=", 0) == 0) found_uniq = line.substr(9);
        }
        if (found_phys == phys && found_uniq == uniq) return true;
    }
    return false;
}

void Usage(std::FILE* to) {
    std::fputs(
        "usage: qtc3300-sim [--scenario TEXT | --replay FILE [--controller PLACE]]\n"
        "                   [--place PLACE] [--uhid PATH] [--usb [--udc NAME]] [--time-scale N]\n"
        "       qtc3300-sim --diff FILE FILE\n"
        "Runs one emulated controller through uhid, or as a USB device, until interrupted.\n"
        "  --scenario TEXT  the emulator's scenario, e.g. \"version=1.100,restart=800ms\"\n"
        "  --replay FILE    present the controller of a recording (--record) instead: its\n"
        "                   IDs, replies, departures and returns; the first command that\n"
        "                   differs from the recording ends it (exit status 1)\n"
        "  --controller PLACE  of a recording of several controllers (--all), the one\n"
        "                   recorded in PLACE (default: the first one opened)\n"
        "  --place PLACE    where it is attached (its HID_PHYS; default qtc3300-sim/uhid), so\n"
        "                   that several can run side by side; the same as the item place=;\n"
        "                   refused when a device already has it and the same serial, unless\n"
        "                   the scenario says sharedplace\n"
        "  --uhid PATH      the uhid device (default /dev/uhid)\n"
        "  --usb            a USB HID gadget instead (configfs, libcomposite, usb_f_hid): the\n"
        "                   place is then the port the device controller is wired to\n"
        "  --udc NAME       the USB device controller (default: the first in /sys/class/udc)\n"
        "  --time-scale N   every delay of the scenario N times shorter (1 to 1000), to match\n"
        "                   a tool run with the same --time-scale\n"
        "  --diff A B       compare two recordings by what crossed the HID system, times\n"
        "                   aside: exit status 0 when alike, 1 with the first difference\n"
        "  --help, -h       this text\n"
        "  --version        the program's version\n",
        to);
}

// What the attachment carried, for the last line.
struct Counts {
    unsigned long long outputs = 0;
    unsigned long long inputs = 0;
};

void PrintChange(const char* what, std::uint16_t vendor, std::uint16_t product) {
    std::printf("%s %04X:%04X\n", what, vendor, product);
    std::fflush(stdout);
}

bool RunUhid(qtc::sim::Controller& controller, const std::string& uhid_path,
             const sigset_t& stop_signals, Counts& counts) {
    std::string why;
    auto attachment = qtc::sim::UhidAttachment::Open(controller, uhid_path, &why);
    if (!attachment) {
        std::fprintf(stderr, "qtc3300-sim: cannot open %s (needs root and the uhid module)\n",
                     why.c_str());
        return false;
    }
    const std::uint16_t vendor = controller.VendorId();
    using Change = qtc::sim::UhidAttachment::Change;
    attachment->OnChange([vendor](Change change, std::uint16_t product) {
        PrintChange(change == Change::kJoined ? "joined"
                    : change == Change::kLeft ? "left"
                                              : "could not join (uhid refused)",
                    vendor, product);
    });
    if (!attachment->Start()) {
        std::fprintf(stderr, "qtc3300-sim: cannot start the uhid reader\n");
        return false;
    }
    int signal = 0;
    sigwait(&stop_signals, &signal);
    attachment->Stop();
    const auto stats = attachment->Stats();
    counts.outputs = stats.outputs;
    counts.inputs = stats.inputs;
    return true;
}

bool RunGadget(qtc::sim::Controller& controller, const std::string& udc,
               const sigset_t& stop_signals, Counts& counts) {
    std::string why;
    auto attachment = qtc::sim::GadgetAttachment::Open(controller, udc, &why);
    if (!attachment) {
        std::fprintf(stderr, "qtc3300-sim: --usb: %s\n", why.c_str());
        return false;
    }
    std::printf("USB device controller %s\n", attachment->Udc().c_str());
    std::fflush(stdout);
    const std::uint16_t vendor = controller.VendorId();
    using Change = qtc::sim::GadgetAttachment::Change;
    attachment->OnChange([vendor](Change change, std::uint16_t product) {
        PrintChange(change == Change::kJoined ? "joined"
                    : change == Change::kLeft ? "left"
                                              : "could not join (the UDC refused the gadget)",
                    vendor, product);
    });
    if (!attachment->Start()) {
        std::fprintf(stderr, "qtc3300-sim: cannot start the gadget's thread\n");
        return false;
    }
    int signal = 0;
    sigwait(&stop_signals, &signal);
    attachment->Stop();
    const auto stats = attachment->Stats();
    counts.outputs = stats.outputs;
    counts.inputs = stats.inputs;
    // Over USB some reports never reach the controller or the host; said, not hidden.
    if (stats.dropped_inputs || stats.lost_outputs || stats.failed_writes) {
        std::printf(
            "over USB: %llu input reports dropped, %llu failed writes lost, %llu "
            "writes refused\n",
            static_cast<unsigned long long>(stats.dropped_inputs),
            static_cast<unsigned long long>(stats.lost_outputs),
            static_cast<unsigned long long>(stats.failed_writes));
    }
    return true;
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
    qtc::platform::OpenMissingStandardDescriptors();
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
    std::string udc;
    bool usb = false;
    std::string controller_place;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string* value = arg == "--scenario"     ? &scenario_text
                             : arg == "--uhid"       ? &uhid_path
                             : arg == "--time-scale" ? &scale_text
                             : arg == "--replay"     ? &replay_path
                             : arg == "--place"      ? &place
                             : arg == "--udc"        ? &udc
                             : arg == "--controller" ? &controller_place
                                                     : nullptr;
        if (value && i + 1 < argc) {
            *value = argv[++i];
        } else if (arg == "--usb") {
            usb = true;
        } else if (arg.rfind("--udc=", 0) == 0) {
            udc = arg.substr(6);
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
    if (!usb && !udc.empty()) {
        std::fprintf(stderr, "qtc3300-sim: --udc goes with --usb\n");
        return 2;
    }
    if (usb && !place.empty()) {
        std::fprintf(stderr,
                     "qtc3300-sim: --place goes without --usb (a USB device's place is its "
                     "port)\n");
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
    const std::string phys =
        parsed.scenario->place.empty() ? "qtc3300-sim/uhid" : parsed.scenario->place;
    // Two controllers in one place would be one controller to the tool.
    if (!parsed.scenario->shared_place && PlaceTaken(phys, parsed.scenario->unique_id)) {
        std::fprintf(
            stderr, "qtc3300-sim: place '%s' is taken\n",
            (parsed.scenario->unique_id.empty() ? phys : phys + "/" + parsed.scenario->unique_id)
                .c_str());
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
    Counts counts;
    if (usb) {
        if (!RunGadget(controller, udc, stop_signals, counts)) return 1;
    } else {
        if (!RunUhid(controller, uhid_path, stop_signals, counts)) return 1;
    }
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
