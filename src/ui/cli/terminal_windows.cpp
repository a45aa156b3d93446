// The terminal on Windows: the console's modes, Ctrl-C and the console's close through a
// console control handler, and one wait on the console input, the Ctrl-C event and the stop event.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/stop_record.h"
#include "platform/records.h"
#include "platform/windows/wide.h"
#include "ui/cli/console_control.h"
#include "ui/cli/input.h"
#include "ui/cli/terminal.h"

namespace qtc::ui::cli {
namespace {

// Set before any thread starts (InstallInterruptHandler), then only read.
HANDLE g_interrupt_event = nullptr;
std::atomic<int> g_interrupts{0};
std::atomic<bool> g_end_at_once{false};
DWORD g_saved_input_mode = 0;
std::atomic<bool> g_input_mode_changed{false};
DWORD g_saved_output_mode = 0;
std::atomic<bool> g_output_mode_changed{false};
UINT g_saved_output_code_page = 0;
std::atomic<bool> g_output_code_page_changed{false};

constexpr char kShowCursor[] = "\x1b[?25h\n";

HANDLE StdHandle(Stream stream) {
    return ::GetStdHandle(stream == Stream::kIn ? STD_INPUT_HANDLE : STD_OUTPUT_HANDLE);
}

bool IsConsole(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
}

void RestoreCodePage() {
    if (g_output_code_page_changed.exchange(false)) ::SetConsoleOutputCP(g_saved_output_code_page);
}

void RestoreTerminal() {
    if (g_input_mode_changed.load()) {
        ::SetConsoleMode(StdHandle(Stream::kIn), g_saved_input_mode);
    }
    if (g_output_mode_changed.load()) {
        ::SetConsoleMode(StdHandle(Stream::kOut), g_saved_output_mode);
    }
}

// Ends the program at once, as a second Ctrl-C does: the stop records first, then the state
// the update leaves said, the console as it was.
[[noreturn]] void StopAtOnce(int status) {
    // The record first; the page's thread hands its line over as the signal handler's does.
    char end[platform::kUtcTimestampSize];
    platform::FormatUtcTimestamp(platform::UnixSecondsNow(), end);
    app::WriteStopRecords(end, status);
    // Other threads stop writing; one that is in the middle of a write gets to finish it.
    g_stop_texts.output_frozen = true;
    ::Sleep(30);
    const HANDLE out = StdHandle(Stream::kOut);
    if (g_output_mode_changed.load()) {
        DWORD written = 0;
        ::WriteFile(out, kShowCursor, sizeof kShowCursor - 1, &written, nullptr);
    }
    const int index = g_stop_texts.index.load();
    if (index >= 0 && static_cast<std::size_t>(index) < g_stop_texts.texts.size()) {
        const std::string& text = g_stop_texts.texts[static_cast<std::size_t>(index)];
        DWORD written = 0;
        ::WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
    RestoreTerminal();
    RestoreCodePage();
    ::ExitProcess(static_cast<UINT>(status));
}

}  // namespace

// Runs on a thread of its own that the system starts for each event. The console's close,
// the user's logoff and the shutdown end the process a few seconds after this handler is
// called, whatever it returns: they end the program at once, as a second close does.
BOOL WINAPI OnConsoleControl(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            if (g_interrupts.fetch_add(1) == 0 && !g_end_at_once.load() && g_interrupt_event) {
                ::SetEvent(g_interrupt_event);
                return TRUE;
            }
            StopAtOnce(kExitInterrupted);
        case CTRL_CLOSE_EVENT:
            StopAtOnce(kExitConsoleClosed);
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            StopAtOnce(kExitSessionEnded);
        default:
            return FALSE;
    }
}

namespace {

// Hands on every Enter among the console's pending input events; false when the console
// input cannot be read any more.
bool ReadConsoleEnters(HANDLE in, const InputThread::Callbacks& callbacks) {
    INPUT_RECORD records[32];
    DWORD count = 0;
    if (!::ReadConsoleInputA(in, records, 32, &count)) return false;
    const auto now = InputThread::Clock::now();
    for (DWORD i = 0; i < count; ++i) {
        if (records[i].EventType != KEY_EVENT) continue;
        const KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
        if (!key.bKeyDown) continue;
        const char c = key.uChar.AsciiChar;
        if (key.wVirtualKeyCode == VK_RETURN || c == '\r' || c == '\n') {
            const int repeats = key.wRepeatCount ? key.wRepeatCount : 1;
            for (int r = 0; r < repeats; ++r) {
                if (callbacks.enter) callbacks.enter(now);
            }
        }
    }
    return true;
}

}  // namespace

bool IsTerminal(Stream stream) {
    return IsConsole(StdHandle(stream));
}

bool EscapesWork() {
    const char* term = std::getenv("TERM");
    if (term && std::strcmp(term, "dumb") == 0) return false;
    const HANDLE out = StdHandle(Stream::kOut);
    DWORD mode = 0;
    if (!::GetConsoleMode(out, &mode)) return false;
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
    if (!::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return false;
    if (!g_output_mode_changed.exchange(true)) g_saved_output_mode = mode;
    return true;
}

TermSize QueryTermSize() {
    TermSize size;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(StdHandle(Stream::kOut), &info)) {
        const int columns = info.srWindow.Right - info.srWindow.Left + 1;
        const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
        if (columns > 0) size.columns = static_cast<std::size_t>(columns);
        if (rows > 0) size.rows = static_cast<std::size_t>(rows);
    }
    return size;
}

// A write to a closed pipe fails; no signal ends the program.
void IgnoreBrokenPipe() {}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) arguments.push_back(platform::Utf8Text(wide[i]));
    ::LocalFree(wide);
    return arguments;
}

