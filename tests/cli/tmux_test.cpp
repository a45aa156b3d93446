// qtc3300-fwupdate-cli on a real terminal: a tmux pane, driven with send-keys and read with
// capture-pane.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "cli/process.h"

namespace qtc::test {
namespace {

using namespace std::chrono_literals;

const std::string kProgram = QTC_CLI_PROGRAM;
constexpr std::string_view kTitle = "QTC3300 FWUpdate v1.0.3.1 for Kestrin";

class TmuxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto version = Tmux({"-V"});
        if (!version.exited || version.status != 0) {
            GTEST_SKIP() << "tmux cannot run here (" << version.err
                         << "); scripts/test.sh installs it";
        }
    }
    void TearDown() override {
        if (started_) Tmux({"kill-server"});
    }

    // A tmux of our own, on a socket of its own.
    ProcessResult Tmux(std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/env", "tmux", "-L", socket_, "-f", "/dev/null"});
        return RunProcess(args, 10s);
    }
    // A fresh server each time: `kill-server` returns before the old one has gone, and a
    // session asked of a server on its way out fails.
    ::testing::AssertionResult Start(const std::string& command) {
        if (started_) Tmux({"kill-server"});
        socket_ = "qtc-cli-test-" + std::to_string(::getpid()) + "-" + std::to_string(++servers_);
        const auto r = Tmux({"new-session", "-d", "-s", "cli", "-x", "100", "-y", "40", command});
        started_ = r.exited && r.status == 0;
        if (started_) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "tmux new-session: " << r.err;
    }
    // The pane with its history.
    std::string Pane() { return Tmux({"capture-pane", "-p", "-S", "-", "-t", "cli"}).out; }
    // The same with the characters' attributes and colours as escape sequences.
    std::string PaneWithEscapes() {
        return Tmux({"capture-pane", "-p", "-e", "-S", "-", "-t", "cli"}).out;
    }
    // Captures until `done` holds for the pane; the last capture, or nullopt at the limit.
    template <typename F>
    std::optional<std::string> WaitFor(F done, std::chrono::milliseconds limit = 60s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            std::string pane = Pane();
            if (done(pane)) return pane;
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
    static std::size_t Count(const std::string& text, std::string_view what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    // The download line's percentage text and its bar's filled cells, from one capture.
    static std::optional<std::pair<std::string, std::size_t>> Download(const std::string& pane) {
        const auto lines = Lines(pane);
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            const auto at = lines[i].find("Download :");
            if (at == std::string::npos) continue;
            std::string percent = lines[i].substr(at + 10);
            percent.erase(0, percent.find_first_not_of(' '));
            return std::pair{percent, static_cast<std::size_t>(std::count(
                                          lines[i + 1].begin(), lines[i + 1].end(), '#'))};
        }
        return std::nullopt;
    }

    std::string socket_ = "qtc-cli-test-" + std::to_string(::getpid());
    int servers_ = 0;
    bool started_ = false;
};

TEST_F(TmuxTest, LiveViewRedrawsInPlaceWithMovingBarsAndTheStatusLineAndABoxWaitsForEnter) {
    // Block writes answered a little late, so that the download can be watched.
    ASSERT_TRUE(
        Start(kProgram + " --emulate 'slowreply=3A01,slowby=2ms'; echo EXIT=$?; sleep 600"));

    // The start-up warning waits for Enter: the window does not open behind it.
    const auto box = WaitFor(
        [](const std::string& pane) { return pane.find("press Enter") != std::string::npos; });
    ASSERT_TRUE(box) << Pane();
    EXPECT_NE(box->find("The software is going to update the firmware"), std::string::npos);
    std::this_thread::sleep_for(300ms);
    const std::string still = Pane();
    EXPECT_NE(still.find("press Enter"), std::string::npos) << still;
    EXPECT_EQ(still.find(kTitle), std::string::npos) << still;

    ASSERT_TRUE(Tmux({"send-keys", "-t", "cli", "Enter"}).exited);

    // The bars move: the download's percentage and its bar's fill grow between captures.
    std::set<std::string> percents;
    std::set<std::size_t> fills;
    bool status_shown = false;
    const auto moved = WaitFor([&](const std::string& pane) {
        if (const auto d = Download(pane); d && d->first != "0 %") {
            percents.insert(d->first);
            fills.insert(d->second);
        }
        // The status line, right-aligned under the bars.
        for (const auto& line : Lines(pane)) {
            for (const char* status : {"Erasing...", "Eras Finish, Wait for controller reset!",
                                       "Erase Finish!", "Wait device response: "}) {
                const auto at = line.find(status);
                status_shown = status_shown || (at != std::string::npos && at > 40);
            }
        }
        return percents.size() >= 3 && fills.size() >= 2 && status_shown;
    });
    ASSERT_TRUE(moved) << Pane();

    const auto ended =
        WaitFor([](const std::string& pane) { return pane.find("EXIT=") != std::string::npos; });
    ASSERT_TRUE(ended) << Pane();
    EXPECT_NE(ended->find("EXIT=0"), std::string::npos) << *ended;
    EXPECT_NE(ended->find("Firmware update finished"), std::string::npos) << *ended;
    // Redrawn in place: after thousands of refreshes, the page is on the screen once.
    EXPECT_EQ(Count(*ended, kTitle), 1u) << *ended;
    EXPECT_EQ(Count(*ended, "Download :"), 1u) << *ended;
    // The box stays above the page, dismissed.
    EXPECT_EQ(Count(*ended, "press Enter"), 0u) << *ended;
}

// --all on a terminal: one block per controller under its place, redrawn in place, the
// summary below them.
TEST_F(TmuxTest, AllShowsOneBlockPerControllerRedrawnInPlaceAndTheSummary) {
    ASSERT_TRUE(Start(kProgram +
                      " --all --yes --time-scale 10 --emulate "
                      "'slowreply=3A01,slowby=1ms,place=bench/1;version=1.213,place=bench/2';"
                      " echo EXIT=$?; sleep 600"));
    const auto moving = WaitFor([](const std::string& pane) {
        return pane.find("bench/1") != std::string::npos &&
               pane.find("  Download") != std::string::npos && pane.find('%') != std::string::npos;
    });
    ASSERT_TRUE(moving) << Pane();
    const auto ended =
        WaitFor([](const std::string& pane) { return pane.find("EXIT=") != std::string::npos; });
    ASSERT_TRUE(ended) << Pane();
    EXPECT_NE(ended->find("EXIT=0"), std::string::npos) << *ended;
    // Each block once, however often it was redrawn.
    EXPECT_EQ(Count(*ended, "  Erase "), 1u) << *ended;
    EXPECT_EQ(Count(*ended, "  Download "), 1u) << *ended;
    // The last frame: the time each took, the blocks written, no finished wait.
    EXPECT_NE(ended->find("\n  block 1629/1629  took "), std::string::npos) << *ended;
    EXPECT_EQ(ended->find("  Wait      ["), std::string::npos) << *ended;
    EXPECT_NE(ended->find("\nbench/2"), std::string::npos) << *ended;
    EXPECT_NE(ended->find("  Warning: The current firmware version is newer"), std::string::npos)
        << *ended;
    EXPECT_NE(ended->find("  bench/1  1.100   1.213  updated          -"), std::string::npos)
        << *ended;
    EXPECT_NE(ended->find("2 controllers: 1 updated, 1 already current, 0 failed."),
              std::string::npos)
        << *ended;
}

// The bar under "Download :" in one capture: its cells between the brackets.
std::optional<std::string> DownloadBarCells(const std::string& pane) {
    const auto lines = Lines(pane);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].find("Download :") == std::string::npos) continue;
        const auto open = lines[i + 1].find('[');
        const auto close = lines[i + 1].rfind(']');
        if (open == std::string::npos || close == std::string::npos || close <= open) break;
        return lines[i + 1].substr(open + 1, close - open - 1);
    }
    return std::nullopt;
}

