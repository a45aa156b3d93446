// qtc3300-fwupdate-cli: the firmware update in a terminal. The same application as the
// desktop window (start-up checks, the update page and its sequence), shown through a
// terminal window on the portable loop, with an exit status that a script can act on.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/history.h"
#include "app/message_loop.h"
#include "app/traffic_recording.h"
#include "app/update_app.h"
#include "platform/file.h"
#include "platform/json_text.h"
#include "platform/power.h"
#include "platform/records.h"
#include "platform/services.h"
#include "platform/single_instance.h"
#include "platform/system.h"
#include "platform/trace.h"
#include "platform/translation.h"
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
#include "ui/cli/support_bundle.h"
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

// The services keep only a pointer, so the object is static and outlasts every use of it.
void UseMainsPower(platform::Services& services) {
    static MainsPower mains;
    services.power = &mains;
}

Outcome StartUpOutcome(const app::CUpdateApp& application) {
    switch (application.Stop()) {
        case app::StartUpStop::kSeveral: {
            std::string text = QTC_TR("More than one controller is attached; none was touched:");
            for (const auto& found : application.Found()) {
                text +=
                    "\n  " + (found.place.empty() ? found.path : found.place) + "  " + found.path;
            }
            return {kExitSeveral, "several", text, std::nullopt, std::nullopt};
        }
        case app::StartUpStop::kNotOlder:
            return {kExitNotOlder, "not_older",
                    platform::Fill(QTC_TR("Nothing to update: the controller's firmware {1} is "
                                          "not older than {2}."),
                                   {application.FirmwareVersion, app::kBuiltInVersion}),
                    std::nullopt, std::nullopt};
        case app::StartUpStop::kAnotherCopy:
            return {kExitAnotherCopy, "another_copy", application.AnotherCopyText(), std::nullopt,
                    std::nullopt};
        case app::StartUpStop::kNoMains:
            return {kExitNoMains, "no_mains",
                    QTC_TR("Start-up ended: the machine is not on mains power."), std::nullopt,
                    std::nullopt};
        case app::StartUpStop::kSharedPlace:
            return {kExitSeveral, "shared_place",
                    std::string(QTC_TR(app::kSharedPlaceHead.data())) +
                        transport::SharedPlacesText(application.Shared()),
                    std::nullopt, std::nullopt};
        case app::StartUpStop::kNoController:
            return {kExitNoController, "no_controller",
                    QTC_TR("No supported controller is attached; run qtc3300-hidlist."),
                    std::nullopt, std::nullopt};
        case app::StartUpStop::kNone:
        default:
            return {kExitFailed, "ended", QTC_TR("The program ended without a result."),
                    std::nullopt, std::nullopt};
    }
}

// The last line, after what to do now when there is something to say.
void Report(Screen& screen, const Outcome& outcome) {
    if (!outcome.guidance.empty()) screen.Guidance(outcome.guidance);
    screen.Outcome(outcome.status, outcome.name, outcome.text, outcome.result_file,
                   outcome.result_file_error);
}

// Before anything is sent: a record that cannot be written is found out now, not after a
// whole failed update. Returns the usage error's text, empty when all is well.
std::string CheckRecords(Options& options) {
    std::string why;
    const auto folder = platform::Current().records->Prepare(&why);
    if (!folder) return platform::Fill(QTC_TR("the record folder: {1}"), {why});
    if (options.result_file) {
        options.result_file = platform::AbsolutePath(*options.result_file);
        if (!platform::CanReplaceFile(*options.result_file, &why, app::kResultFileRoom))
            return platform::Fill(QTC_TR("--result-file {1}: {2}"),
                                  {platform::Shown(*options.result_file), why});
    } else if (!platform::CanReplaceFile(*folder + std::string(app::kResultFileName), &why,
                                         app::kResultFileRoom)) {
        return platform::Fill(QTC_TR("the result file: {1}"), {why});
    }
    if (!platform::CanAppendToFile(*folder + platform::kHistoryFileName, app::kHistoryRoom, &why))
        return platform::Fill(QTC_TR("the history: {1}"), {why});
    return {};
}

