// The console control handler of the terminal front end on Windows.
#pragma once

#include <windows.h>

namespace qtc::ui::cli {

// Exit statuses of the events that end the program at once: a second Ctrl-C, the console
// window closed, the user's session ending (logoff or shutdown). The last two are those of
// a hang-up and a termination elsewhere.
inline constexpr int kExitInterrupted = 130;
inline constexpr int kExitConsoleClosed = 129;
inline constexpr int kExitSessionEnded = 143;

// What the system calls, on a thread of its own, for each console event (CTRL_C_EVENT,
// CTRL_CLOSE_EVENT, ...): the first Ctrl-C asks for the orderly close, any other event
// that ends the program ends it at once. FALSE for an event it leaves to the next handler.
BOOL WINAPI OnConsoleControl(DWORD event);

}  // namespace qtc::ui::cli
