// qtc3300-fwupdate: the update tool's desktop window. It checks, then updates the attached
// controller by itself; only where its records go can be chosen.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "app/traffic_recording.h"
#include "app/update_app.h"
#include "display_check.h"
#include "platform/records.h"
#include "platform/services.h"
#include "platform/system.h"
#include "platform/trace.h"
#include "program_resources.h"
#include "qt_desktop.h"
#include "qtc/version.h"
#include "transport/registry.h"

namespace {

constexpr const char* kUsage =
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
    "  --help               this text\n"
    "  --version            the program's version\n";

// Qt ends the process at a fatal message, such as a display that is set but cannot be
// reached: the user gets Qt's reason and where to go instead, and an exit status.
void FatalAtStart(QtMsgType type, const QMessageLogContext&, const QString& message) {
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    if (type == QtFatalMsg) {
        std::fputs(qtc::ui::NoDisplayText("the platform cannot start").c_str(), stderr);
        std::_Exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    qtc::platform::OpenMissingStandardDescriptors();
    // Only --help, --version, --record-folder and --trace are taken; no other argument
    // changes anything.
    std::optional<std::string> record_folder;
    std::optional<std::string> trace_spec;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--trace" || arg.starts_with("--trace=")) {
            trace_spec = std::string(arg.substr(arg.size() > 7 ? 8 : 7));
            if (arg.size() > 7 && trace_spec->empty()) {
                std::fputs("qtc3300-fwupdate: --trace: no area named\n", stderr);
                return 5;
            }
            continue;
        }
        if (arg == "--record-folder" || arg.starts_with("--record-folder=")) {
            const bool inline_value = arg.starts_with("--record-folder=");
            if (!inline_value && i + 1 >= argc) {
                std::fputs("qtc3300-fwupdate: --record-folder needs a folder\n", stderr);
                return 5;
            }
            record_folder = inline_value ? std::string(arg.substr(16)) : std::string(argv[++i]);
            if (record_folder->empty()) {
                std::fputs("qtc3300-fwupdate: --record-folder: the path is empty\n", stderr);
                return 5;
            }
            continue;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("qtc3300-fwupdate %s\n", qtc::settings::kProgramVersion.data());
            return 0;
        }
    }
    const auto trace = qtc::platform::ChooseTrace(trace_spec);
    if (!trace.error.empty()) {
        std::fprintf(stderr, "qtc3300-fwupdate: %s\n", trace.error.c_str());
        return 5;
    }
    if (trace.selection) qtc::platform::SetTraceSelection(*trace.selection);
    if (const auto why =
            qtc::ui::MissingDisplay([](const char* name) { return std::getenv(name); })) {
        std::fputs(qtc::ui::NoDisplayText(*why).c_str(), stderr);
        return 1;
    }

    // Only the program's name reaches Qt, so no command-line option changes anything.
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    const QtMessageHandler previous = qInstallMessageHandler(FatalAtStart);
    QApplication application(qt_argc, qt_argv);
    qInstallMessageHandler(previous);

    std::string configuration_error;
    static std::optional<qtc::platform::FixedRecordFolder> records =
        qtc::platform::ChosenRecordFolder(record_folder, qtc::platform::kConfigurationFile,
                                          configuration_error);
    if (!configuration_error.empty()) {
        std::fprintf(stderr, "qtc3300-fwupdate: the configuration file: %s\n",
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
