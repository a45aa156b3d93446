#pragma once

#include <cstddef>
#include <string>
#include <vector>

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

// Standard output takes UTF-8: on POSIX the locale's character set (LC_ALL, LC_CTYPE,
// LANG, the first one set) is UTF-8; on Windows the console's output code page is, or the
// output is not a console.
bool OutputTakesUtf8();

// A closed pipe on standard output is a failed write, not the end of the program.
void IgnoreBrokenPipe();

// The program's arguments, argv[0] first, as UTF-8. On Windows they come from the wide
// command line, so that a path the ANSI code page cannot hold arrives whole.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// While it lives, the front end's UTF-8 text shows as such on a console: on Windows the
// console's output code page is UTF-8 meanwhile, and what it was comes back at its end (a
// second Ctrl-C too). Elsewhere the terminal takes the bytes as they are.
class Utf8Console {
  public:
    Utf8Console();
    // Not defaulted here: on Windows it gives the console its code page back.
    ~Utf8Console();  // NOLINT(performance-trivially-destructible)
    Utf8Console(const Utf8Console&) = delete;
    Utf8Console& operator=(const Utf8Console&) = delete;
};

}  // namespace qtc::ui::cli