TEST_F(TmuxTest, WithYesNoBoxWaitsAndTheDownloadBarEndsFull) {
    ASSERT_TRUE(Start(kProgram + " --yes --emulate '' --time-scale 10; echo EXIT=$?; sleep 600"));
    // Well under a second unhindered: a box waiting for Enter fails at the limit.
    const auto ended = WaitFor(
        [](const std::string& pane) { return pane.find("EXIT=") != std::string::npos; }, 30s);
    ASSERT_TRUE(ended) << Pane();
    EXPECT_NE(ended->find("EXIT=0"), std::string::npos) << *ended;
    // The start-up warning was shown, and went by without an Enter.
    EXPECT_NE(ended->find("The software is going to update the firmware"), std::string::npos);
    EXPECT_EQ(ended->find("press Enter"), std::string::npos) << *ended;
    const auto download = Download(*ended);
    ASSERT_TRUE(download) << *ended;
    EXPECT_EQ(download->first, "100 %") << *ended;
    const auto cells = DownloadBarCells(*ended);
    ASSERT_TRUE(cells) << *ended;
    EXPECT_GT(cells->size(), 30u);
    EXPECT_EQ(*cells, std::string(cells->size(), '#')) << *ended;
}

// The last frame says how long the update took and drops what is over (the finished wait,
// and after a success the link the program let go; a controller that did not come back
// keeps it); after a failure, what to do now comes between the page and the last line, and
// after a success nothing of the kind.
TEST_F(TmuxTest, TheLastFrameIsCleanAndAFailureSaysWhatToDoAboveTheLastLine) {
    struct Case {
        const char* scenario;
        const char* exit;
        const char* last_line;
        const char* state;  // the guidance's first words; none after a success
        bool no_link;       // the title keeps " - No Link"
    };
    for (const Case& c : {Case{"erasefail", "EXIT=1", "Firmware update failed after its retries",
                               "The controller is now in its boot loader", false},
                          Case{"noreturn", "EXIT=1", "Firmware update failed after its retries",
                               "The controller did not come back", true},
                          Case{"", "EXIT=0", "Firmware update finished", nullptr, false}}) {
        SCOPED_TRACE(c.scenario);
        ASSERT_TRUE(Start(kProgram + " --yes --emulate '" + c.scenario +
                          "' --time-scale 100; echo EXIT=$?; sleep 600"));
        const auto ended = WaitFor(
            [](const std::string& pane) { return pane.find("EXIT=") != std::string::npos; });
        ASSERT_TRUE(ended) << Pane();
        EXPECT_NE(ended->find(c.exit), std::string::npos) << *ended;
        EXPECT_EQ(ended->find(std::string(kTitle) + " - No Link") != std::string::npos, c.no_link)
            << *ended;
        EXPECT_EQ(ended->find("Wait :"), std::string::npos) << *ended;
        EXPECT_NE(ended->find(" took "), std::string::npos) << *ended;
        const auto bundle = ended->find("--support-bundle");
        const auto last = ended->find(c.last_line);
        ASSERT_NE(last, std::string::npos) << *ended;
        if (!c.state) {
            EXPECT_EQ(bundle, std::string::npos) << *ended;
            continue;
        }
        const auto status = ended->find("Firmware update FAIL! Please try again!");
        const auto state = ended->find(c.state);
        ASSERT_NE(status, std::string::npos) << *ended;
        ASSERT_NE(state, std::string::npos) << *ended;
        EXPECT_LT(status, state) << *ended;
        EXPECT_LT(state, bundle) << *ended;
        EXPECT_LT(bundle, last) << *ended;
    }
}

