// qtc3300-fwupdate-cli on terminals of any size (tmux panes), and the download's extended
// groups named in the plain lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "cli/process.h"

namespace qtc::test {
namespace {

using namespace std::chrono_literals;

const std::string kProgram = QTC_CLI_PROGRAM;
constexpr std::string_view kTitle = "QTC3300 FWUpdate v1.0.3.1 for Kestrin";

// A line of the pane that holds, after its indent, `caption`, spaces, then `value`.
bool CaptionLine(const std::string& pane, std::string_view caption, std::string_view value) {
    for (const auto& line : Lines(pane)) {
        const auto start = line.find_first_not_of(' ');
        // An empty or blank line gives npos and must be skipped before compare, which throws when
        // its position lies beyond the end.
        if (start == std::string::npos || line.compare(start, caption.size(), caption) != 0)
            continue;
        const auto after = line.find_first_not_of(' ', start + caption.size());
        if (after != std::string::npos && after > start + caption.size() &&
            line.substr(after) == value)
            return true;
    }
    return false;
}

TEST(ExtendedGroupsTest, ThePlainLinesNameTheExtendedGroupsWhenTheBarsRangeChanges) {
    // The output goes to a pipe, not a terminal, so the program prints plain lines.
    const auto r = RunProcess({kProgram, "--emulate", "", "--time-scale", "10"}, 60s);
    ASSERT_TRUE(r.exited) << r.out << r.err;
    EXPECT_EQ(r.status, 0) << r.out;
    std::string missing;
    EXPECT_TRUE(InOrder(Lines(r.out),
                        {"Download : 100 %", "Download, extended groups : 33 %",
                         "Download, extended groups : 100 %",
                         "Firmware update finished: the controller reports firmware 1.213."},
                        &missing))
        << "missing " << missing << "\n"
        << r.out;
    // The main blocks' percentages are not taken for the groups'.
    EXPECT_EQ(r.out.find("\nDownload : 33 %\nDownload : 50 %"), std::string::npos) << r.out;
}

// Runs the program in a detached tmux session of a chosen size and reads the screen back as text.
// Start opens the session, WaitFor polls the pane until a condition holds, and Stop ends the
// program and then the server. One session is open at a time, so a test with several sizes calls
// Stop between them.
class TerminalSizeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // env gives a non-zero status when it finds no tmux. The skip leaves out the test body;
        // TearDown still runs, but Stop returns at once because nothing was started.
        const auto version = Tmux({"-V"});
        if (!version.exited || version.status != 0) GTEST_SKIP() << "tmux cannot run here";
    }
    void TearDown() override { Stop(); }
    // Ctrl-C first: the program outlives a hang-up of its terminal.
    void Stop() {
        if (!started_) return;
        Tmux({"send-keys", "-t", "cli", "C-c"});
        // The result is not used: if the program has not ended within 30 s, the server is killed
        // all the same.
        WaitFor([](const std::string& pane) { return pane.find("EXIT=") != std::string::npos; });
        Tmux({"kill-server"});
        started_ = false;
    }
    ProcessResult Tmux(std::vector<std::string> args) {
        // env looks tmux up in PATH, which RunProcess does not do. The named socket keeps these
        // sessions apart from the user's own tmux, and /dev/null as configuration keeps personal
        // settings out.
        args.insert(args.begin(), {"/usr/bin/env", "tmux", "-L", socket_, "-f", "/dev/null"});
        return RunProcess(args, 10s);
    }
    // The controller stays away after the erase: the page waits, ticking.
    // A server of its own for each session: the last one may still be going away.
    void NewServer() {
        socket_ = "qtc-size-test-" + std::to_string(::getpid()) + "-" + std::to_string(++sessions_);
    }
    // args becomes part of a shell command, so the caller must quote what the shell would
    // interpret. The echo shows the exit status in the pane, and the sleep keeps the session open
    // so that it can still be read.
    bool Start(int columns, int rows,
               const std::string& args = "--emulate restart=600s --yes --time-scale 10") {
        NewServer();
        const auto r =
            Tmux({"new-session", "-d", "-s", "cli", "-x", std::to_string(columns), "-y",
                  std::to_string(rows), kProgram + " " + args + "; echo EXIT=$?; sleep 600"});
        // Set when the session exists, so that TearDown cleans up even if the test stops at a
        // failed assertion.
        started_ = r.exited && r.status == 0;
        return started_;
    }
    std::string Pane() { return Tmux({"capture-pane", "-p", "-t", "cli"}).out; }
    // Returns the very pane that met the condition, so later checks look at the same picture and
    // not at a newer one. Gives nullopt once the limit has passed.
    template <typename F>
    std::optional<std::string> WaitFor(F done, std::chrono::milliseconds limit = 30s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            std::string pane = Pane();
            if (done(pane)) return pane;
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
    // By the third second the counter has changed more than once, so in plain lines the one for 2
    // secs stands above it.
    static bool Ticked(const std::string& pane) {
        return pane.find("Wait device response: 3 secs") != std::string::npos;
    }

    // This first name serves the version query in SetUp; NewServer replaces it before a session
    // starts.
    std::string socket_ = "qtc-size-test-" + std::to_string(::getpid());
    int sessions_ = 0;
    bool started_ = false;
};

TEST_F(TerminalSizeTest, ATerminalTooSmallForTheViewGetsPlainLines) {
    // Each case fails in one direction: 39 columns is one short of the narrowest width the caption
    // test draws, with rows enough, and 12 rows is too low at ample width.
    const struct { int columns, rows; } cases[] = {{39, 40}, {100, 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows));
        ASSERT_TRUE(Start(c.columns, c.rows));
        const auto pane = WaitFor(Ticked);
        ASSERT_TRUE(pane) << Pane();
        // One line per change, no page drawn.
        EXPECT_NE(pane->find("Wait device response: 2 secs\nWait device response: 3 secs"),
                  std::string::npos)
            << *pane;
        EXPECT_EQ(pane->find(kTitle), std::string::npos) << *pane;
        Stop();
    }
}

