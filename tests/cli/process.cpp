/*
 * Runs programs as child processes for the tests, gathers their two outputs through pipes under
 * one time limit, and checks or describes what came back. While the globals are initialised, a
 * record folder is put into the environment and, for root, private namespaces are entered;
 * children inherit both. The environment variable is shared by the whole process: the fixture
 * replaces it for one test and then restores it. An output watcher runs inside the reading loop,
 * which is how it can signal a child that is still running.
 */
#include "cli/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

extern char** environ;

namespace qtc::test {
namespace {

// The programs these tests start keep their records in a folder of this process, never in
// the machine's own (the tests run as root, whose records go to /var/log).
const bool kRecordsRedirected = [] {
    // Left undestroyed, so that it is still there when the exit handler runs.
    static const auto* folder = new std::string(std::filesystem::temp_directory_path().string() +
                                                "/qtc-cli-records-" + std::to_string(::getpid()));
    ::setenv("QTC_TEST_RECORD_FOLDER", folder->c_str(), 1);
    // The overload with an error code does not throw, which matters in an exit handler, and a
    // folder that was never made is no error.
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(*folder, ignored);
    });
    // The value carries no result; the variable exists so that its initialiser runs.
    return true;
}();

// The program allows one copy per machine: its guard is a lock in /run/lock and an abstract
// socket. Where the tests may (as root), every program they start runs in a network
// namespace and with a /run/lock of this test process's own (before any thread exists, so
// that every thread and child shares them), so that a copy running elsewhere on the machine
// does not stop them, while two copies that a test starts still meet.
bool OwnLockFolder() {
    // The order matters: first a mount namespace of our own, then private propagation for the
    // whole tree, and only then the tmpfs. With shared propagation still in force the new mount
    // would also appear on the machine's /run/lock.
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("qtc-test-lock", "/run/lock", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                   "mode=1777,size=1m") == 0;
}
const bool g_own_network = [] {
    // Unless root, nothing is unshared; the result is true only when every step worked.
    return ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0 && OwnLockFolder();
}();

}  // namespace

bool OwnNetworkNamespace() {
    return g_own_network;
}

ProcessResult RunProcess(const std::vector<std::string>& args, std::chrono::milliseconds limit,
                         const std::function<void(pid_t, const std::string&)>& on_output,
                         const RunOptions& options) {
    ProcessResult result;
    int out[2], err[2];
    // Close-on-exec keeps the spare pipe ends out of the child; the copies made by dup2 onto 1 and
    // 2 do not have the flag and stay open. If the pipes cannot be made, the result keeps its
    // defaults: not exited, status -1.
    if (::pipe2(out, O_CLOEXEC) != 0) return result;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // With the descriptor closed the child holds no write end, so the parent reads an immediate
    // end of file from that pipe.
    if (options.close_out)
        posix_spawn_file_actions_addclose(&actions, 1);
    else
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (options.close_err)
        posix_spawn_file_actions_addclose(&actions, 2);
    else
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The pointers lead into `args`, which outlives the spawn, and the list must end with a null.
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (options.stoppable) {
        sigset_t stops;
        sigemptyset(&stops);
        // An ignored signal stays ignored across exec, so these are put back to their defaults
        // explicitly.
        for (const int signal : {SIGTSTP, SIGTTIN, SIGTTOU}) sigaddset(&stops, signal);
        posix_spawnattr_setsigdefault(&attributes, &stops);
        posix_spawnattr_setpgroup(&attributes, 0);
        // Without these flags posix_spawn ignores both the signal set and the group given above.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    }
    pid_t pid = -1;
    // argv[0] is used as a path, with no search in PATH. `environ` is read at this moment, so a
    // record folder set by a fixture reaches the child.
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        result.err = "cannot start " + args[0];
        return result;
    }

    // One deadline covers both the reading and the wait for the exit, so the second phase gets
    // just what the first has left.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool out_open = true, err_open = true;
    // End of file needs every write end closed, which is why the parent closed its own above. A
    // descendant of the child that keeps one open holds this loop until the limit.
    while (out_open || err_open) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            break;
        }
        // poll skips an entry whose descriptor is -1, so a finished pipe no longer wakes the loop.
        pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
        // Waits at most 100 ms, or less near the end: with 40 ms left it waits 40.
        const int ready = ::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 100)));
        if (ready < 0 && errno != EINTR) break;
        char buffer[4096];
        // Any event leads to a read, not just POLLIN, since a closed pipe may report only a
        // hang-up. After an interrupted poll the field is still 0 and nothing is read.
        if (fds[0].revents) {
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n > 0) {
                result.out.append(buffer, static_cast<std::size_t>(n));
                // The watcher gets all the output so far, so a text split between two reads is
                // still found.
                if (on_output && !options.watch_err) on_output(pid, result.out);
            } else if (n == 0 || errno != EINTR) {
                out_open = false;
            }
        }
        if (fds[1].revents) {
            const ssize_t n = ::read(err[0], buffer, sizeof buffer);
            if (n > 0) {
                result.err.append(buffer, static_cast<std::size_t>(n));
                if (on_output && options.watch_err) on_output(pid, result.err);
            } else if (n == 0 || errno != EINTR) {
                err_open = false;
            }
        }
    }
    int wstatus = 0;
    // The pipes have closed: the process is ending; still, wait no longer than the limit.
    while (!result.timed_out) {
        // WNOHANG returns 0 while the child runs, which lets the loop look at the deadline between
        // sleeps of 10 ms. A stopped child counts as running, as WUNTRACED is not given.
        const pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timed_out = true;
            break;
        }
        ::usleep(10000);
    }
    // After the kill a blocking wait is enough, since SIGKILL cannot be ignored, and it leaves no
    // zombie behind.
    if (result.timed_out) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    // A run past its limit does not count as exited, even if the child ended just before the kill;
    // its status stays -1.
    if (WIFEXITED(wstatus) && !result.timed_out) {
        result.exited = true;
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.signal = WTERMSIG(wstatus);
    }
    return result;
}

