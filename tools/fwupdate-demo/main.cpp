// qtc3300-fwupdate-demo: the desktop window of qtc3300-fwupdate, start-up included, against
// an in-process emulated controller, for demonstrations and screenshots. Its boxes close by
// themselves after a while; with --progress it prints the download's percentage texts as
// they show.
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/update_app.h"
#include "platform/records.h"
#include "platform/services.h"
#include "platform/system.h"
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
    "  --help, -h  this text\n"
    "  --version   the program's version\n";

int Usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    qtc::platform::OpenMissingStandardDescriptors();
    // By default the download is slowed so that it can be watched.
    std::string scenario_text = "version=1.100,slowreply=3A01,slowby=15ms";
    int close_after_ms = 1500;
    bool progress = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--scenario") && i + 1 < argc) {
            scenario_text = argv[++i];
        } else if (!std::strcmp(argv[i], "--close-boxes") && i + 1 < argc) {
            close_after_ms = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--progress")) {
            progress = true;
        } else if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (!std::strcmp(argv[i], "--version")) {
            std::printf("qtc3300-fwupdate-demo %s\n", qtc::settings::kProgramVersion.data());
            return 0;
        } else {
            return Usage();
        }
    }
    const auto parsed = sim::ParseScenario(scenario_text);
    if (!parsed.scenario) {
        std::fprintf(stderr, "bad scenario: %s\n", parsed.error.c_str());
        return 2;
    }

    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    QApplication application(qt_argc, qt_argv);

    sim::SimHid hid;
    platform::Services services;
    services.hid = &hid;
    services.resources = &resources::ProgramResources();
    // An emulated update is no part of this machine's history.
    const char* temp = std::getenv("TMPDIR");
    platform::FixedRecordFolder records(std::string(temp && *temp ? temp : "/tmp") +
                                        "/qtc3300-fwupdate-demo-" + std::to_string(::geteuid()));
    services.records = &records;
    platform::ScopedServices installed(services);
    hid.Add(*parsed.scenario);

    // Each box is dismissed once it has been up for the given time.
    QTimer closer;
    QPointer<QMessageBox> seen;
    auto since = std::chrono::steady_clock::now();
    QObject::connect(&closer, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        if (box != seen) {
            seen = box;
            since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since >=
                   std::chrono::milliseconds(close_after_ms)) {
            box->done(QMessageBox::Ok);
        }
    });
    if (close_after_ms >= 0) closer.start(50);

    DemoDesktop desktop;
    desktop.progress = progress;
    {
        app::CUpdateApp app(desktop);
        app.StartUp();
    }
    hid.Clear();
    return 0;
}