// NO_COLOR: no colour and no other attribute; a locale that is not UTF-8: the close's note
// ends in three dots.
TEST_F(TmuxTest, NoColorAndACLocaleGiveNoAttributesAndAsciiDots) {
    ASSERT_TRUE(Start("env NO_COLOR=1 LC_ALL=C LANG=C " + kProgram +
                      " --yes --emulate 'slowreply=3A01,slowby=3ms'; echo EXIT=$?; sleep 600"));
    ASSERT_TRUE(WaitFor([](const std::string& pane) {
        return pane.find(" Writing  block") != std::string::npos;
    })) << Pane();
    ASSERT_TRUE(Tmux({"send-keys", "-t", "cli", "C-c"}).exited);
    const auto ended =
        WaitFor([](const std::string& pane) { return pane.find("EXIT=") != std::string::npos; });
    ASSERT_TRUE(ended) << Pane();
    EXPECT_NE(ended->find("EXIT=130"), std::string::npos) << *ended;
    // With or without the time left, as the pace is known or not yet.
    const auto closing = ended->find("Closing when the current step ends (the download");
    ASSERT_NE(closing, std::string::npos) << *ended;
    const std::string note = ended->substr(closing, ended->find('\n', closing) - closing);
    EXPECT_TRUE(note.ends_with(")...")) << note;
    const std::string escaped = PaneWithEscapes();
    EXPECT_EQ(escaped.find('\x1b'), std::string::npos) << escaped;
    EXPECT_EQ(escaped.find("\xE2\x80\xA6"), std::string::npos) << escaped;
}