bool OutputTakesUtf8() {
    if (!IsConsole(StdHandle(Stream::kOut))) return true;
    return ::GetConsoleOutputCP() == CP_UTF8;
}

Utf8Console::Utf8Console() {
    if (!IsConsole(StdHandle(Stream::kOut)) && !IsConsole(::GetStdHandle(STD_ERROR_HANDLE))) return;
    const UINT code_page = ::GetConsoleOutputCP();
    if (code_page == 0 || code_page == CP_UTF8 || !::SetConsoleOutputCP(CP_UTF8)) return;
    g_saved_output_code_page = code_page;
    g_output_code_page_changed = true;
}

Utf8Console::~Utf8Console() {
    RestoreCodePage();
}

TerminalMode::TerminalMode(bool raw) {
    const HANDLE in = StdHandle(Stream::kIn);
    if (!raw || !::GetConsoleMode(in, &g_saved_input_mode)) return;
    // Ctrl-C stays with the control handler (processed input).
    const DWORD mode =
        g_saved_input_mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT);
    if (::SetConsoleMode(in, mode)) g_input_mode_changed = true;
}

TerminalMode::~TerminalMode() {
    RestoreTerminal();
    g_input_mode_changed = false;
    g_output_mode_changed = false;
}

// The control handler runs on a thread of its own, so no other thread's calls are cut
// short: nothing to block.
void BlockInterrupts() {}

void EndAtOnce(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    RestoreTerminal();
    RestoreCodePage();
    ::ExitProcess(static_cast<UINT>(status));
}

void InterruptsEndAtOnce() {
    g_end_at_once = true;
}

// A console process is not stopped by a key.
void HoldOffStops() {}
void AllowStops() {}

void InstallInterruptHandler() {
    if (!g_interrupt_event) g_interrupt_event = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

struct InputThread::Stop {
    HANDLE event = nullptr;
};

InputThread::InputThread(bool read_stdin, Callbacks callbacks)
    : callbacks_(std::move(callbacks)), stop_(std::make_unique<Stop>()) {
    stop_->event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this, read_stdin] { Run(read_stdin); });
}

InputThread::~InputThread() {
    if (stop_->event) ::SetEvent(stop_->event);
    if (thread_.joinable()) thread_.join();
    if (stop_->event) ::CloseHandle(stop_->event);
}

namespace {

// What the input thread waits on: its stop event, the interrupt event where there is one,
// standard input while it is read.
struct InputWait {
    HANDLE handles[3] = {};
    DWORD count = 0;
    DWORD interrupt_index = MAXDWORD;
    DWORD input_index = MAXDWORD;
};

InputWait MakeInputWait(HANDLE stop, HANDLE in, bool reading) {
    InputWait wait;
    wait.handles[wait.count++] = stop;
    if (g_interrupt_event) {
        wait.interrupt_index = wait.count;
        wait.handles[wait.count++] = g_interrupt_event;
    }
    if (reading) {
        wait.input_index = wait.count;
        wait.handles[wait.count++] = in;
    }
    return wait;
}

}  // namespace

void InputThread::Run(bool read_stdin) {
    if (!stop_->event) return;
    const HANDLE in = StdHandle(Stream::kIn);
    // Enter is only waited for on a console; anything else has no Enter to give.
    bool reading = read_stdin;
    if (reading && !IsConsole(in)) {
        reading = false;
        if (callbacks_.input_gone) callbacks_.input_gone();
    }
    for (;;) {
        const InputWait wait = MakeInputWait(stop_->event, in, reading);
        const DWORD result = ::WaitForMultipleObjects(wait.count, wait.handles, FALSE, INFINITE);
        if (result == WAIT_FAILED || result == WAIT_OBJECT_0) return;
        const DWORD index = result - WAIT_OBJECT_0;
        if (index == wait.interrupt_index) {
            if (callbacks_.interrupt) callbacks_.interrupt(130);
        } else if (index == wait.input_index) {
            if (!ReadConsoleEnters(in, callbacks_)) {
                reading = false;
                if (callbacks_.input_gone) callbacks_.input_gone();
            }
        }
    }
}

}  // namespace qtc::ui::cli
