// qtc3300-sim: one emulated controller on this machine's HID bus, through /dev/uhid or as a
// USB gadget on a UDC, until interrupted. Lets the tool be tried without a controller (root,
// a kernel with uhid, or with configfs gadgets and a UDC such as dummy_hcd's).

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_text.h"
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
        "  --uhid PATH      the uhid device (default /dev/uhid); any other file is refused\n"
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

// What the command line asks for.
struct Arguments {
    std::optional<std::string> scenario_text;
    std::optional<std::string> uhid_path;
    std::optional<std::string> scale_text;
    std::optional<std::string> replay_path;
    std::optional<std::string> place;
    std::optional<std::string> udc;
    std::optional<std::string> controller_place;
    bool usb = false;
};

// The options that take a value, and where it goes.
struct ValueOption {
    std::string_view name;
    std::optional<std::string> Arguments::*field;
};
constexpr ValueOption kValueOptions[] = {
    {"--scenario", &Arguments::scenario_text},
    {"--uhid", &Arguments::uhid_path},
    {"--time-scale", &Arguments::scale_text},
    {"--replay", &Arguments::replay_path},
    {"--place", &Arguments::place},
    {"--udc", &Arguments::udc},
    {"--controller", &Arguments::controller_place},
};

// A usage error: said with the usage, exit status 2.
int UsageError(const std::string& why) {
    std::fprintf(stderr, "qtc3300-sim: %s\n", qtc::platform::Shown(why).c_str());
    Usage(stderr);
    return 2;
}

// Appended piece by piece: GCC 12's -O3 sees a false overlap in "'" + text.
std::string Quoted(std::string_view text) {
    std::string quoted = "'";
    quoted += text;
    quoted += '\'';
    return quoted;
}

// Takes argv[i] (and its value) into `args`; empty, or the usage error.
std::string TakeArgument(int argc, char** argv, int& i, Arguments& args) {
    std::string_view arg = argv[i];
    std::optional<std::string_view> inline_value;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
        inline_value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
    }
    if (arg == "--usb" && !inline_value) {
        args.usb = true;
        return {};
    }
    for (const auto& option : kValueOptions) {
        if (arg != option.name) continue;
        auto& field = args.*option.field;
        if (field) return std::string(arg) + " is given twice";
        if (inline_value) {
            field = std::string(*inline_value);
        } else if (i + 1 < argc) {
            field = argv[++i];
        } else {
            return "option " + Quoted(arg) + " needs a value";
        }
        return {};
    }
    if (arg == "--diff") return "--diff goes alone: qtc3300-sim --diff FILE FILE";
    if (arg == "--usb") return "option '--usb' takes no value";
    return (arg.starts_with("-") ? "unknown option " : "unexpected argument ") + Quoted(arg);
}

// Options that mean nothing, or contradict each other, together; empty when none do.
std::string Combination(const Arguments& args) {
    if (args.controller_place && !args.replay_path) return "--controller goes with --replay";
    if (args.scenario_text && args.replay_path)
        return "--scenario goes without --replay (a replay presents the recorded controller)";
    if (!args.usb && args.udc) return "--udc goes with --usb";
    if (args.usb && args.uhid_path) return "--uhid goes without --usb";
    if (args.usb && args.place)
        return "--place goes without --usb (a USB device's place is its port)";
    return {};
}

std::optional<std::uint32_t> TimeScale(const std::string& text) {
    std::uint32_t scale = 0;
    const char* text_end = text.data() + text.size();
    const auto [end, ec] = std::from_chars(text.data(), text_end, scale);
    if (ec != std::errc() || end != text_end || scale == 0 || scale > 1000) return std::nullopt;
    return scale;
}

// The recorded controller that --replay presents, or why there is none.
std::shared_ptr<const qtc::sim::Recording> RecordedController(const Arguments& args) {
    auto all = qtc::sim::LoadRecordings(*args.replay_path);
    if (all.recordings.empty()) {
        std::fprintf(stderr, "qtc3300-sim: --replay: %s\n", all.error.c_str());
        return nullptr;
    }
    if (!all.note.empty()) std::fprintf(stderr, "qtc3300-sim: --replay: %s\n", all.note.c_str());
    if (!args.controller_place) return all.recordings.front();
    std::string places;
    for (const auto& recording : all.recordings) {
        if (recording->place == *args.controller_place) return recording;
        places += (places.empty() ? "" : ", ") + recording->place;
    }
    std::fprintf(stderr, "qtc3300-sim: --controller '%s': the recording has %s\n",
                 qtc::platform::Shown(*args.controller_place).c_str(), places.c_str());
    return nullptr;
}

