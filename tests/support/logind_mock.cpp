/*
 * Runs a private D-Bus system bus, and on request a mocked logind, as child processes. The
 * constructor does the work in a fixed order: check the tools, make a temporary folder, start the
 * bus, wait for its socket, then start the mock and ask it for inhibitors until it answers. A
 * failure on the way is kept as text in unavailable_ instead of thrown, so the destructor still
 * runs and stops and deletes whatever had been made. ListInhibitors is both the readiness probe
 * and the query that AwaitInhibitors repeats.
 */
#include "support/logind_mock.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

extern char** environ;

namespace qtc::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kDaemon = "/usr/bin/dbus-daemon";

// Starts args[0] in the background and gives its pid, or -1 when it could not be started. The path
// must be complete, since posix_spawn does not search PATH. `args` is taken by value because argv
// points into its strings, which must stay alive and writable until the spawn.
pid_t Spawn(std::vector<std::string> args, const std::string& log) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Append mode lets the bus and the mock share one log without overwriting each other's lines.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order they were added, so stderr is duplicated from the log just
    // opened as stdout.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void Stop(pid_t pid) {
    // A pid of -1 marks a child that never started; kill would take -1 or 0 as a whole set of
    // processes.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    // 500 rounds of 10 ms give the child about 5 seconds to end by itself before SIGKILL. A
    // waitpid that returns the pid also reaps it, so no zombie is left.
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Runs a command to its end with its output discarded; true only for a normal exit with status 0.
// `argv` must end with a null pointer, and there is no time limit.
bool Runs(const char* const* argv) {
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int r =
        ::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return r == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The bus as a system bus that lets anyone own and call anything.
constexpr const char* kConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
)";

}  // namespace

LogindMock::LogindMock(bool with_logind) {
    if (::access(kDaemon, X_OK) != 0) {
        unavailable_ = "no dbus-daemon (Debian's dbus-daemon)";
        return;
    }
    // Importing the modules up front gives a clear reason at once, where a mock that dies on
    // import would show only after the deadline.
    const char* probe[] = {kPython, "-c", "import dbusmock, gi", nullptr};
    if (with_logind && !Runs(probe)) {
        unavailable_ = "python3-dbusmock cannot be imported by /usr/bin/python3";
        return;
    }
    std::string folder = "/tmp/qtc-logind-XXXXXX";
    if (!::mkdtemp(folder.data())) {
        unavailable_ = "no temporary folder";
        return;
    }
    // Set only once mkdtemp has succeeded, because the destructor deletes in any folder named
    // here.
    folder_ = folder;
    const std::string socket = folder_ + "/bus";
    address_ = "unix:path=" + socket;
    std::string config = kConfig;
    // 8 is the length of "@SOCKET@", so exactly the placeholder is replaced.
    config.replace(config.find("@SOCKET@"), 8, socket);
    // The temporary stream closes at the end of this statement, so the config is fully on disk
    // before the daemon reads it.
    std::ofstream(folder_ + "/bus.conf") << config;
    const std::string log = folder_ + "/log";
    // With --nofork the daemon keeps the spawned pid, which is the one Stop must signal.
    bus_ = Spawn({kDaemon, "--config-file=" + folder_ + "/bus.conf", "--nofork"}, log);

    struct stat st {};
    // One deadline covers both waits: if the bus takes 3 seconds, the mock has 17 left.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (::stat(socket.c_str(), &st) != 0) {
        if (std::chrono::steady_clock::now() > deadline || bus_ < 0) {
            unavailable_ = "dbus-daemon did not start";
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    if (!with_logind) return;

    // dbusmock takes the system bus from the environment, as the program does.
    const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Copied because the setenv below may invalidate the pointer getenv returned.
    const std::string kept = previous ? previous : "";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    logind_ = Spawn({kPython, "-m", "dbusmock", "--system", "--template", "logind"}, log);
    if (previous) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", kept.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    // An empty list counts as an answer, since only nullopt is false here.
    while (!ListInhibitors()) {
        if (std::chrono::steady_clock::now() > deadline || logind_ < 0) {
            unavailable_ = "dbusmock's logind did not come up on the bus";
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
}

LogindMock::~LogindMock() {
    // The mock goes first, while the bus it is connected to still runs.
    Stop(logind_);
    Stop(bus_);
    if (!folder_.empty()) {
        std::remove((folder_ + "/bus.conf").c_str());
        std::remove((folder_ + "/log").c_str());
        std::remove((folder_ + "/bus").c_str());
        ::rmdir(folder_.c_str());
    }
}

// Opens a fresh connection for each call. The chain stops at the first step that fails, and the
// cleanup at the end accepts pointers that are still null.
std::optional<std::vector<Inhibitor>> LogindMock::ListInhibitors() const {
    if (address_.empty()) return std::nullopt;
    sd_bus* bus = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, which is a C compound literal
    std::optional<std::vector<Inhibitor>> result;
    if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address_.c_str()) >= 0 &&
        sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
        sd_bus_set_method_call_timeout(bus, 5'000'000) >= 0 &&
        sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "ListInhibitors", &error, &reply,
                           "") >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "(ssssuu)") >= 0) {
        std::vector<Inhibitor> list;
        const char* what = nullptr;
        const char* who = nullptr;
        const char* why = nullptr;
        const char* mode = nullptr;
        std::uint32_t uid = 0;
        std::uint32_t pid = 0;
        int r = 0;
        // The read gives a positive number for each entry, 0 at the end of the array and a
        // negative one on error, so a list broken off halfway is not returned. The strings belong
        // to `reply` and are copied into the Inhibitor before it is released.
        while ((r = sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid)) >
               0) {
            list.push_back({what, who, why, mode});
        }
        if (r == 0) result = std::move(list);
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return result;
}

std::optional<std::vector<Inhibitor>> LogindMock::AwaitInhibitors(
    const std::vector<Inhibitor>& wanted, int limit_ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        auto now = ListInhibitors();
        // The deadline is checked after asking, so even a limit of 0 asks once. The comparison
        // includes the order of the locks, and after a timeout the caller gets the differing
        // answer to look at.
        if ((now && *now == wanted) || std::chrono::steady_clock::now() > deadline) return now;
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace qtc::test