// A usage error: said on standard error, and with --json as the run's outcome object too,
// so that a script reading the objects learns why none followed.
int UsageError(bool json, const std::string& text, bool hint = false) {
    const std::string shown = platform::Shown(text);
    std::fprintf(stderr, "%s: %s\n", kProgramName.data(), shown.c_str());
    if (hint)
        std::fprintf(stderr, QTC_TR("Run '%s --help' for the options.\n"), kProgramName.data());
    if (json) {
        MakeScreen(ScreenKind::kJson)
            ->Outcome(kExitUsage, "usage", text, std::nullopt, std::nullopt);
    }
    return kExitUsage;
}

// The last update recorded, when a kill or a crash ended it: said before the next one.
void NoteAnInterruptedUpdate() {
    const auto folder = platform::Current().records->Path();
    if (!folder) return;
    const auto text = platform::ReadWholeFile(*folder + platform::kHistoryFileName);
    if (!text) return;
    const auto records = app::ReadHistory(*text);
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (!it->entry) continue;
        if (it->interrupted) {
            std::fprintf(stderr,
                         QTC_TR("%s: the last update (%s) was interrupted%s%s; see --history\n"),
                         kProgramName.data(), platform::Shown(it->entry->start).c_str(),
                         it->entry->step ? QTC_TR(" during ") : "",
                         it->entry->step ? platform::Shown(*it->entry->step).c_str() : "");
        }
        return;
    }
}

// The system configuration file; none on Windows, whose records go by the program.
std::string ConfigurationFile() {
#if defined(_WIN32)
    return {};
#else
    return platform::kConfigurationFile;
#endif
}

// --history: the history of updates as kept, newest last.
int PrintHistory(bool json) {
    const auto folder = platform::Current().records->Path();
    if (!folder) {
        std::fprintf(stderr, QTC_TR("%s: the record folder is not known\n"), kProgramName.data());
        return kExitFailed;
    }
    const std::string path = *folder + platform::kHistoryFileName;
    std::string why;
    bool missing = false;
    const auto text = platform::ReadWholeFile(path, &why, &missing);
    if (!text && !missing) {
        std::fprintf(stderr, QTC_TR("%s: the history cannot be read: %s\n"), kProgramName.data(),
                     platform::Shown(why).c_str());
        return kExitFailed;
    }
    if (!json) std::printf(QTC_TR("History of updates: %s\n"), platform::Shown(path).c_str());
    std::size_t entries = 0;
    for (const auto& record :
         app::ReadHistory(text ? std::string_view(*text) : std::string_view())) {
        if (json) {
            if (record.interrupted) {
                app::HistoryEntry entry = *record.entry;
                entry.outcome = "interrupted";
                std::printf("%s\n", app::HistoryLine(entry).c_str());
            } else if (record.entry) {
                std::printf("%.*s\n", static_cast<int>(record.line.size()), record.line.data());
            } else {
                std::printf("{\"unreadable_line\":%zu}\n", record.line_number);
            }
        } else if (record.entry) {
            std::printf("\n%s", app::HistoryText(*record.entry).c_str());
        } else {
            std::printf(QTC_TR("\nline %zu cannot be read\n"), record.line_number);
        }
        ++entries;
    }
    if (!json && entries == 0) std::printf("%s", QTC_TR("No update has been recorded yet.\n"));
    return 0;
}

