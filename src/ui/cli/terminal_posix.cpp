// The terminal on POSIX: termios, the close signals through a self-pipe, one poll for all
// input.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/stop_record.h"
#include "platform/records.h"
#include "ui/cli/input.h"
#include "ui/cli/terminal.h"

namespace qtc::ui::cli {
namespace {

// Read end, then write end; -1 marks a pipe that is not open.
int g_interrupt_pipe[2] = {-1, -1};
// Counts SIGINT and SIGTERM together and is not reset, so a SIGTERM after a Ctrl-C is already the
// second.
std::atomic<int> g_interrupts{0};
termios g_saved_mode{};
std::atomic<bool> g_mode_changed{false};
std::atomic<bool> g_end_at_once{false};

constexpr char kShowCursor[] = "\x1b[?25h\n";

void RestoreTerminal() {
    if (g_mode_changed.load()) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
}

// Carries on after short writes and EINTR and gives up on any other error. It calls nothing but
// write, which a signal handler may use.
void WriteAll(const char* text, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, text, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        size -= static_cast<std::size_t>(n);
    }
}

// The first signal goes down the pipe as one byte, for the input thread to report. A later one, or
// a first one after InterruptsEndAtOnce or without a pipe, ends the process here: SIGINT is 2, so
// the exit status is 128 + 2 = 130.
void OnInterrupt(int signal) {
    if (g_interrupts.fetch_add(1) == 0 && !g_end_at_once.load() && g_interrupt_pipe[1] >= 0) {
        const char byte = static_cast<char>(signal);
        [[maybe_unused]] const ssize_t n = ::write(g_interrupt_pipe[1], &byte, 1);
        return;
    }
    const int saved = errno;
    // The record first: a terminal that takes no more output must not cost it.
    char end[platform::kUtcTimestampSize];
    platform::FormatUtcTimestamp(platform::UnixSecondsNow(), end);
    app::WriteStopRecords(end, 128 + signal);
    // Other threads stop writing; one that is in the middle of a write gets to finish it.
    g_stop_texts.output_frozen = true;
    const timespec pause{0, 30'000'000};
    ::nanosleep(&pause, nullptr);
    RestoreTerminal();
    // A file or pipe must not receive the escape sequence; the - 1 leaves out the terminating
    // zero.
    if (::isatty(STDOUT_FILENO)) WriteAll(kShowCursor, sizeof kShowCursor - 1);
    // Loaded once, so that the check and the access use the same value; an index outside texts
    // prints nothing.
    const int index = g_stop_texts.index.load();
    if (index >= 0 && static_cast<std::size_t>(index) < g_stop_texts.texts.size()) {
        const std::string& text = g_stop_texts.texts[static_cast<std::size_t>(index)];
        WriteAll(text.data(), text.size());
    }
    errno = saved;
    ::_exit(128 + signal);
}

// A crash still gives the terminal back as it was, then dies as it would have.
void OnFatal(int signal) {
    RestoreTerminal();
    if (::isatty(STDOUT_FILENO)) WriteAll(kShowCursor, sizeof kShowCursor - 1);
    ::raise(signal);  // the handler was reset: the default action now
}

// A resize: the input thread has the view redrawn at once.
void OnResize(int) {
    // The handler may run between a failed call and the interrupted code's look at errno, so the
    // write must not change it.
    const int saved = errno;
    const char byte = SIGWINCH;
    if (g_interrupt_pipe[1] >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(g_interrupt_pipe[1], &byte, 1);
    }
    errno = saved;
}

constexpr int kCloseSignals[] = {SIGINT, SIGTERM, SIGQUIT};

bool IsCloseSignal(int signal) {
    for (const int close : kCloseSignals)
        if (signal == close) return true;
    return false;
}

sigset_t InterruptSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kCloseSignals) sigaddset(&set, signal);
    return set;
}

sigset_t InputThreadSet() {
    sigset_t set = InterruptSet();
    sigaddset(&set, SIGWINCH);
    return set;
}

// Ctrl-Z while an update runs: refused, and said, since a controller left half-written
// while the program is stopped has no firmware to run.
void OnStopAsked(int) {
    const int saved = errno;
    const char byte = SIGTSTP;
    if (g_interrupt_pipe[1] >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(g_interrupt_pipe[1], &byte, 1);
    }
    errno = saved;
}

std::mutex g_stops_mutex;
int g_stops_held = 0;
constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};
struct sigaction g_stop_actions_before[3];

// Held: the actions of the update; otherwise those the program was started with.
void SetStopActions(bool held) {
    for (std::size_t i = 0; i < 3; ++i) {
        const int signal = kStopSignals[i];
        if (!held) {
            ::sigaction(signal, &g_stop_actions_before[i], nullptr);
            continue;
        }
        struct sigaction action {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        // A background read or write of the terminal would stop the program too; ignored,
        // the read fails and the write goes through (a handler would have them retried for
        // ever).
        action.sa_handler = signal == SIGTSTP ? OnStopAsked : SIG_IGN;
        ::sigaction(signal, &action, &g_stop_actions_before[i]);
    }
}

}  // namespace

bool IsTerminal(Stream stream) {
    return ::isatty(stream == Stream::kIn ? STDIN_FILENO : STDOUT_FILENO) == 1;
}

// An unset TERM counts as a terminal without escapes, as "dumb" does.
bool EscapesWork() {
    const char* term = std::getenv("TERM");
    return term && std::strcmp(term, "dumb") != 0;
}

TermSize QueryTermSize() {
    TermSize size;
    winsize ws{};
    // Each dimension falls back by itself: a reported 0 columns by 50 rows becomes 80 by 50.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) {
        if (ws.ws_col > 0) size.columns = ws.ws_col;
        if (ws.ws_row > 0) size.rows = ws.ws_row;
    }
    return size;
}

