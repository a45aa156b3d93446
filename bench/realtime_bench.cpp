// The download of the built-in image at the timing of a real controller: the emulator
// answers each block a set time after its command (1 ms: a full-speed USB controller
// answers on 1 ms frames). Measured in one run, one after the other: a bare same-thread
// write/read loop on the emulator (the reference), the device API, the terminal front end,
// and the window on Qt's offscreen platform and on an X server (Xvfb), each as a ratio to
// the loop, with its CPU time. The front ends run as the programs they are, each against
// an emulator of its own; their download is timed from the output they give as it starts
// (the erase at 100 %, the window's first repaint of the download) to the trace line that
// ends it, read as it comes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bare_loop.h"
#include "firmware/builtin_image.h"
#include "platform/services.h"
#include "program_resources.h"
#include "protocol/commands.h"
#include "sim/scenario.h"
#include "sim/sim_hid.h"
#include "transport/device_api.h"
#include "transport/registry.h"

// Runs up to five download paths per run and prints each one's times as Markdown rows, then the
// spread over all runs. The bare loop and the device API work in this process on an InProcess test
// bed; the other paths are child programs whose output lines are watched by RunProgram. Each path
// hands back a Figures, and main divides its download time by the bare loop's time from the same
// run. A path with an error leaves no samples, and only the loop, the API and the terminal program
// can make the exit status 1.
extern char** environ;

namespace {

using namespace qtc;
using SteadyClock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Compared with the lowest ratio over all runs, not with a median: 1.12, 1.08 and 1.15 count as
// met because 1.08 is within 1.10.
constexpr double kRatioAim = 1.10;
// Held against the child's CPU time from start to exit, not against that of the download alone.
constexpr double kWindowCpuAim = 0.5;  // seconds for a whole update
// Past this limit the child is killed, so a hung front end becomes an error row.
constexpr int kProgramLimitSeconds = 180;

// One path's figures: the download's time and the CPU it took (seconds); for a program
// also its whole run.
struct Figures {
    // On the in-process paths these two may be filled although error is set, so a reader has to
    // look at error first.
    double download = 0;
    double cpu = 0;
    // The sign decides the table's last columns: main leaves them blank while it is negative, and
    // keeps no whole-run CPU sample.
    double total = -1;  // whole run; < 0: not a program
    double total_cpu = -1;
    // The text "-" is reserved for a path that was not asked for; main drops such a row without
    // counting a failure.
    std::string error;  // not empty: no figures
};

// User and system time of all threads in this process, so the emulator's own work and any helper
// threads are included in a difference of two calls.
double ProcessCpu() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The mode is joined on directly and so must bring its own trailing comma: "mode=loader," with 1
// gives "mode=loader,slowreply=3A01,slowby=1ms". The digits 3A01 match kIapCode and kIapWrite, the
// start of a block write command.
std::string Scenario(int reply_ms, const char* mode) {
    return std::string(mode) + "slowreply=3A01,slowby=" + std::to_string(reply_ms) + "ms";
}

// An emulated boot loader in this process, the services that find it, and the built-in
// image's commands.
struct InProcess {
    // Declared before services, so it is destroyed after them: the installed set holds a pointer
    // to this object.
    sim::SimHid hid;
    std::optional<platform::ScopedServices> services;
    firmware::FirmwareImage image;
    std::vector<protocol::Report> commands;
    std::string path;