// With several controllers too: each one's lines, under its place, instead of the blocks.
TEST_F(TerminalSizeTest, ATerminalTooSmallForSeveralBlocksGetsPlainLines) {
    // The single quotes keep the shell from ending the command at the semicolon between the two
    // controllers.
    ASSERT_TRUE(Start(100, 12,
                      "--all --yes --time-scale 10 --emulate "
                      "'restart=600s,place=p1;restart=600s,place=p2'"));
    const auto pane = WaitFor([](const std::string& pane) {
        return pane.find("[p1] Wait device response: 3 secs") != std::string::npos &&
               pane.find("[p2] Wait device response: 3 secs") != std::string::npos;
    });
    ASSERT_TRUE(pane) << Pane();
}

TEST_F(TerminalSizeTest, CaptionsKeepTheirColonFromFortyToSixtyColumns) {
    for (const int columns : {40, 47, 53, 60}) {
        SCOPED_TRACE(columns);
        ASSERT_TRUE(Start(columns, 40));
        const auto pane = WaitFor(Ticked);
        ASSERT_TRUE(pane) << Pane();
        EXPECT_NE(pane->find(kTitle), std::string::npos) << *pane;
        // The controller stays away after the erase, so both bars stand still at these values
        // while the pane is read. The colon belongs to the caption looked for, so a line that lost
        // it does not match.
        EXPECT_TRUE(CaptionLine(*pane, "Erase :", "25 %")) << *pane;
        EXPECT_TRUE(CaptionLine(*pane, "Download :", "0 %")) << *pane;
        Stop();
    }
}

