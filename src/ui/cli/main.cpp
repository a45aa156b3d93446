// qtc3300-fwupdate-cli: the firmware update in a terminal. The same application as the
// desktop window (start-up checks, the update page and its sequence), shown through a
// terminal window on the portable loop, with an exit status that a script can act on.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/history.h"
#include "app/message_loop.h"
#include "app/traffic_recording.h"
#include "app/update_app.h"
#include "platform/file.h"
#include "platform/power.h"
#include "platform/records.h"
#include "platform/services.h"
#include "platform/single_instance.h"
#include "platform/system.h"
#include "program_resources.h"
#include "transport/discovery.h"
#include "transport/registry.h"
#include "ui/cli/all.h"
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
            return {kExitSeveral, "several", text, std::nullopt, std::nullopt};
        }
        case app::StartUpStop::kNotOlder:
            return {kExitNotOlder, "not_older",
                    "Nothing to update: the controller's firmware is not older than " +
                        std::string(app::kBuiltInVersion) + ".",
                    std::nullopt, std::nullopt};
        case app::StartUpStop::kAnotherCopy:
            return {kExitAnotherCopy, "another_copy", application.AnotherCopyText(), std::nullopt,
                    std::nullopt};
        case app::StartUpStop::kNoMains:
            return {kExitNoMains, "no_mains", "Start-up ended: the machine is not on mains power.",
                    std::nullopt, std::nullopt};
        case app::StartUpStop::kNoController:
            return {kExitNoController, "no_controller",
                    "No supported controller is attached; run qtc3300-hidlist.", std::nullopt,
                    std::nullopt};
        case app::StartUpStop::kNone:
        default:
            return {kExitFailed, "ended", "The program ended without a result.", std::nullopt,
                    std::nullopt};
    }
}

// Before anything is sent: a record that cannot be written is found out now, not after a
// whole failed update. Returns the usage error's text, empty when all is well.
std::string CheckRecords(Options& options) {
    std::string why;
    const auto folder = platform::Current().records->Prepare(&why);
    if (!folder) return "the record folder: " + why;
    if (options.result_file) {
        options.result_file = platform::AbsolutePath(*options.result_file);
        if (!platform::CanReplaceFile(*options.result_file, &why))
            return "--result-file " + *options.result_file + ": " + why;
    } else if (!platform::CanReplaceFile(*folder + std::string(app::kResultFileName), &why)) {
        return "the result file: " + why;
    }
    return {};
}

// --history: the history of updates as kept, newest last.
int PrintHistory(bool json) {
    const auto folder = platform::Current().records->Path();
    if (!folder) {
        std::fprintf(stderr, "%s: the record folder is not known\n", kProgramName.data());
        return kExitFailed;
    }
    const std::string path = *folder + platform::kHistoryFileName;
    std::string why;
    bool missing = false;
    const auto text = platform::ReadWholeFile(path, &why, &missing);
    if (!text && !missing) {
        std::fprintf(stderr, "%s: the history cannot be read: %s\n", kProgramName.data(),
                     why.c_str());
        return kExitFailed;
    }
    if (!json) std::printf("History of updates: %s\n", path.c_str());
    std::size_t line_number = 0;
    std::size_t entries = 0;
    std::string_view rest = text ? std::string_view(*text) : std::string_view();
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        ++line_number;
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
        const auto entry = app::ParseHistoryLine(line);
        if (json) {
            if (entry)
                std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
            else
                std::printf("{\"unreadable_line\":%zu}\n", line_number);
        } else if (entry) {
            std::printf("\n%s", app::HistoryText(*entry).c_str());
        } else {
            std::printf("\nline %zu cannot be read\n", line_number);
        }
        ++entries;
    }
    if (!json && entries == 0) std::printf("No update has been recorded yet.\n");
    return 0;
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

// What the run shows, and whether its boxes wait for Enter.
struct Presentation {
    bool in_terminal;
    ScreenKind kind;
    bool boxes_wait;
};

Presentation PresentationFor(const Options& options) {
    const bool out_terminal = IsTerminal(Stream::kOut);
    const bool in_terminal = IsTerminal(Stream::kIn);
    const bool ansi = out_terminal && EscapesWork();
    const ScreenKind kind = options.json ? ScreenKind::kJson
                            : ansi       ? ScreenKind::kLive
                                         : ScreenKind::kPlain;
    return {in_terminal, kind, !options.yes && in_terminal && out_terminal};
}

int Run(const Options& options) {
    const Presentation shown = PresentationFor(options);
    const bool in_terminal = shown.in_terminal;
    const ScreenKind kind = shown.kind;
    const bool boxes_wait = shown.boxes_wait;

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
                            std::nullopt, std::nullopt);
            return kExitNoController;
        }
    }

    TerminalMode mode(in_terminal && (boxes_wait || kind == ScreenKind::kLive));
    g_stop_texts.texts = StopLines(kind);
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
        InputThread input(
            boxes_wait,
            {[&](InputThread::Clock::time_point when) { desktop.PostEnter(when); },
             [&] { desktop.PostInputGone(); }, [&](int status) { desktop.PostInterrupt(status); },
             [&] { screen->Resized(); }});
        application.StartUp();
    }
    InterruptsEndAtOnce();

    Outcome outcome = application.Stop() != app::StartUpStop::kNone
                          ? StartUpOutcome(application)
                          : desktop.GetOutcome().value_or(StartUpOutcome(application));
    screen->Outcome(outcome.status, outcome.name, outcome.text, outcome.result_file,
                    outcome.result_file_error);
    return outcome.status;
}

