// Runs the Qt window's tests inside one QApplication, on the offscreen platform unless the
// environment names another.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_THREAD__)
// Qt is not built with ThreadSanitizer: its own thread pool synchronises through atomics the
// sanitizer cannot see, so what the Qt libraries allocate and free themselves is not judged.
// Races in our code are still reported.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Gui.so.6\n"
           "called_from_lib:libQt6Widgets.so.6\n";
}
#endif

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // Qt's Wayland platform now and then deadlocks in its own teardown (the display waits
    // for its event thread, which waits to read): a finished run does not wait for it.
    if (QGuiApplication::platformName() == "wayland") {
        std::fflush(nullptr);
        std::_Exit(result);
    }
    return result;
}