// A final newline adds no empty line, but empty lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b". An empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Compares whole lines. `missing` receives the first wanted line not found and is untouched on
// success.
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted,
             std::string* missing) {
    std::size_t at = 0;
    for (const auto& want : wanted) {
        while (at < lines.size() && lines[at] != want) ++at;
        if (at == lines.size()) {
            if (missing) *missing = want;
            return false;
        }
        // Each line is used for one match only: wanting "a" twice needs two such lines.
        ++at;
    }
    return true;
}

std::function<void(pid_t, const std::string&)> TwoInterrupts(std::string first, std::string second,
                                                             bool& sent_both) {
    sent_both = false;
    // Shared, so that copies of the returned function agree on whether the first signal has gone
    // out. `sent_both` is held by reference and must outlive the watcher.
    auto sent_first = std::make_shared<bool>(false);
    return [first = std::move(first), second = std::move(second), sent_first, &sent_both](
               pid_t pid, const std::string& out) {
        if (!*sent_first && out.find(first) != std::string::npos) {
            *sent_first = true;
            ::kill(pid, SIGINT);
        }
        // `sent_both` also keeps later calls, which see the same text again, from sending another
        // signal.
        if (*sent_first && !sent_both && out.find(second) != std::string::npos) {
            sent_both = true;
            ::kill(pid, SIGINT);
        }
    };
}

std::string Describe(const ProcessResult& r) {
    return "exited " + std::to_string(r.exited) + ", status " + std::to_string(r.status) +
           ", signal " + std::to_string(r.signal) + ", timed out " + std::to_string(r.timed_out) +
           "\n--- stdout ---\n" + r.out + "\n--- stderr ---\n" + r.err;
}

OwnRecordFolderTest::OwnRecordFolderTest(const std::string& prefix,
                                         const std::string& records_below) {
    // The process id and the test's name keep tests that run side by side apart.
    dir_ = std::filesystem::temp_directory_path() /
           (prefix + "-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // Only `dir_` has been created; a folder named by `records_below` is not made here.
    records_ = records_below.empty() ? dir_ : dir_ / records_below;
    if (const char* before = std::getenv("QTC_TEST_RECORD_FOLDER")) previous_ = before;
    ::setenv("QTC_TEST_RECORD_FOLDER", records_.c_str(), 1);
}

OwnRecordFolderTest::~OwnRecordFolderTest() {
    // An unset variable and an empty one are told apart, so each is restored as it was.
    if (previous_)
        ::setenv("QTC_TEST_RECORD_FOLDER", previous_->c_str(), 1);
    else
        ::unsetenv("QTC_TEST_RECORD_FOLDER");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

ProcessResult OwnRecordFolderTest::Cli(std::vector<std::string> args,
                                       const std::function<void(pid_t, const std::string&)>& on) {
    // The child learns its record folder from the environment, which is why this can be static.
    args.insert(args.begin(), QTC_CLI_PROGRAM);
    return RunProcess(args, std::chrono::seconds(60), on);
}

}  // namespace qtc::test
