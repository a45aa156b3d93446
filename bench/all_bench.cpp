// The wall time of one whole emulated update, in real time, against four at once: the
// terminal front end run as a user runs it, `--emulate` with one scenario, and `--all` with
// four `;`-separated ones (one in-process controller each). The kinds of run alternate, so
// that a change of the machine's load falls on each alike; the medians and their ratio are
// reported, and `--all` with a single controller too, to tell the cost of the mode from that
// of running four.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Run copies these variables into the environment of the program it starts, replacing one of them,
// so this process's own environment stays as it was.
extern char** environ;

namespace {

using SteadyClock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr double kRatioAim = 1.15;
constexpr int kRunLimitSeconds = 300;

// One way of starting the program: `controllers` is how many scenarios are joined for `--emulate`,
// `all` whether `--all` is added.
struct Kind {
    const char* name;
    int controllers;
    bool all;
};

// The order matters: main takes index 0 as the base of the ratios and index 2 as the four at once
// that the aim is judged on.
const Kind kKinds[] = {{"one controller", 1, false},
                       {"--all, one controller", 1, true},
                       {"--all, four controllers", 4, true}};

struct Figures {
    double wall = 0;
    double cpu = 0;
    std::string error;  // not empty: no figures
};

// A delay of 1 gives "slowreply=3A01,slowby=1ms"; with 0 no delay is asked for at all.
std::string Scenario(int reply_ms) {
    return reply_ms > 0 ? "slowreply=3A01,slowby=" + std::to_string(reply_ms) + "ms" : "";
}

// Blank lines are passed over, so the text is the last one that says something; it is empty when
// the file cannot be read.
std::string LastLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line, last;
    while (std::getline(in, line)) {
        if (!line.empty()) last = line;
    }
    return last;
}

// Runs the program to its end (at most kRunLimitSeconds), its output to a file.
Figures Run(const Kind& kind, int reply_ms, const std::filesystem::path& work) {
    Figures f;
    std::error_code ignored;
    std::filesystem::remove_all(work / "records", ignored);
    std::string emulate = Scenario(reply_ms);
    // Appended, not ";" + ...: GCC 12 warns (-Wrestrict) on that at -O3.
    for (int i = 1; i < kind.controllers; ++i) {
        emulate += ';';
        emulate += Scenario(reply_ms);
    }
    // A result file, written only at a failure, goes to the record folder.
    std::vector<std::string> args = {QTC_CLI_PROGRAM, "--emulate", emulate, "--yes"};
    if (kind.all) args.emplace_back("--all");
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        if (!std::string_view(*e).starts_with("QTC_TEST_RECORD_FOLDER=")) env_text.emplace_back(*e);
    }
    // Not the machine's history.
    std::string records = "QTC_TEST_RECORD_FOLDER=";
    records += (work / "records").string();
    env_text.push_back(records);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const auto out = (work / "out.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const auto start = SteadyClock::now();
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        f.error = std::string("cannot start ") + QTC_CLI_PROGRAM;
        return f;
    }
    // The process's end is awaited on its pidfd, with a deadline.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    bool late = false;
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        late = ::poll(&p, 1, kRunLimitSeconds * 1000) == 0;
        ::close(pidfd);
    }
    if (late) ::kill(pid, SIGKILL);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    f.wall = Seconds(SteadyClock::now() - start).count();
    f.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    if (late) {
        f.error = "took over " + std::to_string(kRunLimitSeconds) + " s";
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        f.error = "exit status " + std::to_string(code);
        if (code == 3) f.error += " (another copy runs: run under scripts/own-guard.sh)";
        f.error += ", last line: " + LastLine(work / "out.txt");
    }
    return f;
}

// Takes a copy, as it sorts. {3, 1, 2} gives 2 and {1, 2, 3, 4} gives 2.5. The list must not be
// empty; main sees to that by asking for at least one run and stopping at the first failure.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void Usage() {
    std::fprintf(stderr, "usage: qtc_all_bench [--runs N] [--reply-after MS]\n");
}

}  // namespace

// The exit status is 0 when the aim is met, 1 when a run failed, 2 for wrong arguments and 3 when
// the aim was missed.
int main(int argc, char** argv) {
    int runs = 5;
    int reply_ms = 1;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--reply-after") && i + 1 < argc) {
            reply_ms = std::atoi(argv[++i]);
        } else {
            Usage();
            return 2;
        }
    }
    // atoi gives 0 for text that is no number, so such a `--runs` ends here too.
    if (runs < 1 || reply_ms < 0) {
        Usage();
        return 2;
    }
    const auto work =
        std::filesystem::temp_directory_path() / ("qtc-all-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(work);
    std::printf(
        "whole emulated updates in real time, the emulator answering each block %d ms after "
        "its command; %d runs of each kind, alternating\n\n",
        reply_ms, runs);
    std::printf("| run | kind | wall | CPU |\n|---|---|---|---|\n");
    std::vector<double> walls[std::size(kKinds)], cpus[std::size(kKinds)];
    for (int run = 1; run <= runs; ++run) {
        for (std::size_t k = 0; k < std::size(kKinds); ++k) {
            const auto f = Run(kKinds[k], reply_ms, work);
            // One failed run ends the benchmark, since the medians need the same number of runs of
            // every kind.
            if (!f.error.empty()) {
                std::printf("| %d | %s | %s | |\n", run, kKinds[k].name, f.error.c_str());
                std::error_code ignored;
                std::filesystem::remove_all(work, ignored);
                return 1;
            }
            std::printf("| %d | %s | %.3f s | %.3f s |\n", run, kKinds[k].name, f.wall, f.cpu);
            // Shows each row as soon as it is measured, even when the output goes to a pipe or
            // file.
            std::fflush(stdout);
            walls[k].push_back(f.wall);
            cpus[k].push_back(f.cpu);
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(work, ignored);

    const double one = Median(walls[0]);
    std::printf("\nmedians of %d runs (aim: four at once at most %.2f times one)\n", runs,
                kRatioAim);
    std::printf("| kind | wall | against one | CPU |\n|---|---|---|---|\n");
    for (std::size_t k = 0; k < std::size(kKinds); ++k) {
        std::printf("| %s | %.3f s | %.3f | %.3f s |\n", kKinds[k].name, Median(walls[k]),
                    Median(walls[k]) / one, Median(cpus[k]));
    }
    // With medians of 2.0 s for one and 2.2 s for four the ratio is 1.100, which is within the
    // aim.
    const double ratio = Median(walls[2]) / one;
    std::printf("four at once: %.3f times one, aim %s\n", ratio,
                ratio <= kRatioAim ? "met" : "MISSED");
    return ratio <= kRatioAim ? 0 : 3;
}
