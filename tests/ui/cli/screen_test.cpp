// What the terminal front end's screens write, captured from standard output.
#include "ui/cli/screen.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/update_page.h"

namespace qtc::test {
namespace {

using ui::cli::PageModel;
using ui::cli::ScreenKind;

// Everything `draw` writes to standard output.
template <typename F>
std::string Captured(F draw) {
    char path[] = "/tmp/qtc-screen-XXXXXX";
    const int file = ::mkstemp(path);
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(file, STDOUT_FILENO);
    draw();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(file);
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    ::unlink(path);
    return text.str();
}

// The identification labels hold what the controller reports: a controller that names
// itself with escape sequences (clear the screen, set the window title, the 8-bit CSI)
// gets them drawn as text, not obeyed by the terminal.
TEST(LiveScreenTest, DrawsTheControllersControlCharactersAsText) {
    PageModel page = PageModel::FromTemplate();
    page.title = "Title";
    // ESC c resets the terminal; C2 9B is the 8-bit CSI in UTF-8.
    page.labels[app::kFieldStringE].text =
        "\x1b"
        "c";
    page.labels[app::kFieldStringF].text = "\x07\x7f";
    page.labels[app::kFieldFirmwareVersion].text =
        "\xc2\x9b"
        "2J";
    const std::string out = Captured([&] { ui::cli::MakeScreen(ScreenKind::kLive)->Show(page); });

    for (const std::string shown : {"?c", "??", "?2J"}) {
        EXPECT_NE(out.find(shown), std::string::npos) << shown << "\n" << out;
    }
    for (const std::string bad : {"\x1b"
                                  "c",
                                  "\x07", "\x7f", "\xc2\x9b"}) {
        EXPECT_EQ(out.find(bad), std::string::npos) << bad;
    }
}

}  // namespace
}  // namespace qtc::test
