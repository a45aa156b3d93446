// qtc3300-fwupdate-cli: the firmware update in a terminal. The same application as the
// desktop window (start-up checks, the update page and its sequence), shown through a
// terminal window on the portable loop, with an exit status that a script can act on.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/message_loop.h"
#include "app/update_app.h"
#include "platform/power.h"
#include "platform/services.h"
#include "platform/single_instance.h"
#include "program_resources.h"
#include "transport/discovery.h"
#include "transport/registry.h"
#include "ui/cli/emulation.h"
#include "ui/cli/front_end.h"
#include "ui/cli/input.h"
#include "ui/cli/listing.h"
#include "ui/cli/options.h"
#include "ui/cli/screen.h"
#include "ui/cli/terminal.h"

namespace {

using namespace qtc;
using namespace qtc::ui::cli;

// The debugger output has no place on a terminal that shows the live view.
class NoTrace : public platform::TraceSink {
  public:
    void Write(std::string_view) override {}
};

// An emulated run is on mains power, whatever the machine it shows on runs on.
class MainsPower : public platform::PowerSource {
  public:
    platform::PowerStatus Read() const override {
        return {platform::PowerStatus::kOnline, platform::PowerStatus::kNoBattery};
    }
};

void UseMainsPower(platform::Services& services) {
    static MainsPower mains;
    services.power = &mains;
}

Outcome StartUpOutcome(const app::CUpdateApp& application) {
    switch (application.Stop()) {
        case app::StartUpStop::kSeveral: {
            std::string text = "More than one controller is attached; none was touched:";
            for (const auto& found : application.Found()) {
                text +=
                    "\n  " + (found.place.empty() ? found.path : found.place) + "  " + found.path;
            }
            return {kExitSeveral, "several", text, std::nullopt};
        }
        case app::StartUpStop::kNotOlder:
            return {kExitNotOlder, "not_older",
                    "Nothing to update: the controller's firmware is not older than " +
                        std::string(app::kBuiltInVersion) + ".",
                    std::nullopt};
        case app::StartUpStop::kAnotherCopy:
            return {kExitAnotherCopy, "another_copy", "Another copy of the program is running.",
                    std::nullopt};
        case app::StartUpStop::kNoMains:
            return {kExitNoMains, "no_mains", "Start-up ended: the machine is not on mains power.",
                    std::nullopt};
        case app::StartUpStop::kNone:
        default:
            return {kExitFailed, "ended", "The program ended without a result.", std::nullopt};
    }
}

// --list: the controllers and what they say of themselves. It asks questions a running
// update must not have mixed into its exchanges, so one copy per machine holds here too.
int RunList(const Options& options) {
    bool existed = false;
    auto instance = platform::Current().instances->Create(app::kInstanceName, existed);
    if (existed) {
        std::fputs("Another copy of the program is running.\n", stderr);
        return kExitAnotherCopy;
    }
    const auto reports = app::ReportControllers();
    std::fputs(ListingText(reports, options.json).c_str(), stdout);
    if (reports.empty()) {
        std::fputs("No supported controller is attached; run qtc3300-hidlist.\n",
                   options.json ? stderr : stdout);
        return kExitNoController;
    }
    return 0;
}

// The place that --device names, when a supported controller is there.
std::optional<std::string> ChosenPlace(const std::string& device) {
    const auto place = transport::ResolvePlace(device);
    if (!place || transport::FindControllers(&*place).empty()) return std::nullopt;
    return place;
}

int Run(const Options& options) {
    const bool out_terminal = IsTerminal(Stream::kOut);
    const bool in_terminal = IsTerminal(Stream::kIn);
    const bool ansi = out_terminal && EscapesWork();
    const ScreenKind kind = options.json ? ScreenKind::kJson
                            : ansi       ? ScreenKind::kLive
                                         : ScreenKind::kPlain;
    const bool boxes_wait = !options.yes && in_terminal && out_terminal;

    std::optional<std::string> chosen;
    if (options.device) {
        chosen = ChosenPlace(*options.device);
        if (!chosen) {
            const auto found = transport::FindControllers();
            auto screen = MakeScreen(kind == ScreenKind::kLive ? ScreenKind::kPlain : kind);
            screen->Outcome(kExitNoController, "no_device",
                            "No controller at '" + *options.device + "'. " +
                                (found.empty() ? std::string("None is attached.")
                                               : "Controllers attached:\n" + PlacesText(found)),
                            std::nullopt);
            return kExitNoController;
        }
    }

    TerminalMode mode(in_terminal && (boxes_wait || kind == ScreenKind::kLive));
    InstallInterruptHandler();
    app::MessageLoop loop;
    auto screen = MakeScreen(kind);
    TerminalDesktop desktop(loop, *screen, boxes_wait);
    app::CUpdateApp application(desktop);
    application.chosen_place = chosen;
    application.on_page = [&](app::CUpdatePage& page) {
        if (options.result_file) page.SetResultFilePath(*options.result_file);
        desktop.AdoptPage(page);
    };
    {
        InputThread input(boxes_wait,
                          {[&](InputThread::Clock::time_point when) { desktop.PostEnter(when); },
                           [&] { desktop.PostInputGone(); }, [&] { desktop.PostInterrupt(); }});
        application.StartUp();
    }
    InterruptsEndAtOnce();

    Outcome outcome = application.Stop() != app::StartUpStop::kNone
                          ? StartUpOutcome(application)
                          : desktop.GetOutcome().value_or(StartUpOutcome(application));
    screen->Outcome(outcome.status, outcome.name, outcome.text, outcome.result_file);
    return outcome.status;
}

}  // namespace

int main(int argc, char** argv) {
    BlockInterrupts();
    const char* scale_on_hid = std::getenv(kTestTimeScaleVariable);
    const auto parsed =
        ParseOptions(argc, argv, scale_on_hid != nullptr && std::strcmp(scale_on_hid, "1") == 0);
    if (!parsed.options) {
        std::fprintf(stderr, "%s: %s\nRun '%s --help' for the options.\n", kProgramName.data(),
                     parsed.error.c_str(), kProgramName.data());
        return kExitUsage;
    }
    const Options& options = *parsed.options;
    if (options.help) {
        std::fputs(UsageText().c_str(), stdout);
        return 0;
    }
    IgnoreBrokenPipe();  // a closed log pipe must not end an update

    transport::Registry();  // before any channel, gone after all of them
    std::unique_ptr<platform::HidSystem> emulated;
    if (options.emulate) {
        auto emulation = MakeEmulation(*options.emulate);
        if (!emulation.hid) {
            std::fprintf(stderr, "%s: --emulate: %s\n", kProgramName.data(),
                         emulation.error.c_str());
            return kExitUsage;
        }
        emulated = std::move(emulation.hid);
    }

    static platform::ScaledClock clock(options.time_scale);
    static NoTrace no_trace;
    platform::Services services;
    services.clock = &clock;
    services.resources = &resources::ProgramResources();
    if (!options.trace) services.trace = &no_trace;
    if (emulated) {
        services.hid = emulated.get();
        UseMainsPower(services);
    }
    int status;
    {
        platform::ScopedServices installed(services);
        status = options.list ? RunList(options) : Run(options);
        transport::Registry().RemoveAllChannels();
    }
    emulated.reset();
    return status;
}