// --list: the controllers and what they say of themselves. It asks questions a running
// update must not have mixed into its exchanges, so one copy per machine holds here too.
// The guard of a listing or a check, held while it asks; null when another copy holds it,
// which is then said as the update says it (with --json as its outcome object).
std::unique_ptr<platform::InstanceHandle> TakeGuard(const Options& options) {
    bool existed = false;
    auto instance = platform::Current().instances->Create(app::kInstanceName, existed);
    if (!existed) return instance;
    const auto text =
        app::AnotherCopyText(platform::Current().instances->Holder(app::kInstanceName));
    if (options.json) {
        MakeScreen(ScreenKind::kJson)
            ->Outcome(kExitAnotherCopy, "another_copy", text, std::nullopt, std::nullopt);
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
    return nullptr;
}

int RunList(const Options& options) {
    const auto instance = TakeGuard(options);
    if (!instance) return kExitAnotherCopy;
    std::vector<transport::SharedPlace> shared;
    const auto reports = app::ReportControllers(&shared);
    std::fputs(ListingText(reports, options.json).c_str(), stdout);
    if (!shared.empty()) {
        std::fputs((std::string(QTC_TR(app::kSharedPlaceHead.data())) +
                    transport::SharedPlacesText(shared))
                       .c_str(),
                   options.json ? stderr : stdout);
    }
    if (reports.empty()) {
        std::fputs(QTC_TR("No supported controller is attached; run qtc3300-hidlist.\n"),
                   options.json ? stderr : stdout);
        return kExitNoController;
    }
    return 0;
}

// What --device names: the place of the one supported controller it names (a place, a
// path or a serial number, each matched exactly), else why there is none.
struct Chosen {
    std::optional<std::string> place;
    std::vector<transport::FoundController> several;  // controllers of one serial number
    std::vector<transport::SharedPlace> shared;       // devices of the named place
};

Chosen ChosenPlace(const std::string& device) {
    Chosen chosen;
    if (const auto place = transport::ResolvePlace(device)) {
        if (!transport::FindControllers(&*place, &chosen.shared).empty()) chosen.place = place;
        if (chosen.place || !chosen.shared.empty()) return chosen;
    }
    for (auto& found : transport::FindControllers()) {
        if (found.serial == device) chosen.several.push_back(std::move(found));
    }
    if (chosen.several.size() == 1) {
        chosen.place = chosen.several.front().place;
        chosen.several.clear();
    }
    return chosen;
}

// --check: an update's start-up checks with nothing written to any controller. The
// controllers are chosen as an update would choose them, so a script's test answers for
// the update it would run next.
int RunCheck(const Options& options) {
    const auto instance = TakeGuard(options);
    if (!instance) return kExitAnotherCopy;
    std::vector<transport::SharedPlace> shared;
    auto reports = app::ReportControllers(&shared);
    if (!shared.empty()) {
        std::fprintf(stderr, "%s%s", QTC_TR(app::kSharedPlaceHead.data()),
                     transport::SharedPlacesText(shared).c_str());
        return kExitSeveral;
    }
    if (options.device) {
        const Chosen chosen = ChosenPlace(*options.device);
        if (!chosen.place) {
            const bool several = !chosen.several.empty() || !chosen.shared.empty();
            std::fprintf(stderr, QTC_TR("No controller at '%s'.%s\n"),
                         platform::Shown(*options.device).c_str(),
                         several ? QTC_TR(" It names several controllers.") : "");
            return several ? kExitSeveral : kExitNoController;
        }
        std::erase_if(reports, [&](const app::ControllerReport& r) {
            return r.found.place != *chosen.place;
        });
    }
    if (reports.empty()) {
        std::fputs(QTC_TR("No supported controller is attached; run qtc3300-hidlist.\n"), stderr);
        return kExitNoController;
    }
    if (reports.size() > 1 && !options.all && !options.device) {
        std::string text = QTC_TR("More than one controller is attached; give --device or --all:");
        for (const auto& r : reports) text += "\n  " + r.found.place + "  " + r.found.path;
        std::fprintf(stderr, "%s\n", text.c_str());
        return kExitSeveral;
    }
    std::fputs(ListingText(reports, options.json, true).c_str(), stdout);
    std::size_t due = 0;
    for (const auto& r : reports) due += r.built_in_newer ? 1 : 0;
    if (!options.json) {
        std::printf(due ? QTC_TR("An update is due: %zu of %zu controllers.\n")
                        : QTC_TR("Nothing to update: %zu of %zu controllers are due.\n"),
                    due, reports.size());
    }
    return due ? 0 : kExitNotOlder;
}

// What the run shows, and whether its boxes wait for Enter.
struct Presentation {
    bool in_terminal;
    ScreenKind kind;
    bool boxes_wait;
};

// JSON wins over everything, and the live view needs both a terminal and working escapes. With
// output piped to a file and no --json, the kind is kPlain and boxes do not wait, even if input is
// a terminal.
Presentation PresentationFor(const Options& options) {
    const bool out_terminal = IsTerminal(Stream::kOut);
    const bool in_terminal = IsTerminal(Stream::kIn);
    const bool ansi = out_terminal && EscapesWork();
    const ScreenKind kind = options.json ? ScreenKind::kJson
                            : ansi       ? ScreenKind::kLive
                                         : ScreenKind::kPlain;
    // Waiting makes sense only if someone can both see the box and press Enter, so either stream
    // being redirected turns it off, as does --yes.
    return {in_terminal, kind, !options.yes && in_terminal && out_terminal};
}

// Until the update's own input thread starts (the history, the record checks, the
// recording's opening, a listing): a close ends the program at once, since nothing has been
// sent that a stop could leave half-done (a listing only asks).
std::unique_ptr<InputThread> g_early_input;

// `report`: what the run prints instead of an update ("the listing"), or nullptr.
void StartEarlyInput(ScreenKind kind, const char* report) {
    InputThread::Callbacks callbacks;
    callbacks.interrupt = [kind, report](int status) {
        if (report) {
            std::fprintf(stderr, QTC_TR("%s: closed with %s; %s was not finished\n"),
                         kProgramName.data(), CloseName(status).c_str(), QTC_TR(report));
        } else {
            MakeScreen(kind == ScreenKind::kLive ? ScreenKind::kPlain : kind)
                ->Outcome(status, "closed",
                          platform::Fill(QTC_TR("Closed with {1} before the update began."),
                                         {CloseName(status)}),
                          std::nullopt, std::nullopt);
        }
        EndAtOnce(status);
    };
    g_early_input = std::make_unique<InputThread>(false, std::move(callbacks));
}

void EndEarlyInput() {
    // A close taken meanwhile stays pending, or in the pipe, for the next input thread.
    g_early_input.reset();
}

// --device names no one controller: said as the update's outcome, on plain lines in place
// of the live view. Returns the run's status.
int NoNamedController(const Chosen& named, const std::string& device, ScreenKind kind) {
    auto plain = MakeScreen(kind == ScreenKind::kLive ? ScreenKind::kPlain : kind);
    if (!named.shared.empty()) {
        plain->Outcome(kExitSeveral, "shared_place",
                       std::string(QTC_TR(app::kSharedPlaceHead.data())) +
                           transport::SharedPlacesText(named.shared),
                       std::nullopt, std::nullopt);
        return kExitSeveral;
    }
    if (!named.several.empty()) {
        plain->Outcome(kExitSeveral, "several",
                       platform::Fill(QTC_TR("More than one controller has the serial "
                                             "number '{1}'; none was touched:\n{2}"),
                                      {platform::Shown(device), PlacesText(named.several)}),
                       std::nullopt, std::nullopt);
        return kExitSeveral;
    }
    const auto found = transport::FindControllers();
    plain->Outcome(
        kExitNoController, "no_device",
        platform::Fill(found.empty() ? QTC_TR("No controller at '{1}'. None is attached.")
                                     : QTC_TR("No controller at '{1}'. Controllers "
                                              "attached:\n{2}"),
                       {platform::Shown(device), PlacesText(found)}),
        std::nullopt, std::nullopt);
    return kExitNoController;
}

// The start-up and the update, with the update's own input thread taking Enter and closes.
void StartUpWithInput(app::CUpdateApp& application, TerminalDesktop& desktop, Screen& screen,
                      bool boxes_wait, bool guarded) {
    EndEarlyInput();
    InputThread input(
        boxes_wait,
        {[&](InputThread::Clock::time_point when) { desktop.PostEnter(when); },
         [&] { desktop.PostInputGone(); }, [&](int status) { desktop.PostInterrupt(status); },
         [&] { screen.Resized(); }, [&] { desktop.PostStopRefused(); }});
    if (guarded) application.StartUp();
}

int Run(const Options& options) {
    const Presentation shown = PresentationFor(options);
    TerminalMode mode(shown.in_terminal && (shown.boxes_wait || shown.kind == ScreenKind::kLive));
    app::MessageLoop loop;
    auto screen = MakeScreen(shown.kind);
    TerminalDesktop desktop(loop, *screen, shown.boxes_wait);
    app::CUpdateApp application(desktop);

    // The guard before the place: finding the controller there opens interfaces, which a
    // running copy's update must not have opened under it.
    const bool guarded = !options.device || application.TakeGuard();
    if (options.device && guarded) {
        const auto named = ChosenPlace(*options.device);
        if (!named.place) return NoNamedController(named, *options.device, shown.kind);
        application.chosen_place = named.place;
    }
    application.on_page = [&](app::CUpdatePage& page) {
        if (options.result_file) page.SetResultFilePath(*options.result_file);
        desktop.AdoptPage(page);
    };
    StartUpWithInput(application, desktop, *screen, shown.boxes_wait, guarded);
    InterruptsEndAtOnce();

    Outcome outcome = application.Stop() != app::StartUpStop::kNone
                          ? StartUpOutcome(application)
                          : desktop.GetOutcome().value_or(StartUpOutcome(application));
    Report(*screen, outcome);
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
    auto screens = MakeSeveralScreens(kind);
    std::optional<Outcome> outcome;
    AllRun run(*screens, boxes_wait);
    {
        EndEarlyInput();
        InputThread input(
            boxes_wait,
            {[&](InputThread::Clock::time_point when) { run.PostEnter(when); },
             [&] { run.PostInputGone(); }, [&](int status) { run.PostInterrupt(status); },
             [&] { screens->Run().Resized(); },
             [&] { screens->Run().Note(QTC_TR(kStopRefusedText.data())); }});
        outcome = run.Run();
    }
    InterruptsEndAtOnce();
    if (!outcome) {
        outcome = run.Starter().Stop() != app::StartUpStop::kNone
                      ? StartUpOutcome(run.Starter())
                      : run.Desktop().GetOutcome().value_or(StartUpOutcome(run.Starter()));
    }
    Report(screens->Run(), *outcome);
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
        std::fprintf(stderr, QTC_TR("%s: no recording: %s\n"), kProgramName.data(),
                     platform::Shown(why).c_str());
    }
    return recording;
}