TEST_F(TerminalSizeTest, AResizeRedrawsTheViewAtTheNewSize) {
    // Starts too low for the page, so the title can appear just as a result of the resize that
    // follows.
    ASSERT_TRUE(Start(100, 12));
    ASSERT_TRUE(WaitFor(Ticked)) << Pane();
    ASSERT_TRUE(Tmux({"resize-window", "-t", "cli", "-x", "70", "-y", "40"}).exited);
    const auto live = WaitFor([](const std::string& pane) {
        return pane.find(kTitle) != std::string::npos &&
               pane.find("Download :") != std::string::npos;
    });
    ASSERT_TRUE(live) << Pane();
    // Narrower again: drawn anew at the new width, once.
    ASSERT_TRUE(Tmux({"resize-window", "-t", "cli", "-x", "50", "-y", "40"}).exited);
    // A run of 49 '=' without one of 50 means a rule one short of the new width. A longer rule
    // left from the 70-column page would contain 50 and keep this waiting.
    const auto narrow = WaitFor([](const std::string& pane) {
        return pane.find(std::string(kTitle) + " -") != std::string::npos &&
               pane.find(std::string(49, '=')) != std::string::npos &&
               pane.find(std::string(50, '=')) == std::string::npos;
    });
    ASSERT_TRUE(narrow) << Pane();
    // A copy of the old page left on the screen would make this 2.
    std::size_t titles = 0;
    for (auto at = narrow->find(kTitle); at != std::string::npos; at = narrow->find(kTitle, at + 1))
        ++titles;
    EXPECT_EQ(titles, 1u) << *narrow;
}

TEST_F(TerminalSizeTest, TheTerminalsModeAndCursorAreRestoredHoweverTheProgramEnds) {
    // One Ctrl-C: the close ends the wait; two: the program ends at once in the download.
    const struct {
        const char* name;
        const char* scenario;
        const char* first_after;  // Ctrl-C once this shows
        bool twice;
    } cases[] = {
        {"closed", "restart=600s", "Wait device response: 2 secs", false},
        {"ended at once", "slowreply=3A01,slowby=20ms", "Closing when", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewServer();
        // Once the program has ended, stty's settings are put one to a line and the echo setting
        // is printed as MODE=echo or MODE=-echo. grep -x matches whole lines, which leaves out
        // echoe and echok, and -- keeps the pattern's leading dash from being read as an option.
        const auto r = Tmux({"new-session", "-d", "-s", "cli", "-x", "100", "-y", "40",
                             kProgram + " --emulate '" + c.scenario +
                                 "' --yes; echo EXIT=$?; stty -a | tr ' ' '\n' | grep -x -- "
                                 "'-*echo' | sed 's/^/MODE=/'; sleep 600"});
        started_ = r.exited && r.status == 0;
        ASSERT_TRUE(started_);
        // With two, the first Ctrl-C goes out during the download, and first_after is then the
        // program's answer to it, which the second one waits for.
        if (c.twice) {
            ASSERT_TRUE(WaitFor([](const std::string& pane) {
                return CaptionLine(pane, "Download :", "5 %");
            })) << Pane();
            Tmux({"send-keys", "-t", "cli", "C-c"});
        }
        ASSERT_TRUE(WaitFor([&](const std::string& pane) {
            return pane.find(c.first_after) != std::string::npos;
        })) << Pane();
        Tmux({"send-keys", "-t", "cli", "C-c"});
        // MODE= is printed after EXIT=, so a pane that shows it holds the exit status too.
        const auto ended = WaitFor(
            [](const std::string& pane) { return pane.find("MODE=") != std::string::npos; });
        ASSERT_TRUE(ended) << Pane();
        EXPECT_NE(ended->find("EXIT=130"), std::string::npos) << *ended;
        EXPECT_NE(ended->find("MODE=echo\n"), std::string::npos) << *ended;
        // tmux gives 1 here while the pane's cursor is visible.
        const auto cursor = Tmux({"display-message", "-p", "-t", "cli", "#{cursor_flag}"});
        EXPECT_EQ(cursor.out, "1\n");
        if (c.twice) {
            EXPECT_NE(ended->find("Stopped during the download: the controller is in its boot "
                                  "loader"),
                      std::string::npos)
                << *ended;
        }
        // The program has already ended, so Stop is not used: its Ctrl-C would reach the sleep
        // instead.
        Tmux({"kill-server"});
        started_ = false;
    }
}

}  // namespace
}  // namespace qtc::test