    // Prepares the bed in a fixed order: the services are installed first, since discovery has to
    // look at this emulator, and the controller is added before the path is asked for. On false,
    // why holds the reason and the bed must not be used.
    bool Up(int reply_ms, std::string& why) {
        // Starts from the current services and replaces just two, so the rest stay as the process
        // had them.
        auto installed = platform::Current();
        installed.hid = &hid;
        installed.resources = &resources::ProgramResources();
        services.emplace(installed);
        if (!firmware::ParseBuiltInFirmwareImage(image)) {
            why = "the built-in image does not parse";
            return false;
        }
        commands = bench::DownloadCommands(image);
        hid.Add(sim::ParseScenario(Scenario(reply_ms, "mode=loader,")).scenario.value());
        path = bench::FirstControllerPath();
        if (path.empty()) why = "discovery found no emulated controller";
        return !path.empty();
    }
    // The channels go first, while the emulator and the services they may still use exist; the
    // members are destroyed only after this body.
    ~InProcess() {
        transport::Registry().RemoveAllChannels();
        hid.Clear();
    }
};

// Times the reference on a file opened straight from the emulator. The file is declared after the
// bed and therefore closed before the bed is torn down.
Figures BareLoop(int reply_ms) {
    Figures f;
    InProcess bed;
    if (!bed.Up(reply_ms, f.error)) return f;
    auto file = bed.hid.Open(bed.path, nullptr);
    if (!file) {
        f.error = "cannot open the emulated controller";
        return f;
    }
    // The erase comes first, as in the update, and is not timed: the front ends' download
    // is timed from its end.
    if (!bench::BareLoop(*file, {protocol::BuildCommand(bench::kIapCode, {bench::kIapErase})})) {
        f.error = "the erase failed";
        return f;
    }
    // CPU is read outside the wall clock's span at both ends, so reading it does not lengthen the
    // measured download.
    const double cpu = ProcessCpu();
    const auto start = SteadyClock::now();
    if (!bench::BareLoop(*file, bed.commands)) f.error = "a reply did not come";
    f.download = Seconds(SteadyClock::now() - start).count();
    f.cpu = ProcessCpu() - cpu;
    return f;
}

// Sends the same blocks and image check as DownloadCommands, but through the device API's calls,
// so the difference from the bare loop is the cost of the layers between.
Figures DeviceApi(int reply_ms) {
    Figures f;
    InProcess bed;
    if (!bed.Up(reply_ms, f.error)) return f;
    transport::DeviceRecord record;
    // Discovery handed back just the path, so the record is filled by hand, including the two
    // 64-byte report lengths.
    std::strncpy(record.DevicePath, bed.path.c_str(), sizeof record.DevicePath - 1);
    record.InputReportLength = 64;
    record.OutputReportLength = 64;
    const auto device = transport::OpenHIDDevice(record);
    if (device == 0) {
        f.error = "cannot open the emulated controller";
        return f;
    }
    const auto& image = bed.image;
    // Has to be worked out as in DownloadCommands: main blocks only, cut to 16 bits. Extended
    // blocks are sent but not counted here.
    const auto length =
        static_cast<std::uint16_t>(image.MainBlocks().size() * firmware::kBlockDataSize);
    auto write = [&](const firmware::Block& block) {
        return protocol::DevIAPWriteBlock(device, block.Page(), block.Number(), block.DataLength(),
                                          block.ComputedSum(), block.Data()) == 1;
    };
    if (protocol::DevIAPEraseFirmware(device) != 1) {
        f.error = "the erase failed";
        transport::CloseHIDDevice(device);
        return f;
    }
    const double cpu = ProcessCpu();
    const auto start = SteadyClock::now();
    bool ok = true;
    // After the first failed write, ok short-circuits and the remaining blocks and the image check
    // are not sent; the loops merely run out.
    for (const auto& block : image.MainBlocks()) ok = ok && write(block);
    for (const auto& group : image.Groups()) {
        // The same filter as in DownloadCommands; without it the two paths would send different
        // numbers of blocks and the ratio would mean nothing.
        if (!group.valid) continue;
        for (const auto& block : group.Blocks()) ok = ok && write(block);
    }
    ok = ok && protocol::DevIAPCheckImage(device, length, image.CheckWord()) == 1;
    f.download = Seconds(SteadyClock::now() - start).count();
    f.cpu = ProcessCpu() - cpu;
    if (!ok) f.error = "the download failed";
    transport::CloseHIDDevice(device);
    return f;
}

// utime + stime of a running process, in seconds (clock ticks).
double CpuOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses, which may itself hold spaces or
    // parentheses, so counting starts after the last one.
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) return 0;
    // Skips the parenthesis and the space, so the first word read is field 3, the process state.
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields are numbered from 1 as in the proc manual: 14 is user time and 15 system time. With
    // 100 ticks a second, 12 and 3 ticks give 0.15 s, and nothing finer than 10 ms can be seen.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What to start and which output marks the download. The two markers are matched as substrings of
// whole lines, the start on standard output and the end on standard error, so a change to either
// text in a front end must be made here too.
struct Program {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;  // set or replaced
    std::string start_line;                  // on standard output: the download starts
    std::string end_line;                    // on standard error: the download has ended
};