// The test variables are read only by a build made for the tests: an installed program
// must neither scale a real controller's limits nor put its records elsewhere.
bool TestTimeScaleOnHid() {
#ifdef QTC_TEST_HOOKS
    const char* scale_on_hid = std::getenv(kTestTimeScaleVariable);
    return scale_on_hid != nullptr && std::strcmp(scale_on_hid, "1") == 0;
#else
    return false;
#endif
}

std::optional<std::string> TestRecordFolder() {
#ifdef QTC_TEST_HOOKS
    if (auto folder = platform::EnvironmentText(kTestRecordFolderVariable);
        folder && !folder->empty())
        return folder;
#endif
    return std::nullopt;
}

// What a script reads stays English: the JSON lines and the messages around them, the
// parser's own errors too.
ParsedOptions ParseArguments(const std::vector<std::string>& arguments) {
    std::vector<const char*> argument_texts;
    argument_texts.reserve(arguments.size());
    for (const auto& argument : arguments) argument_texts.push_back(argument.c_str());
    if (!WantsJson(static_cast<int>(argument_texts.size()), argument_texts.data()))
        qtc::platform::UseOperatorLanguage();
    return ParseOptions(static_cast<int>(argument_texts.size()), argument_texts.data(),
                        TestTimeScaleOnHid());
}

