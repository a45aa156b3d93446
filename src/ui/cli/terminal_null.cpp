// The terminal of the null platform: no terminal, no Ctrl-C, no input thread; every seam
// of terminal.h and input.h, doing nothing.
#include <cstdio>
#include <cstdlib>

#include "ui/cli/input.h"
#include "ui/cli/terminal.h"

namespace qtc::ui::cli {

bool IsTerminal(Stream) {
    return false;
}

bool EscapesWork() {
    return false;
}

TermSize QueryTermSize() {
    return {};
}

void IgnoreBrokenPipe() {}

bool OutputTakesUtf8() {
    return false;
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

Utf8Console::Utf8Console() = default;
Utf8Console::~Utf8Console() = default;

TerminalMode::TerminalMode(bool) {}
TerminalMode::~TerminalMode() = default;

void BlockInterrupts() {}
void InstallInterruptHandler() {}
void HoldOffStops() {}
void AllowStops() {}
void InterruptsEndAtOnce() {}

void EndAtOnce(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

struct InputThread::Stop {};

InputThread::InputThread(bool, Callbacks callbacks)
    : callbacks_(std::move(callbacks)), stop_(std::make_unique<Stop>()) {}

InputThread::~InputThread() = default;

void InputThread::Run(bool) {}

}  // namespace qtc::ui::cli