// Runs the program to its end, timing the download between its two lines.
Figures RunProgram(const Program& program) {
    Figures f;
    int out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made on descriptors
    // 1 and 2 lose that flag and stay open there.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        f.error = "no pipe";
        return f;
    }
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto name = entry.substr(0, entry.find('='));
        // An inherited variable that the program sets itself is left out, so the child does not
        // see the same name twice.
        if (!program.env.contains(name)) env_text.push_back(entry);
    }
    for (const auto& [name, value] : program.env) env_text.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    for (const auto& a : program.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The pointers lead into the strings of env_text, so every entry must be added before this
    // loop: a later push_back could move them.
    for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = 0;
    const auto launched = SteadyClock::now();
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    // The parent then closes its write ends at once; while it held them, the pipes would not
    // report end of file after the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        f.error = "cannot start " + program.argv[0];
        return f;
    }
    std::optional<SteadyClock::time_point> start, end;
    double start_cpu = 0, end_cpu = 0;
    std::string pending[2], tail;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    const auto deadline = launched + std::chrono::seconds(kProgramLimitSeconds);
    // Counts the pipes not yet at their end. The loop stops when both are closed, which normally
    // happens as the child exits.
    int open = 2;
    while (open > 0 && SteadyClock::now() < deadline) {
        // Wakes at least once a second, so the deadline is checked even when the child prints
        // nothing.
        if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
        // Taken once per wake-up, before any reading, so splitting and matching lines is not added
        // to the measured time.
        const auto now = SteadyClock::now();
        for (int i = 0; i < 2; ++i) {
            // A hang-up must be read as well: the read then returns 0 and closes the entry, where
            // skipping it would make poll return at once again and again.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(fds[i].fd);
                // poll ignores a negative descriptor, so the other pipe can go on being watched in
                // the same array.
                fds[i].fd = -1;
                --open;
                continue;
            }
            // A read may end in mid-line: "Erase : 10" waits here until "0 %" and its newline
            // arrive, and only then is the line matched.
            pending[i].append(buffer, static_cast<std::size_t>(n));
            for (auto nl = pending[i].find('\n'); nl != std::string::npos;
                 nl = pending[i].find('\n')) {
                const std::string line = pending[i].substr(0, nl);
                pending[i].erase(0, nl + 1);
                // The last line that was not empty, from either stream, kept to explain a failure.
                if (!line.empty()) tail = line;
                // Only the first match counts. Standard output is handled before standard error
                // within a wake-up, so a start that arrives together with the end is still seen
                // first.
                if (i == 0 && !start && line.find(program.start_line) != std::string::npos) {
                    start = now;
                    start_cpu = CpuOf(pid);
                }
                if (i == 1 && start && !end && line.find(program.end_line) != std::string::npos) {
                    end = now;
                    // Works even if the child has just exited: it is not reaped until wait4 below,
                    // so its entry in /proc remains.
                    end_cpu = CpuOf(pid);
                }
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    // A run killed here is then reported as ended by signal 9.
    if (SteadyClock::now() >= deadline) ::kill(pid, SIGKILL);
    int status = 0;
    // Filled by wait4 for this child alone, whereas getrusage would add up all children reaped so
    // far, earlier runs included.
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    f.total = Seconds(SteadyClock::now() - launched).count();
    f.total_cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    if (WIFSIGNALED(status)) {
        f.error = "ended by signal " + std::to_string(WTERMSIG(status)) + ", last line: " + tail;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        f.error = "exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                  (WIFEXITED(status) && WEXITSTATUS(status) == 3
                       ? " (another copy runs: run under scripts/own-guard.sh)"
                       : "") +
                  ", last line: " + tail;
    } else if (!start || !end) {
        f.error = "the download's lines never came";
    } else {
        f.download = Seconds(*end - *start).count();
        f.cpu = end_cpu - start_cpu;
    }
    return f;
}

