#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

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

// Ctrl-C: the first is written to a pipe that the input thread reads (nothing else is safe
// in a signal handler); the second restores the terminal and ends the program at once.
// Only the input thread takes the signal, so that no other thread's system calls are cut
// short: call BlockInterrupts first thing, before any thread starts.
void BlockInterrupts();
void InstallInterruptHandler();
// From now on every Ctrl-C ends the program at once (the input thread has gone).
void InterruptsEndAtOnce();

// One thread that waits for Enter on standard input and for Ctrl-C, and hands both on. It
// never touches the page: its callbacks post to the program's loop.
class InputThread {
  public:
    using Clock = std::chrono::steady_clock;
    struct Callbacks {
        std::function<void(Clock::time_point)> enter;
        // Standard input has ended or failed: no Enter will come.
        std::function<void()> input_gone;
        std::function<void()> interrupt;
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