void UseEnvironmentTextStyle() {
    // NO_COLOR: set and not empty turns off colours and attributes.
    const auto no_color = platform::EnvironmentText("NO_COLOR");
    SetTextStyle({!no_color || no_color->empty(), OutputTakesUtf8()});
}

// What the run prints instead of an update, named in a close's message; null for an update.
const char* EarlyReport(const Options& options) {
    if (options.list) return QTC_TR_NOOP("the listing");
    if (options.history) return QTC_TR_NOOP("the history");
    if (options.support_bundle) return QTC_TR_NOOP("the support bundle");
    return nullptr;
}

// From here on a close is taken: the second one's texts are made before its handler.
void TakeCloses(const Options& options) {
    g_stop_texts.texts = StopLines(PresentationFor(options).kind);
    InstallInterruptHandler();
    StartEarlyInput(PresentationFor(options).kind, EarlyReport(options));
}

// The folders a run's records may go to; `InUse` is the one they go to, null for the
// platform's own.
struct RecordFolders {
    std::optional<platform::FixedRecordFolder> test;
    std::optional<platform::FixedRecordFolder> chosen;

    platform::RecordFolder* InUse() { return chosen ? &*chosen : test ? &*test : nullptr; }
};

// Returns the configuration file's error, empty when there is none.
std::string ChooseRecordFolders(const Options& options, RecordFolders& folders) {
    if (const auto folder = TestRecordFolder()) folders.test.emplace(*folder);
    // The operator's choice wins over the tests' folder, which keeps the machine's
    // configuration out of the tests.
    std::string configuration_error;
    folders.chosen = platform::ChosenRecordFolder(
        options.record_folder, folders.test ? std::string() : ConfigurationFile(),
        configuration_error);
    return configuration_error;
}

int RunHistory(const Options& options, platform::RecordFolder* records) {
    platform::Services services;
    services.records = records;
    platform::ScopedServices installed(services);
    const int printed = PrintHistory(options.json);
    EndEarlyInput();
    return printed;
}