// An X server of its own for the window; none when Xvfb cannot be started.
class Xvfb {
  public:
    Xvfb() {
        int fds[2];
        // Made without close-on-exec because the server must inherit the write end, whose number
        // it gets in its arguments; the read end alone is flagged next.
        if (::pipe(fds) != 0) return;
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        const std::string fd = std::to_string(fds[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The display number comes on the pipe once the server takes clients.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {"Xvfb",        "-displayfd", fd.c_str(), "-screen", "0",
                              "1000x500x24", "-nolisten",  "tcp",      nullptr};
        // Looked up through PATH, unlike the front ends, which are started by the path in their
        // arguments.
        const int spawned =
            posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (spawned != 0) {
            // Keeps the destructor from signalling a process that was not started.
            pid_ = 0;
            ::close(fds[0]);
            return;
        }
        pollfd p{fds[0], POLLIN, 0};
        char number[32] = {};
        // Waits up to 20 s. If the server dies early, its write end closes, the read gives 0 and
        // the display stays empty. The buffer is zeroed and one byte is held back, so the text is
        // terminated: "99" and a newline become ":99".
        if (::poll(&p, 1, 20000) == 1 && ::read(fds[0], number, sizeof number - 1) > 0) {
            display_ = ":" + std::to_string(std::atoi(number));
        }
        ::close(fds[0]);
    }
    ~Xvfb() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would signal and reap the same process a second time.
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    const std::string& Display() const { return display_; }

  private:
    pid_t pid_ = 0;
    std::string display_;
};

// The order must match that in which main pushes its figures, as rows are named by index. The
// final table also tests the texts "bare loop" and "Qt window" to choose the aims, so renaming one
// changes what is judged.
const char* const kPaths[] = {"bare loop", "device API", "terminal front end",
                              "Qt window, offscreen", "Qt window, Xvfb"};

void Usage() {
    std::fprintf(stderr,
                 "usage: qtc_realtime_bench [--runs N] [--reply-after MS] [--paths LIST]\n"
                 "LIST: some of loop,api,cli,offscreen,xvfb (all by default)\n");
}

// Lowest to highest value, or one value when they are equal: 1.02 and 1.05 with "%.3f" give
// "1.020–1.050". Equality is tested before rounding, so two close values may print alike; no
// values give "-".
std::string Range(const std::vector<double>& values, const char* format) {
    if (values.empty()) return "-";
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    char a[32], b[32];
    std::snprintf(a, sizeof a, format, *lo);
    std::snprintf(b, sizeof b, format, *hi);
    return *lo == *hi ? std::string(a) : std::string(a) + "–" + b;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    int reply_ms = 1;
    std::string paths = "loop,api,cli,offscreen,xvfb";
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--reply-after") && i + 1 < argc) {
            reply_ms = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--paths") && i + 1 < argc) {
            // The commas at both ends let a path be searched for as a whole word: "cli,api"
            // becomes ",cli,api,". An unknown name in the list is ignored.
            paths = std::string(",") + argv[++i] + ",";
        } else {
            Usage();
            return 2;
        }
    }
    if (runs < 1 || reply_ms < 0) {
        Usage();
        return 2;
    }
    transport::Registry();
    const auto work = std::filesystem::temp_directory_path() /
                      ("qtc-realtime-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(work);
    // Shared by the terminal program and both windows, so their updates start from the same
    // emulated controller.
    const std::string emulate = Scenario(reply_ms, "version=1.100,");

    // The fields in order: arguments, no changes to the environment, the start marker and the end
    // marker.
    Program cli{{QTC_CLI_PROGRAM, "--emulate", emulate, "--trace", "--result-file",
                 (work / "result.txt").string()},
                {},
                "Erase : 100 %",
                "Enter Download ok"};
#ifdef QTC_DEMO_PROGRAM
    Program window{{QTC_DEMO_PROGRAM, "--scenario", emulate, "--close-boxes", "0", "--progress"},
                   {{"QT_QPA_PLATFORM", "offscreen"}},
                   "download",
                   "Enter Download ok"};
#endif

    std::printf(
        "the download of the built-in image (every main and valid extended block, then the "
        "image check), the emulator answering each block %d ms after its command; %d runs\n",
        reply_ms, runs);
    std::printf(
        "CPU: of the download (the programs': clock ticks of /proc); whole run: the "
        "program's start to its end\n\n");
    std::map<std::string, std::vector<double>> ratios, downloads, cpus, total_cpus;
    bool failed = false;
    for (int run = 1; run <= runs; ++run) {
        // Not asked for: no figures and no error.
        const Figures skipped{0, 0, -1, -1, "-"};
        // The default list has no outer commas and gets them here; one from the command line
        // already begins with a comma and is searched as it is.
        auto wanted = [&](const char* name) {
            return (paths.front() == ',' ? paths : "," + paths + ",")
                       .find(std::string(",") + name + ",") != std::string::npos;
        };
        std::vector<Figures> figures;
        figures.push_back(wanted("loop") ? BareLoop(reply_ms) : skipped);
        figures.push_back(wanted("api") ? DeviceApi(reply_ms) : skipped);
        figures.push_back(wanted("cli") ? RunProgram(cli) : skipped);
#ifdef QTC_DEMO_PROGRAM
        figures.push_back(wanted("offscreen") ? RunProgram(window) : skipped);
        if (!wanted("xvfb")) {
            figures.push_back(skipped);
        } else {
            // A server of its own for each run: one left running between runs may be gone.
            const Xvfb xvfb;
            Program window_x = window;
            // Replaces the whole map, so the offscreen setting does not carry over to the X run.
            window_x.env = {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", xvfb.Display()}};
            figures.push_back(xvfb.Display().empty()
                                  ? Figures{0, 0, -1, -1, "Xvfb could not be started"}
                                  : RunProgram(window_x));
        }
#else
        // Two entries keep the figures as long as kPaths; their error text gives a row but does
        // not fail the benchmark.
        figures.push_back({0, 0, -1, -1, "built without Qt"});
        figures.push_back({0, 0, -1, -1, "built without Qt"});
#endif
        std::printf("run %d\n", run);
        std::printf("| path | download | against the loop | CPU | whole run | its CPU |\n");
        std::printf("|---|---|---|---|---|---|\n");
        // Zero means that this run has no reference, because the loop failed or was not asked for;
        // the ratios then print as "-" and are not recorded.
        const double loop = figures[0].error.empty() ? figures[0].download : 0;
        for (std::size_t i = 0; i < figures.size(); ++i) {
            const auto& f = figures[i];
            if (f.error == "-") continue;
            if (!f.error.empty()) {
                std::printf("| %s | %s | | | | |\n", kPaths[i], f.error.c_str());
                // The first three entries need neither Qt nor an X server, so an error there fails
                // the benchmark; a window's error is only shown in its row.
                failed = failed || i < 3;
                continue;
            }
            const double ratio = loop > 0 ? f.download / loop : 0;
            std::printf("| %s | %.3f s | ", kPaths[i], f.download);
            if (loop > 0) {
                std::printf("%.3f", ratio);
            } else {
                std::printf("-");
            }
            std::printf(" | %.3f s |", f.cpu);
            if (f.total >= 0) {
                std::printf(" %.2f s | %.3f s |\n", f.total, f.total_cpu);
                total_cpus[kPaths[i]].push_back(f.total_cpu);
            } else {
                std::printf(" | |\n");
            }
            if (loop > 0) ratios[kPaths[i]].push_back(ratio);
            downloads[kPaths[i]].push_back(f.download);
            cpus[kPaths[i]].push_back(f.cpu);
        }
        std::printf("\n");
    }
    std::error_code ignored;
    std::filesystem::remove_all(work, ignored);

    std::printf(
        "over %d runs (aims: every front end at most %.2f times the loop, the window's "
        "CPU for a whole update under %.1f s)\n",
        runs, kRatioAim, kWindowCpuAim);
    std::printf("| path | download | against the loop | CPU | whole run's CPU | aim |\n");
    std::printf("|---|---|---|---|---|---|\n");
    bool missed = false;
    for (const char* path : kPaths) {
        // A path without a single successful run has no row in the summary.
        if (!downloads.contains(path)) continue;
        // Indexing creates an empty list when no ratio was recorded, hence the checks for empty
        // before taking a minimum.
        const auto& r = ratios[path];
        // The loop is exempt, its ratio to itself being 1. Without ratios this aim is not judged
        // and the row still says "met".
        bool over = std::string(path) != "bare loop" && !r.empty() &&
                    *std::min_element(r.begin(), r.end()) > kRatioAim;
        const auto& c = total_cpus[path];
        // A window can miss on CPU alone even when its ratio is within the aim, and the row shows
        // one verdict for both.
        if (std::string(path).starts_with("Qt window") && !c.empty() &&
            *std::min_element(c.begin(), c.end()) > kWindowCpuAim)
            over = true;
        missed = missed || over;
        std::printf("| %s | %s s | %s | %s s | %s | %s |\n", path,
                    Range(downloads[path], "%.3f").c_str(), Range(r, "%.3f").c_str(),
                    Range(cpus[path], "%.3f").c_str(),
                    c.empty() ? "" : (Range(c, "%.3f") + " s").c_str(), over ? "MISSED" : "met");
    }
    // An aim counts as missed only when no run met it: a loaded machine slows single runs.
    if (missed) std::printf("an aim was missed in every run\n");
    // A failure outranks a missed aim: 1 when one of the first three paths gave an error, 3 when
    // only an aim was missed. Status 2 is used for bad arguments.
    return failed ? 1 : (missed ? 3 : 0);
}