// The program turns echo and line editing off while it runs; the shell gets them back
// however it ends.
TEST_F(TmuxTest, TheTerminalsModeIsRestoredAtTheEndAndAfterCtrlC) {
    const std::string dir = "/tmp/qtc-cli-mode-" + std::to_string(::getpid());
    for (const bool interrupted : {false, true}) {
        SCOPED_TRACE(interrupted ? "Ctrl-C" : "end of the update");
        if (started_) Tmux({"kill-server"});
        RunProcess({"/bin/rm", "-rf", dir}, 10s);
        RunProcess({"/bin/mkdir", "-p", dir}, 10s);
        const std::string run = kProgram + (interrupted ? " --emulate restart=600s --time-scale 10"
                                                        : " --yes --emulate '' --time-scale 10");
        ASSERT_TRUE(Start("stty -g >" + dir + "/before; " + run + "; stty -g >" + dir +
                          "/after; echo MODES-READ; sleep 600"));
        if (interrupted) {
            // Past the start-up warning, into the wait after the erase.
            ASSERT_TRUE(WaitFor([](const std::string& pane) {
                return pane.find("press Enter") != std::string::npos;
            })) << Pane();
            ASSERT_TRUE(Tmux({"send-keys", "-t", "cli", "Enter"}).exited);
            ASSERT_TRUE(WaitFor([](const std::string& pane) {
                return pane.find("Wait device response") != std::string::npos;
            })) << Pane();
            // Changed while it runs, or there would be nothing to restore.
            std::string tty = Tmux({"display-message", "-p", "-t", "cli", "#{pane_tty}"}).out;
            tty.erase(tty.find_last_not_of('\n') + 1);
            const auto during = RunProcess({"/bin/stty", "-F", tty, "-g"}, 10s).out;
            const auto shell = RunProcess({"/bin/cat", dir + "/before"}, 10s).out;
            EXPECT_FALSE(during.empty());
            EXPECT_NE(during, shell);
            ASSERT_TRUE(Tmux({"send-keys", "-t", "cli", "C-c"}).exited);
        }
        const auto ended = WaitFor(
            [](const std::string& pane) { return pane.find("MODES-READ") != std::string::npos; });
        ASSERT_TRUE(ended) << Pane();
        const auto before = RunProcess({"/bin/cat", dir + "/before"}, 10s).out;
        const auto after = RunProcess({"/bin/cat", dir + "/after"}, 10s).out;
        EXPECT_FALSE(before.empty());
        EXPECT_EQ(after, before);
    }
    RunProcess({"/bin/rm", "-rf", dir}, 10s);
}

// A box that waits for Enter holds the program where no update is in course: before the
// first step, and after the update's entry was written. Two closes that come together there
// (the process stopped while both are sent, so that the second comes before the first has
// ended the run) end it at once, and add no entry to the history.
TEST_F(TmuxTest, TwoClosesWhileABoxWaitsAddNoHistoryEntry) {
    namespace fs = std::filesystem;
    const fs::path records =
        fs::temp_directory_path() / ("qtc-cli-boxes-" + std::to_string(::getpid()));
    fs::remove_all(records);
    const auto history = [&] {
        std::ifstream in(records / "history.jsonl", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // The ends of the updates, without the lines of their course.
        std::vector<std::string> ends;
        for (auto& line : Lines(text.str()))
            if (line.find(R"("outcome":"in_progress")") == std::string::npos)
                ends.push_back(std::move(line));
        return ends;
    };
    const struct {
        const char* name;
        const char* box;      // the text of the box the closes come in
        std::size_t entries;  // in the history after the run, from this run and the one before
    } cases[] = {
        {"before the first step", "The software is going to update the firmware", 0},
        {"after the finish was recorded", "Firmware Update Finish!", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset and finish steps run, and the finish box waits.
        ASSERT_TRUE(Start(
            "sh -c 'echo PID=$$; exec env QTC_TEST_RECORD_FOLDER=" + records.string() + " " +
            kProgram + " --emulate newversion=1.2130 --time-scale 10'; echo EXIT=$?; sleep 600"));
        const auto waiting = [&](const std::string& pane) {
            return pane.find(c.box) != std::string::npos &&
                   pane.find("press Enter", pane.find(c.box)) != std::string::npos;
        };
        if (c.entries > 0) {
            ASSERT_TRUE(WaitFor([](const std::string& pane) {
                return pane.find("press Enter") != std::string::npos;
            })) << Pane();
            ASSERT_TRUE(Tmux({"send-keys", "-t", "cli", "Enter"}).exited);
        }
        const auto pane = WaitFor(waiting);
        ASSERT_TRUE(pane) << Pane();
        const auto at = pane->find("PID=");
        ASSERT_NE(at, std::string::npos) << *pane;
        const pid_t pid = static_cast<pid_t>(std::stol(pane->substr(at + 4)));
        ASSERT_EQ(history().size(), c.entries);
        ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        ::kill(pid, SIGINT);
        ::kill(pid, SIGTERM);
        ::kill(pid, SIGCONT);
        const auto ended = WaitFor(
            [](const std::string& text) { return text.find("EXIT=") != std::string::npos; });
        ASSERT_TRUE(ended) << Pane();
        EXPECT_NE(ended->find("EXIT=143"), std::string::npos) << *ended;
        const auto lines = history();
        ASSERT_EQ(lines.size(), c.entries);
        if (c.entries > 0) {
            EXPECT_NE(lines[0].find(R"("outcome":"finished")"), std::string::npos) << lines[0];
        }
    }
    fs::remove_all(records);
}

}  // namespace
}  // namespace qtc::test