platform::Services RunServices(const Options& options, bool traced, platform::HidSystem* emulated,
                               platform::RecordFolder* records) {
    static platform::ScaledClock clock(options.time_scale);
    static NoTrace no_trace;
    platform::Services services;
    services.clock = &clock;
    services.resources = &resources::ProgramResources();
    if (!traced) services.trace = &no_trace;
    if (emulated) {
        services.hid = emulated;
        UseMainsPower(services);
    }
    services.records = records;
    return services;
}

// Before an update: a record that cannot be written refuses it, and an update that was
// interrupted is said. Returns the refusal's status.
std::optional<int> PrepareUpdate(Options& options) {
    // A listing, a check or a bundle changes nothing and keeps no record.
    if (options.list || options.check || options.support_bundle) return std::nullopt;
    if (const std::string error = CheckRecords(options); !error.empty()) {
        return UsageError(options.json, error);
    }
    NoteAnInterruptedUpdate();
    return std::nullopt;
}

int RunChosen(const Options& options) {
    return options.list             ? RunList(options)
           : options.check          ? RunCheck(options)
           : options.support_bundle ? RunSupportBundle(options)
           : options.all            ? RunAll(options)
                                    : Run(options);
}

// The run under its recording, and its end: every channel gone before the recording ends.
int RunRecorded(const Options& options, const std::vector<std::string>& arguments) {
    auto recording = options.support_bundle ? nullptr : StartRecording(options, arguments);
    const int status = RunChosen(options);
    EndEarlyInput();
    InterruptsEndAtOnce();
    transport::Registry().RemoveAllChannels();
    if (recording) recording->End(status);
    if (recording && !recording->Error().empty()) {
        std::fprintf(stderr, QTC_TR("%s: the recording is incomplete: %s\n"), kProgramName.data(),
                     recording->Error().c_str());
    }
    return status;
}

// A replay that went otherwise than its recording must not pass for one that matched.
int WithReplayVerdict(const std::function<std::string()>& replay_end, int status) {
    if (!replay_end) return status;
    if (const std::string why = replay_end(); !why.empty()) {
        std::fprintf(stderr, QTC_TR("%s: replay: %s\n"), kProgramName.data(), why.c_str());
        if (status < kExitInterrupted) status = kExitReplayDiffers;
    }
    return status;
}

int RunWithServices(Options& options, const std::vector<std::string>& arguments, bool traced,
                    platform::RecordFolder* records) {
    transport::Registry();  // before any channel, gone after all of them
    std::unique_ptr<platform::HidSystem> emulated;
    std::function<std::string()> replay_end;
    if (options.emulate) {
        auto emulation = MakeEmulation(*options.emulate);
        if (!emulation.hid) {
            return UsageError(options.json, "--emulate: " + emulation.error);
        }
        emulated = std::move(emulation.hid);
        replay_end = std::move(emulation.replay_end);
    }
    const platform::Services services = RunServices(options, traced, emulated.get(), records);
    int status;
    {
        platform::ScopedServices installed(services);
        if (const auto refused = PrepareUpdate(options)) return *refused;
        status = RunRecorded(options, arguments);
    }
    status = WithReplayVerdict(replay_end, status);
    emulated.reset();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    qtc::platform::OpenMissingStandardDescriptors();
    BlockInterrupts();
    // A closed log pipe must not end an update, nor turn a usage error into a signal's status.
    IgnoreBrokenPipe();
    const Utf8Console console;
    const std::vector<std::string> arguments = ProgramArguments(argc, argv);
    const auto parsed = ParseArguments(arguments);
    if (!parsed.options) return UsageError(parsed.json, parsed.error, true);
    Options options = *parsed.options;
    if (options.help || options.version) {
        std::fputs((options.help ? UsageText() : VersionText()).c_str(), stdout);
        return 0;
    }
    UseEnvironmentTextStyle();
    const auto trace = platform::ChooseTrace(options.trace_spec);
    if (!trace.error.empty()) return UsageError(options.json, trace.error, true);
    if (trace.selection) platform::SetTraceSelection(*trace.selection);
    TakeCloses(options);

    RecordFolders folders;
    if (const std::string error = ChooseRecordFolders(options, folders); !error.empty()) {
        return UsageError(options.json,
                          platform::Fill(QTC_TR("the configuration file: {1}"), {error}));
    }
    if (options.history) return RunHistory(options, folders.InUse());
    return RunWithServices(options, arguments, trace.selection.has_value(), folders.InUse());
}
