#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qtc::ui::cli {

// The terminal's input modes while the program runs: no echo and no line editing, so that
// the live view is not written over and Enter arrives at once. Restored on destruction,
// and by the second Ctrl-C before the program ends.
class TerminalMode {
  public:
    explicit TerminalMode(bool raw);
    ~TerminalMode();
    TerminalMode(const TerminalMode&) = delete;
    TerminalMode& operator=(const TerminalMode&) = delete;
};

// Ctrl-C, SIGTERM and SIGQUIT (Ctrl-\), the operator's close: the first is written to a
// pipe that the input thread reads (nothing else is safe in a signal handler); the second
// writes what the stop leaves, restores the terminal and ends the program at once (128 +
// the signal). Only the input thread takes them, so that no other thread's system calls
// are cut short: call BlockInterrupts first thing, before any thread starts. SIGHUP (the
// terminal has gone) is ignored: the update goes on to its end.
void BlockInterrupts();
void InstallInterruptHandler();

// While an update runs, Ctrl-Z (SIGTSTP) is refused and told to the input thread, and a
// background read or write of the terminal does not stop the program; otherwise the
// program stops as any would. Counted: held while any update of the process runs.
void HoldOffStops();
void AllowStops();

// What the second close writes before the program ends: one text per stop index, made
// before the handler is installed (a signal handler cannot make one) and never changed
// after, and the index of the moment (-1: nothing to say).
struct StopTexts {
    std::vector<std::string> texts;
    std::atomic<int> index{-1};
    // Set by the second close before it writes: no other thread's output may follow and
    // overwrite its text (the live view redraws line over line).
    std::atomic<bool> output_frozen{false};
};
inline StopTexts g_stop_texts;
// From now on every Ctrl-C ends the program at once (the input thread has gone).
void InterruptsEndAtOnce();
// Ends the program at once with `status`, the terminal (and console) as they were; for a
// close before anything is sent to a controller. Output already written is flushed.
[[noreturn]] void EndAtOnce(int status);

// One thread that waits for Enter on standard input and for Ctrl-C, and hands both on. It
// never touches the page: its callbacks post to the program's loop.
class InputThread {
  public:
    using Clock = std::chrono::steady_clock;
    struct Callbacks {
        std::function<void(Clock::time_point)> enter;
        // Standard input has ended or failed: no Enter will come.
        std::function<void()> input_gone;
        // The operator's close; `status` is what the program exits with for it.
        std::function<void(int status)> interrupt;
        // The terminal's size changed (POSIX: SIGWINCH).
        std::function<void()> resized;
        // Ctrl-Z came while an update runs, and was refused (POSIX).
        std::function<void()> stop_refused;
    };
    InputThread(bool read_stdin, Callbacks callbacks);
    ~InputThread();
    InputThread(const InputThread&) = delete;
    InputThread& operator=(const InputThread&) = delete;

  private:
    void Run(bool read_stdin);

    Callbacks callbacks_;
    struct Stop;  // how the destructor wakes the thread: the platform's own
    std::unique_ptr<Stop> stop_;
    std::thread thread_;
};

}  // namespace qtc::ui::cli