// --all: every controller at once, one block or one mark of its place each.
int RunAll(const Options& options) {
    // Only the run's own start-up boxes may wait: several pages cannot share one Enter.
    const Presentation shown = PresentationFor(options);
    const bool in_terminal = shown.in_terminal;
    const ScreenKind kind = shown.kind;
    const bool boxes_wait = shown.boxes_wait;

    TerminalMode mode(in_terminal && (boxes_wait || kind == ScreenKind::kLive));
    // The second close says the most severe state among the controllers.
    g_stop_texts.texts = StopLines(kind);
    InstallInterruptHandler();
    auto screens = MakeSeveralScreens(kind);
    std::optional<Outcome> outcome;
    AllRun run(*screens, boxes_wait);
    {
        InputThread input(
            boxes_wait,
            {[&](InputThread::Clock::time_point when) { run.PostEnter(when); },
             [&] { run.PostInputGone(); }, [&](int status) { run.PostInterrupt(status); },
             [&] { screens->Run().Resized(); }});
        outcome = run.Run();
    }
    InterruptsEndAtOnce();
    if (!outcome) {
        outcome = run.Starter().Stop() != app::StartUpStop::kNone
                      ? StartUpOutcome(run.Starter())
                      : run.Desktop().GetOutcome().value_or(StartUpOutcome(run.Starter()));
    }
    screens->Run().Outcome(outcome->status, outcome->name, outcome->text, outcome->result_file,
                           outcome->result_file_error);
    return outcome->status;
}

// A recording that cannot be written is reported, never a reason to leave a controller
// un-updated.
std::unique_ptr<app::TrafficRecording> StartRecording(const Options& options,
                                                      const std::vector<std::string>& arguments) {
    std::optional<std::string> path = options.record;
    if (!path) {
        const auto variable = platform::EnvironmentText(app::kRecordVariable);
        if (variable && !variable->empty()) path = variable;
    }
    if (!path) return nullptr;
    std::string why;
    auto recording = app::TrafficRecording::Start(*path, kProgramName, &why, arguments);
    if (!recording) {
        std::fprintf(stderr, "%s: no recording: %s: %s\n", kProgramName.data(), path->c_str(),
                     why.c_str());
    }
    return recording;
}

}  // namespace

int main(int argc, char** argv) {
    BlockInterrupts();
    const Utf8Console console;
    const std::vector<std::string> arguments = ProgramArguments(argc, argv);
    std::vector<const char*> argument_texts;
    for (const auto& argument : arguments) argument_texts.push_back(argument.c_str());
    const char* scale_on_hid = std::getenv(kTestTimeScaleVariable);
    const auto parsed =
        ParseOptions(static_cast<int>(argument_texts.size()), argument_texts.data(),
                     scale_on_hid != nullptr && std::strcmp(scale_on_hid, "1") == 0);
    if (!parsed.options) {
        std::fprintf(stderr, "%s: %s\nRun '%s --help' for the options.\n", kProgramName.data(),
                     parsed.error.c_str(), kProgramName.data());
        return kExitUsage;
    }
    Options options = *parsed.options;
    if (options.help || options.version) {
        std::fputs((options.help ? UsageText() : VersionText()).c_str(), stdout);
        return 0;
    }
    IgnoreBrokenPipe();  // a closed log pipe must not end an update

    std::optional<platform::FixedRecordFolder> test_records;
    if (const auto folder = platform::EnvironmentText(kTestRecordFolderVariable);
        folder && !folder->empty())
        test_records.emplace(*folder);
    if (options.history) {
        platform::Services services;
        if (test_records) services.records = &*test_records;
        platform::ScopedServices installed(services);
        return PrintHistory(options.json);
    }

    transport::Registry();  // before any channel, gone after all of them
    std::unique_ptr<platform::HidSystem> emulated;
    std::function<std::string()> replay_end;
    if (options.emulate) {
        auto emulation = MakeEmulation(*options.emulate);
        if (!emulation.hid) {
            std::fprintf(stderr, "%s: --emulate: %s\n", kProgramName.data(),
                         emulation.error.c_str());
            return kExitUsage;
        }
        emulated = std::move(emulation.hid);
        replay_end = std::move(emulation.replay_end);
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
    if (test_records) services.records = &*test_records;
    int status;
    {
        platform::ScopedServices installed(services);
        // A listing changes nothing and keeps no record.
        if (!options.list) {
            if (const std::string error = CheckRecords(options); !error.empty()) {
                std::fprintf(stderr, "%s: %s\n", kProgramName.data(), error.c_str());
                return kExitUsage;
            }
        }
        auto recording = StartRecording(options, arguments);
        status = options.list ? RunList(options) : options.all ? RunAll(options) : Run(options);
        transport::Registry().RemoveAllChannels();
        if (recording) recording->End(status);
        if (recording && !recording->Error().empty()) {
            std::fprintf(stderr, "%s: the recording is incomplete: %s\n", kProgramName.data(),
                         recording->Error().c_str());
        }
    }
    // A replay that went otherwise than its recording must not pass for one that matched.
    if (replay_end) {
        if (const std::string why = replay_end(); !why.empty()) {
            std::fprintf(stderr, "%s: replay: %s\n", kProgramName.data(), why.c_str());
            if (status < kExitInterrupted) status = kExitReplayDiffers;
        }
    }
    emulated.reset();
    return status;
}
