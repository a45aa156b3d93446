// qtc3300-fwupdate: the update tool's desktop window. It checks, then updates the attached
// controller by itself; only where its records go can be chosen.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "app/traffic_recording.h"
#include "app/update_app.h"
#include "display_check.h"
#include "platform/json_text.h"
#include "platform/records.h"
#include "platform/services.h"
#include "platform/system.h"
#include "platform/trace.h"
#include "platform/translation.h"
#include "program_resources.h"
#include "qt_desktop.h"
#include "qtc/version.h"
#include "transport/registry.h"

namespace {

constexpr const char* kUsage = QTC_TR_NOOP(
    "usage: qtc3300-fwupdate\n"
    "Replaces the firmware of the attached touch-screen controller with the built-in image, "
    "in a window.\n"
    "Without a desktop, use qtc3300-fwupdate-cli, the same update in a terminal.\n"
    "\n"
    "  --record-folder DIR  keep the result file and history.jsonl in DIR (also\n"
    "                       record-folder=DIR in /etc/qtc3300-fwupdate.conf)\n"
    "  --trace[=AREA[:LEVEL],...]\n"
    "                       the trace lines on standard error: only the areas named\n"
    "                       (transport, page, platform, all) at their levels (off,\n"
    "                       error, info, detail; info when left out); every area at\n"
    "                       info without it (QTC3300_TRACE=AREA[:LEVEL],... as well)\n"
    "  --help, -h           this text\n"
    "  --version            the program's version\n"
    "Qt's own options (-platform NAME, -style NAME, -reverse, ...) are passed to Qt; any\n"
    "other argument is refused as a usage error, before any window.\n");

// Qt's own options, as QApplication takes them (also written with two dashes): passed on
// to it, never refused. Those of the first list take a value after them or after '='.
constexpr std::string_view kQtValueOptions[] = {
    "-platform",    "-platformpluginpath", "-platformtheme",
    "-plugin",      "-qmljsdebugger",      "-qwindowgeometry",
    "-qwindowicon", "-qwindowtitle",       "-session",
    "-display",     "-geometry",           "-style",
    "-stylesheet"};
constexpr std::string_view kQtFlags[] = {"-reverse", "-widgetcount", "-nograb", "-dograb", "-sync"};

// The option without a second leading dash and without an '=value'.
std::string_view QtName(std::string_view arg) {
    if (arg.starts_with("--")) arg.remove_prefix(1);
    return arg.substr(0, arg.find('='));
}

// How many arguments from argv[i] are Qt's (0 when argv[i] is not one of its options).
int QtArguments(int argc, char** argv, int i) {
    const std::string_view arg = argv[i];
    const std::string_view name = QtName(arg);
    for (const auto flag : kQtFlags) {
        if (name == flag && name.size() + (arg.starts_with("--") ? 1 : 0) == arg.size()) return 1;
    }
    for (const auto option : kQtValueOptions) {
        if (name != option) continue;
        if (arg.find('=') != std::string_view::npos) return 1;
        return i + 1 < argc ? 2 : 1;
    }
    return 0;
}

// A usage error: what is wrong, then the usage, on standard error; before any window.
int UsageError(const std::string& why) {
    std::fprintf(stderr, "qtc3300-fwupdate: %s\n%s", qtc::platform::Shown(why).c_str(),
                 QTC_TR(kUsage));
    return 5;
}

// Qt ends the process at a fatal message, such as a display that is set but cannot be
// reached: the user gets Qt's reason and where to go instead, and an exit status.
void FatalAtStart(QtMsgType type, const QMessageLogContext&, const QString& message) {
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    if (type == QtFatalMsg) {
        std::fputs(qtc::ui::NoDisplayText(QTC_TR("the platform cannot start")).c_str(), stderr);
        std::_Exit(1);
    }
}

// What the command line chose.
struct Arguments {
    std::optional<std::string> record_folder;
    std::optional<std::string> platform;    // Qt's -platform
    std::optional<std::string> trace_spec;  // "" for a bare --trace, else what follows '='
};

// --record-folder at argv[i] (and its folder after it); the exit status when it is wrong.
std::optional<int> TakeRecordFolder(int argc, char** argv, int& i, Arguments& args) {
    const std::string_view arg = argv[i];
    if (args.record_folder) return UsageError("--record-folder is given twice");
    const bool inline_value = arg.starts_with("--record-folder=");
    if (!inline_value && i + 1 >= argc) {
        std::fputs("qtc3300-fwupdate: --record-folder needs a folder\n", stderr);
        return 5;
    }
    args.record_folder = inline_value ? std::string(arg.substr(16)) : std::string(argv[++i]);
    if (args.record_folder->empty()) {
        std::fputs("qtc3300-fwupdate: --record-folder: the path is empty\n", stderr);
        return 5;
    }
    return std::nullopt;
}

// --trace or --trace=AREA...; the exit status when it is wrong.
std::optional<int> TakeTrace(std::string_view arg, Arguments& args) {
    if (args.trace_spec) return UsageError("--trace is given twice");
    args.trace_spec = std::string(arg.substr(arg.size() > 7 ? 8 : 7));
    if (arg.size() > 7 && args.trace_spec->empty()) return UsageError("--trace: no area named");
    return std::nullopt;
}

// The value of the Qt option at argv[i], which takes `taken` arguments: after its '=', else
// the next argument, else none.
std::string QtOptionValue(char** argv, int i, int taken) {
    const std::string_view arg = argv[i];
    if (const auto eq = arg.find('='); eq != std::string_view::npos)
        return std::string(arg.substr(eq + 1));
    return taken == 2 ? std::string(argv[i + 1]) : std::string();
}

// Qt's option at argv[i] (and its value after it), left to Qt; false when it is none of Qt's.
bool TakeQtOption(int argc, char** argv, int& i, Arguments& args) {
    const int taken = QtArguments(argc, argv, i);
    if (taken == 0) return false;
    // Qt's -platform wins over QT_QPA_PLATFORM, so the display check takes it too.
    if (QtName(argv[i]) == "-platform") args.platform = QtOptionValue(argv, i, taken);
    i += taken - 1;
    return true;
}

// The argument at argv[i] (with any value after it, i left on the last one taken); the exit
// status when the program ends here.
std::optional<int> TakeArgument(int argc, char** argv, int& i, Arguments& args) {
    const std::string_view arg = argv[i];
    if (arg == "--record-folder" || arg.starts_with("--record-folder="))
        return TakeRecordFolder(argc, argv, i, args);
    if (arg == "--trace" || arg.starts_with("--trace=")) return TakeTrace(arg, args);
    if (arg == "--help" || arg == "-h") {
        std::fputs(QTC_TR(kUsage), stdout);
        return 0;
    }
    if (arg == "--version") {
        std::printf("qtc3300-fwupdate %s\n", qtc::settings::kProgramVersion.data());
        return 0;
    }
    if (TakeQtOption(argc, argv, i, args)) return std::nullopt;
    return UsageError((arg.starts_with("-") ? "unknown option '" : "unexpected argument '") +
                      std::string(arg) + "'");
}

// Takes the arguments into `args`; the exit status when the program ends here (the help,
// the version, a usage error).
std::optional<int> TakeArguments(int argc, char** argv, Arguments& args) {
    // Only --help, --version, --record-folder and --trace are ours; Qt's own options go to Qt, and
    // anything else is refused before a window could show.
    for (int i = 1; i < argc; ++i) {
        if (const auto ended = TakeArgument(argc, argv, i, args)) return ended;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    qtc::platform::OpenMissingStandardDescriptors();
    qtc::platform::UseOperatorLanguage();
    Arguments args;
    if (const auto ended = TakeArguments(argc, argv, args)) return *ended;
    const auto& record_folder = args.record_folder;
    const auto& platform = args.platform;
    const auto trace = qtc::platform::ChooseTrace(args.trace_spec);
    if (!trace.error.empty()) return UsageError(trace.error);
    if (trace.selection) qtc::platform::SetTraceSelection(*trace.selection);
    if (const auto why = qtc::ui::MissingDisplay([&platform](const char* name) -> const char* {
            if (platform && std::string_view(name) == "QT_QPA_PLATFORM") return platform->c_str();
            return std::getenv(name);
        })) {
        std::fputs(qtc::ui::NoDisplayText(*why).c_str(), stderr);
        return 1;
    }

    // Qt takes its own options from the arguments; ours are left to it as unknown.
    int qt_argc = argc;
    const QtMessageHandler previous = qInstallMessageHandler(FatalAtStart);
    QApplication application(qt_argc, argv);
    qInstallMessageHandler(previous);
    // Qt took the whole locale from the environment again, numbers too.
    qtc::platform::UseOperatorLanguage();

    std::string configuration_error;
    static std::optional<qtc::platform::FixedRecordFolder> records =
        qtc::platform::ChosenRecordFolder(record_folder, qtc::platform::kConfigurationFile,
                                          configuration_error);
    if (!configuration_error.empty()) {
        std::fprintf(stderr, QTC_TR("qtc3300-fwupdate: the configuration file: %s\n"),
                     configuration_error.c_str());
        return 5;
    }

    qtc::platform::Services services;
    services.resources = &qtc::resources::ProgramResources();
    if (records) services.records = &*records;
    qtc::platform::Install(services);

    // The registry first, so that it outlives the application object and closes any
    // channel still open at the end.
    qtc::transport::Registry();
    const auto recording = qtc::app::TrafficRecording::FromEnvironment("qtc3300-fwupdate");
    qtc::ui::QtDesktop desktop;
    qtc::app::CUpdateApp app(desktop);
    app.StartUp();
    return 0;
}
