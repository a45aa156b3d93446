#pragma once

#include <cstddef>

namespace qtc::ui::cli {

// What the front end asks of the terminal it runs in. Together with input.h, the part of
// the front end that differs between POSIX and Windows (terminal_posix.cpp,
// terminal_windows.cpp).

enum class Stream { kIn, kOut };

// The stream is an interactive terminal (a console on Windows), not a file or a pipe.
bool IsTerminal(Stream stream);

// Standard output (a terminal) takes the escape sequences of the live view. On Windows this
// switches the console to them where it can; the terminal's restore switches it back.
bool EscapesWork();

struct TermSize {
    std::size_t columns = 80;
    std::size_t rows = 24;
};
// The size of the terminal on standard output; 80 x 24 where it cannot be known.
TermSize QueryTermSize();

// A closed pipe on standard output is a failed write, not the end of the program.
void IgnoreBrokenPipe();

}  // namespace qtc::ui::cli
