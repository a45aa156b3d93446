// qtc3300-fwupdate-cli at the edges of its process, run as a separate process against an
// emulated controller: started with its standard descriptors closed, closed by each of its
// close signals, asked to stop with Ctrl-Z, closed while it lists or just after the download.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli/process.h"
#include "support/history_entries.h"
#include "support/json.h"

namespace qtc::test {
namespace {

using namespace std::chrono_literals;

const std::string kProgram = QTC_CLI_PROGRAM;

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the tests read of a history entry.
struct Entry {
    std::string outcome;
    std::optional<int> exit_status;
    std::string version_before;
    std::string version_after;
    std::optional<std::string> left;
};

class SignalTest : public OwnRecordFolderTest {
  protected:
    SignalTest() : OwnRecordFolderTest("qtc-signal-test") {}
    std::vector<Entry> History() const {
        std::vector<Entry> entries;
        for (const Json& ended :
             EndedEntries(ReadFile(std::filesystem::path(Records()) / "history.jsonl"))) {
            const Json* json = &ended;
            const auto text = [&](const char* key) {
                const Json* value = json->Get(key);
                return value && value->String() ? *value->String() : std::string();
            };
            Entry entry{text("outcome"), std::nullopt, text("version_before"),
                        text("version_after"), std::nullopt};
            if (const Json* status = json->Get("exit_status"); status && status->Number())
                entry.exit_status = static_cast<int>(*status->Number());
            if (const Json* left = json->Get("left"); left && left->String())
                entry.left = *left->String();
            entries.push_back(std::move(entry));
        }
        return entries;
    }
};

// Started with standard output (and error) closed, the program's own files and pipes must
// not take their numbers: the update runs to its end and keeps its record, and the
// recording holds nothing but its own lines.
TEST_F(SignalTest, ClosedStandardDescriptorsTakeNothingThatIsOpenedLater) {
    const auto recording = dir_ / "traffic.jsonl";
    const struct {
        const char* name;
        RunOptions options;
    } cases[] = {
        {"stdout and stderr closed", {true, true, false}},
        {"stdout closed", {true, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(std::filesystem::path(Records()) / "history.jsonl");
        // Where standard output leads, seen from outside while the program runs (its
        // restarts take 3 s each, so that it still runs when its first trace line comes;
        // without standard error nothing is seen).
        std::string out_leads_to;
        RunOptions options = c.options;
        options.watch_err = true;
        const auto r = RunProcess(
            {kProgram, "--emulate", c.options.close_err ? "" : "restart=60s", "--time-scale", "20",
             "--record", recording.string(), "--trace"},
            60s,
            [&](pid_t pid, const std::string&) {
                if (!out_leads_to.empty()) return;
                std::error_code error;
                out_leads_to =
                    std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/1", error)
                        .string();
                if (error) out_leads_to = error.message();
            },
            options);
        ASSERT_TRUE(r.exited) << Describe(r);
        EXPECT_EQ(r.status, 0) << Describe(r);
        if (!c.options.close_err) {
            EXPECT_EQ(out_leads_to, "/dev/null");
        }
        const auto history = History();
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(history[0].outcome, "finished");
        EXPECT_EQ(history[0].exit_status, 0);
        const auto lines = Lines(ReadFile(recording));
        ASSERT_FALSE(lines.empty());
        for (const auto& line : lines) ASSERT_EQ(line.rfind("{\"t\":", 0), 0u) << line;
    }
}

struct SecondCloseCase {
    int signal;
    int status;
};

// The second close ends the program at once with 128 + its own signal, in the exit status
// and in the history's entry of the update it stopped.
TEST_F(SignalTest, TheSecondCloseEndsWithItsOwnSignalsStatus) {
    const std::string kInBootLoader =
        ": the controller is in its boot loader without application firmware. Run the update "
        "again to finish it.";
    for (const SecondCloseCase c : {SecondCloseCase{SIGTERM, 143}, SecondCloseCase{SIGQUIT, 131},
                                    SecondCloseCase{SIGINT, 130}}) {
        SCOPED_TRACE(c.status);
        std::filesystem::remove(std::filesystem::path(Records()) / "history.jsonl");
        // Block writes answered late: the download takes about 15 s.
        int sent = 0;
        const auto r = Cli({"--emulate", "slowreply=3A01,slowby=10ms"},
                           [&](pid_t pid, const std::string& out) {
                               if ((sent == 0 && out.find("Download : 5 %") != std::string::npos) ||
                                   (sent == 1 && out.find("Closing when the current step ends "
                                                          "(the download") != std::string::npos)) {
                                   ++sent;
                                   ::kill(pid, c.signal);
                               }
                           });
        ASSERT_EQ(sent, 2) << Describe(r);
        ASSERT_TRUE(r.exited) << Describe(r);
        EXPECT_EQ(r.status, c.status) << Describe(r);
        const auto lines = Lines(r.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Stopped during the download" + kInBootLoader) << r.out;
        const auto history = History();
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(history[0].outcome, "stopped");
        EXPECT_EQ(history[0].exit_status, c.status);
    }
}

// Ctrl-Z while the download runs is refused with a note and the update goes on to its end;
// before any update, the program stops as any other would.
TEST_F(SignalTest, CtrlZIsRefusedDuringTheUpdateAndStopsTheProgramBeforeIt) {
    const std::string note =
        "Ctrl-Z refused: the update is not stopped, since a controller left half-written has "
        "no firmware to run. Ctrl-C closes after the current step.";
    bool sent = false;
    // Were it stopped, it would stay stopped until the limit.
    const auto during = RunProcess(
        {kProgram, "--emulate", "slowreply=3A01,slowby=4ms"}, 60s,
        [&](pid_t pid, const std::string& out) {
            if (!sent && out.find("Download : 5 %") != std::string::npos) {
                sent = true;
                ::kill(pid, SIGTSTP);
            }
        },
        RunOptions{false, false, false, true});
    ASSERT_TRUE(sent) << Describe(during);
    ASSERT_TRUE(during.exited) << Describe(during);
    EXPECT_EQ(during.status, 0) << Describe(during);
    std::string missing;
    EXPECT_TRUE(InOrder(Lines(during.out),
                        {"Download : 5 %", note, "Download : 100 %",
                         "Firmware update finished: the controller reports firmware 1.213."},
                        &missing))
        << missing << "\n"
        << during.out;

    // While it lists, nothing is written to a controller: Ctrl-Z stops it as usual.
    std::thread watcher;
    std::atomic<bool> stopped{false};
    const auto listing = RunProcess(
        {kProgram, "--emulate", "slowreply=45,slowreply=46,slowby=5s", "--list", "--trace"}, 60s,
        [&](pid_t pid, const std::string& err) {
            if (watcher.joinable() || err.find("/dev/hidraw") == std::string::npos) return;
            ::kill(pid, SIGTSTP);
            watcher = std::thread([&, pid] {
                const auto end = std::chrono::steady_clock::now() + 20s;
                const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
                while (!stopped && std::chrono::steady_clock::now() < end) {
                    const std::string text = ReadFile(stat);
                    const auto paren = text.rfind(')');
                    if (paren != std::string::npos && paren + 2 < text.size() &&
                        text[paren + 2] == 'T')
                        stopped = true;
                    else
                        std::this_thread::sleep_for(5ms);
                }
                ::kill(pid, SIGCONT);
            });
        },
        RunOptions{false, false, true, true});
    if (watcher.joinable()) watcher.join();
    EXPECT_TRUE(stopped) << Describe(listing);
    ASSERT_TRUE(listing.exited) << Describe(listing);
    EXPECT_EQ(listing.status, 0) << Describe(listing);
    EXPECT_EQ(listing.out.find(note), std::string::npos);
}

// A close during --list ends it at once with the close's status; the listing is not
// printed, since it was not finished.
TEST_F(SignalTest, ACloseWhileTheControllersAreAskedEndsTheListing) {
    for (const SecondCloseCase c : {SecondCloseCase{SIGINT, 130}, SecondCloseCase{SIGTERM, 143},
                                    SecondCloseCase{SIGQUIT, 131}}) {
        SCOPED_TRACE(c.status);
        bool sent = false;
        // Each identification question is answered after 3 s.
        const auto r = RunProcess(
            {kProgram, "--emulate", "slowreply=45,slowreply=46,slowreply=44,slowby=3s", "--list",
             "--trace"},
            60s,
            [&](pid_t pid, const std::string& err) {
                if (!sent && err.find("/dev/hidraw") != std::string::npos) {
                    sent = true;
                    ::kill(pid, c.signal);
                }
            },
            RunOptions{false, false, true});
        ASSERT_TRUE(sent) << Describe(r);
        ASSERT_TRUE(r.exited) << Describe(r);
        EXPECT_EQ(r.status, c.status) << Describe(r);
        EXPECT_EQ(r.out, "") << Describe(r);
        EXPECT_NE(r.err.find("the listing was not finished"), std::string::npos) << Describe(r);
    }
}

// A close once the image check has been answered: the text and the history say that the
// new firmware is written and checked, not that nothing happened to the controller.
TEST_F(SignalTest, ACloseAfterTheImageCheckSaysTheNewFirmwareIsWrittenAndChecked) {
    bool sent = false;
    // The image check is answered after 3 s; the controller stays away after its restart.
    const auto r = Cli(
        {"--emulate", "slowreply=3A05,slowby=3s,noreturn=@2", "--time-scale", "2", "--json"},
        [&](pid_t pid, const std::string& out) {
            if (!sent && out.find(R"("label":"download","text":" 100 %")") != std::string::npos) {
                sent = true;
                ::kill(pid, SIGINT);
            }
        });
    ASSERT_TRUE(sent) << Describe(r);
    ASSERT_TRUE(r.exited) << Describe(r);
    EXPECT_EQ(r.status, 130) << Describe(r);
    const std::string text =
        "Closed with Ctrl-C: the new firmware has been written and checked and the controller "
        "told to restart with it; its return and the reset of its settings were not waited for.";
    const auto lines = Lines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), R"({"event":"outcome","status":130,"outcome":"closed","text":")" +
                                text + R"(","result_file":null,"result_file_error":null})");
    const auto history = History();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].outcome, "closed");
    EXPECT_EQ(history[0].version_before, "1.100");
    EXPECT_EQ(history[0].version_after, "1.213");
    EXPECT_EQ(history[0].left, text);
}

}  // namespace
}  // namespace qtc::test
