// qtc3300-fwupdate-demo: the desktop window of qtc3300-fwupdate, start-up included, against
// an in-process emulated controller, for demonstrations and screenshots. Its boxes close by
// themselves after a while; with --progress it prints the download's percentage texts as
// they show.
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "app/update_app.h"
#include "platform/json_text.h"
#include "platform/records.h"
#include "platform/services.h"
#include "platform/system.h"
#include "platform/time.h"
#include "program_resources.h"
#include "qt_desktop.h"
#include "qtc/version.h"
#include "sim/scenario.h"
#include "sim/sim_hid.h"

namespace {

using namespace qtc;

// Prints the download percentage whenever it changes on screen.
class ProgressWindow : public ui::QtPageWindow {
  public:
    using QtPageWindow::QtPageWindow;
    void RepaintNow() override {
        QtPageWindow::RepaintNow();
        const QString text = Label(1010)->text();
        if (text != last_) {
            last_ = text;
            std::printf("download%s\n", text.toLatin1().constData());
            std::fflush(stdout);
        }
    }

  private:
    QString last_;
};

class DemoDesktop : public ui::QtDesktop {
  public:
    bool progress = false;

  protected:
    std::unique_ptr<ui::QtPageWindow> MakeWindow(const QFont& font, QDialog& sheet) override {
        if (progress) return std::make_unique<ProgressWindow>(font, &sheet);
        return QtDesktop::MakeWindow(font, sheet);
    }
};

constexpr const char* kUsage =
    "usage: qtc3300-fwupdate-demo [--scenario TEXT] [--close-boxes MS] [--progress]\n"
    "The window against an in-process emulated controller.\n"
    "  --scenario TEXT   the emulator's scenario (default: a controller at 1.100 whose\n"
    "                    download is slowed so that it can be watched)\n"
    "  --close-boxes MS  close each message box after MS milliseconds, 0 to 600000\n"
    "                    (default 1500)\n"
    "  --progress        print the download's percentage texts as they show\n"
    "  --help, -h        this text\n"
    "  --version         the program's version\n";

constexpr long kMaxCloseAfterMs = 600000;  // ten minutes: a box kept longer is a mistake

int Usage(const std::string& why) {
    std::fprintf(stderr, "qtc3300-fwupdate-demo: %s\n%s", platform::Shown(why).c_str(), kUsage);
    return 2;
}

struct Arguments {
    // By default the download is slowed so that it can be watched.
    std::string scenario_text = "version=1.100,slowreply=3A01,slowby=15ms";
    long close_after_ms = 1500;
    bool progress = false;
};

std::optional<long> Milliseconds(std::string_view text) {
    long n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n < 0 || n > kMaxCloseAfterMs)
        return std::nullopt;
    return n;
}

// The arguments, or the usage error in `why`.
std::optional<Arguments> Parse(int argc, char** argv, std::string& why) {
    Arguments args;
    bool scenario_given = false;
    bool close_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--progress") {
            args.progress = true;
            continue;
        }
        const bool scenario = arg == "--scenario";
        if (!scenario && arg != "--close-boxes") {
            why = (arg.starts_with("-") ? "unknown option '" : "unexpected argument '") +
                  std::string(arg) + "'";
            return std::nullopt;
        }
        bool& given = scenario ? scenario_given : close_given;
        if (given) {
            why = std::string(arg) + " is given twice";
            return std::nullopt;
        }
        given = true;
        if (i + 1 >= argc) {
            why = "option '" + std::string(arg) + "' needs a value";
            return std::nullopt;
        }
        const std::string_view value = argv[++i];
        if (scenario) {
            args.scenario_text = std::string(value);
        } else if (const auto ms = Milliseconds(value)) {
            args.close_after_ms = *ms;
        } else {
            why = "--close-boxes '" + std::string(value) + "': expected a whole number from 0 to " +
                  std::to_string(kMaxCloseAfterMs);
            return std::nullopt;
        }
    }
    return args;
}

// --help or --version, when either is given: the exit status once it is answered.
std::optional<int> AnswerInformational(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("qtc3300-fwupdate-demo %s\n", qtc::settings::kProgramVersion.data());
            return 0;
        }
    }
    return std::nullopt;
}

// An emulated update is no part of this machine's history: its records go to a folder
// of the user's in the temporary folder.
std::string RecordFolder() {
    const char* temp = std::getenv("TMPDIR");
    return std::string(temp && *temp ? temp : "/tmp") + "/qtc3300-fwupdate-demo-" +
           std::to_string(::geteuid());
}

// Each box is dismissed once it has been up for the given time, through the time seam as
// every other wait.
void CloseBoxesAfter(QTimer& closer, long close_after_ms) {
    QObject::connect(
        &closer, &QTimer::timeout,
        [close_after_ms, seen = QPointer<QMessageBox>(),
         since = std::chrono::steady_clock::now()]() mutable {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            if (box != seen) {
                seen = box;
                since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - since >=
                       platform::RealTime(static_cast<platform::Millis>(close_after_ms))) {
                box->done(QMessageBox::Ok);
            }
        });
    closer.start(50);
}

// The window's start-up against one emulated controller, until the window is closed.
int RunWindow(char* program, const Arguments& args, const sim::Scenario& scenario) {
    int qt_argc = 1;
    char* qt_argv[] = {program, nullptr};
    QApplication application(qt_argc, qt_argv);

    sim::SimHid hid;
    platform::Services services;
    services.hid = &hid;
    services.resources = &resources::ProgramResources();
    platform::FixedRecordFolder records(RecordFolder());
    services.records = &records;
    platform::ScopedServices installed(services);
    hid.Add(scenario);

    QTimer closer;
    CloseBoxesAfter(closer, args.close_after_ms);

    DemoDesktop desktop;
    desktop.progress = args.progress;
    {
        app::CUpdateApp app(desktop);
        app.StartUp();
    }
    hid.Clear();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    qtc::platform::OpenMissingStandardDescriptors();
    if (const auto answered = AnswerInformational(argc, argv)) return *answered;
    std::string why;
    const auto args = Parse(argc, argv, why);
    if (!args) return Usage(why);
    const auto parsed = sim::ParseScenario(args->scenario_text);
    if (!parsed.scenario) {
        std::fprintf(stderr, "qtc3300-fwupdate-demo: bad scenario: %s\n",
                     platform::Shown(parsed.error).c_str());
        return 2;
    }
    return RunWindow(argv[0], *args, *parsed.scenario);
}