void IgnoreBrokenPipe() {
    std::signal(SIGPIPE, SIG_IGN);
}

struct InputThread::Stop {
    int fds[2] = {-1, -1};
};

TerminalMode::TerminalMode(bool raw) {
    if (!raw || ::tcgetattr(STDIN_FILENO, &g_saved_mode) != 0) return;
    termios mode = g_saved_mode;
    // Without ICANON a key arrives without waiting for the end of a line. ISIG is left alone, so
    // Ctrl-C still comes as a signal.
    mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &mode) == 0) g_mode_changed = true;
}

TerminalMode::~TerminalMode() {
    RestoreTerminal();
    // Cleared only after the restore, so a signal that ends the process in between still puts the
    // mode back.
    g_mode_changed = false;
}

// Threads started afterwards by the caller inherit this mask. InputThread::Run unblocks the same
// set for itself, so the handlers run there and do not cut short calls on the others.
void BlockInterrupts() {
    const sigset_t set = InputThreadSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void EndAtOnce(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    RestoreTerminal();
    ::_exit(status);
}

void InterruptsEndAtOnce() {
    // Set before unblocking: a signal already pending is delivered at once and must find the flag.
    g_end_at_once = true;
    const sigset_t set = InterruptSet();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void HoldOffStops() {
    std::lock_guard lock(g_stops_mutex);
    if (g_stops_held++ == 0) SetStopActions(true);
}

void AllowStops() {
    std::lock_guard lock(g_stops_mutex);
    if (g_stops_held > 0 && --g_stops_held == 0) SetStopActions(false);
}

void InstallInterruptHandler() {
    if (g_interrupt_pipe[0] < 0 && ::pipe2(g_interrupt_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_interrupt_pipe[0] = g_interrupt_pipe[1] = -1;
    }
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    // One handler at a time: a SIGTERM inside a Ctrl-C's handler is the second close.
    action.sa_mask = InterruptSet();
    action.sa_flags = SA_RESTART;
    for (const int signal : kCloseSignals) ::sigaction(signal, &action, nullptr);
    struct sigaction fatal {};
    fatal.sa_handler = OnFatal;
    sigemptyset(&fatal.sa_mask);
    fatal.sa_flags = SA_RESETHAND;
    for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        ::sigaction(signal, &fatal, nullptr);
    struct sigaction resize {};
    resize.sa_handler = OnResize;
    sigemptyset(&resize.sa_mask);
    resize.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &resize, nullptr);
    // A dropped session must not end an update; its output is dropped instead.
    std::signal(SIGHUP, SIG_IGN);
}

InputThread::InputThread(bool read_stdin, Callbacks callbacks)
    : callbacks_(std::move(callbacks)), stop_(std::make_unique<Stop>()) {
    if (::pipe2(stop_->fds, O_CLOEXEC) != 0) stop_->fds[0] = stop_->fds[1] = -1;
    thread_ = std::thread([this, read_stdin] { Run(read_stdin); });
}

// Wake, join, then close: the descriptors must stay open while Run may still poll them.
InputThread::~InputThread() {
    if (stop_->fds[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(stop_->fds[1], &byte, 1);
    }
    if (thread_.joinable()) thread_.join();
    for (const int fd : stop_->fds) {
        if (fd >= 0) ::close(fd);
    }
}

namespace {

// The signals the handlers wrote to the pipe since the last poll: the first closing one,
// and whether a stop or a resize came.
void TakeSignals(const InputThread::Callbacks& callbacks) {
    char bytes[16];
    int signal = 0;
    bool resized = false;
    bool stop_refused = false;
    for (ssize_t n; (n = ::read(g_interrupt_pipe[0], bytes, sizeof bytes)) > 0;) {
        for (ssize_t i = 0; i < n; ++i) {
            if (bytes[i] == SIGWINCH) {
                resized = true;
            } else if (bytes[i] == SIGTSTP) {
                stop_refused = true;
            } else if (signal == 0 && IsCloseSignal(bytes[i])) {
                signal = static_cast<unsigned char>(bytes[i]);
            }
        }
    }
    if (callbacks.interrupt && signal != 0) callbacks.interrupt(128 + signal);
    if (callbacks.stop_refused && stop_refused) callbacks.stop_refused();
    if (callbacks.resized && resized) callbacks.resized();
}

// One read of standard input; false once it has ended.
bool TakeInput(const InputThread::Callbacks& callbacks) {
    char bytes[64];
    const ssize_t n = ::read(STDIN_FILENO, bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
        if (callbacks.input_gone) callbacks.input_gone();
        return false;
    }
    const auto now = InputThread::Clock::now();
    for (ssize_t i = 0; i < n; ++i) {
        if ((bytes[i] == '\n' || bytes[i] == '\r') && callbacks.enter) callbacks.enter(now);
    }
    return true;
}

}  // namespace

void InputThread::Run(bool read_stdin) {
    const sigset_t set = InputThreadSet();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    bool reading = read_stdin;
    for (;;) {
        pollfd fds[3] = {{stop_->fds[0], POLLIN, 0},
                         {g_interrupt_pipe[0], POLLIN, 0},
                         {reading ? STDIN_FILENO : -1, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) return;
        if (fds[1].revents & POLLIN) TakeSignals(callbacks_);
        if (fds[2].revents != 0) reading = TakeInput(callbacks_);
    }
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

bool OutputTakesUtf8() {
    const char* locale = nullptr;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        locale = std::getenv(name);
        if (locale && *locale) break;
    }
    if (!locale || !*locale) return false;
    std::string lower;
    for (const char* c = locale; *c; ++c)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

Utf8Console::Utf8Console() = default;
Utf8Console::~Utf8Console() = default;

}  // namespace qtc::ui::cli
