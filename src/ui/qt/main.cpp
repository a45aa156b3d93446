// qtc3300-fwupdate: the update tool's desktop window. It takes no arguments and reads no
// configuration: it checks, then updates the attached controller by itself.
#include <QApplication>

#include "app/traffic_recording.h"
#include "app/update_app.h"
#include "platform/services.h"
#include "program_resources.h"
#include "qt_desktop.h"
#include "transport/registry.h"

int main(int, char** argv) {
    // Only the program's name reaches Qt, so no command-line option changes anything.
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    QApplication application(qt_argc, qt_argv);

    qtc::platform::Services services;
    services.resources = &qtc::resources::ProgramResources();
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