// The scenario to run, from --scenario or --replay; nullopt when it cannot be had (said).
std::optional<qtc::sim::Scenario> MakeScenario(const Arguments& args, std::size_t& recorded) {
    auto parsed = qtc::sim::ParseScenario(args.scenario_text.value_or(""));
    if (!parsed.scenario) {
        std::fprintf(stderr, "qtc3300-sim: bad scenario: %s\n",
                     qtc::platform::Shown(parsed.error).c_str());
        return std::nullopt;
    }
    if (args.replay_path) {
        const auto recording = RecordedController(args);
        if (!recording) return std::nullopt;
        recorded = recording->steps.size();
        parsed.scenario = qtc::sim::ReplayScenario(recording);
        parsed.scenario->on_replay_end = [](const std::string& why) {
            std::printf("replay ended: %s\n", why.c_str());
            std::fflush(stdout);
        };
    }
    if (args.place) parsed.scenario->place = *args.place;
    return std::move(parsed.scenario);
}

// Two controllers in one place would be one controller to the tool.
bool PlaceFree(const qtc::sim::Scenario& scenario) {
    const std::string phys = scenario.place.empty() ? "qtc3300-sim/uhid" : scenario.place;
    if (scenario.shared_place || !PlaceTaken(phys, scenario.unique_id)) return true;
    std::fprintf(
        stderr, "qtc3300-sim: place '%s' is taken\n",
        qtc::platform::Shown(scenario.unique_id.empty() ? phys : phys + "/" + scenario.unique_id)
            .c_str());
    return false;
}

// What the controller ended as, so that a script can check what a tool did to it.
int PrintEnd(const qtc::sim::Controller& controller, const Counts& counts, bool replay,
             std::size_t recorded) {
    const auto state = controller.State();
    std::printf(
        "stopped: %llu commands, %llu reports sent, %llu restarts, %llu touch reports; "
        "%s%s, version %s\n",
        static_cast<unsigned long long>(counts.outputs),
        static_cast<unsigned long long>(counts.inputs),
        static_cast<unsigned long long>(state.restarts),
        static_cast<unsigned long long>(state.touch_reports), state.on_bus ? "" : "off the bus, ",
        state.mode == qtc::sim::Mode::kLoader ? "boot loader" : "application",
        state.version.c_str());
    if (!replay) return 0;
    std::printf("replayed %zu of %zu recorded commands\n", state.replayed, recorded);
    return state.replay_error.empty() ? 0 : 1;
}

// Runs the controller until a stop signal; its exit status.
int Run(const Arguments& args, qtc::sim::Scenario scenario, std::size_t recorded) {
    // Signals are taken synchronously below, so every thread must have them blocked.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    qtc::sim::Controller controller(std::move(scenario));
    Counts counts;
    const bool ran =
        args.usb ? RunGadget(controller, args.udc.value_or(""), stop_signals, counts)
                 : RunUhid(controller, args.uhid_path.value_or("/dev/uhid"), stop_signals, counts);
    if (!ran) return 1;
    return PrintEnd(controller, counts, args.replay_path.has_value(), recorded);
}

// --help or --version anywhere answers at once.
std::optional<int> AnswerHelpOrVersion(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            Usage(stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("qtc3300-sim %s\n", qtc::settings::kProgramVersion.data());
            return 0;
        }
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    qtc::platform::OpenMissingStandardDescriptors();
    if (argc > 1 && std::string_view(argv[1]) == "--diff") {
        if (argc != 4) return UsageError("--diff compares two recordings: --diff FILE FILE");
        return Diff(argv[2], argv[3]);
    }
    if (const auto answered = AnswerHelpOrVersion(argc, argv)) return *answered;
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        if (const std::string why = TakeArgument(argc, argv, i, args); !why.empty())
            return UsageError(why);
    }
    if (const std::string why = Combination(args); !why.empty()) return UsageError(why);
    const auto scale = TimeScale(args.scale_text.value_or("1"));
    if (!scale) {
        return UsageError("--time-scale '" + *args.scale_text +
                          "': expected a whole number from 1 to 1000");
    }
    // The controller's delays all run on the installed clock.
    static qtc::platform::ScaledClock clock(*scale);
    qtc::platform::Services services;
    services.clock = &clock;
    qtc::platform::ScopedServices installed(services);

    std::size_t recorded = 0;
    auto scenario = MakeScenario(args, recorded);
    if (!scenario) return 2;
    if (!PlaceFree(*scenario)) return 2;
    return Run(args, std::move(*scenario), recorded);
}
