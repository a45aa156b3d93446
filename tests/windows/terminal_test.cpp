// The terminal front end's console on Windows: the modes it changes and puts back.
#include "ui/cli/terminal.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "ui/cli/input.h"

namespace qtc::ui::cli {
namespace {

// A console of the test's own on standard input and output, whatever ctest gave it.
class ConsoleTest : public ::testing::Test {
  protected:
    // A process can have only one console, so the inherited one is let go first; AllocConsole
    // would fail otherwise.
    void SetUp() override {
        ::FreeConsole();
        ASSERT_TRUE(::AllocConsole()) << "no console: error " << ::GetLastError();
        // CONIN$ and CONOUT$ reach the console itself even where the standard handles are
        // redirected to files or pipes.
        in_ = ::CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        out_ =
            ::CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(in_, INVALID_HANDLE_VALUE);
        ASSERT_NE(out_, INVALID_HANDLE_VALUE);
        saved_in_ = ::GetStdHandle(STD_INPUT_HANDLE);
        saved_out_ = ::GetStdHandle(STD_OUTPUT_HANDLE);
        ::SetStdHandle(STD_INPUT_HANDLE, in_);
        ::SetStdHandle(STD_OUTPUT_HANDLE, out_);
    }
    // Runs even when SetUp stopped halfway, hence the checks on the handles. The standard handles
    // are put back before the test's own are closed, so they do not refer to closed ones.
    void TearDown() override {
        ::SetStdHandle(STD_INPUT_HANDLE, saved_in_);
        ::SetStdHandle(STD_OUTPUT_HANDLE, saved_out_);
        if (in_ != INVALID_HANDLE_VALUE) ::CloseHandle(in_);
        if (out_ != INVALID_HANDLE_VALUE) ::CloseHandle(out_);
        ::FreeConsole();
    }
    DWORD Mode(HANDLE handle) {
        DWORD mode = 0;
        EXPECT_TRUE(::GetConsoleMode(handle, &mode));
        return mode;
    }

    HANDLE in_ = INVALID_HANDLE_VALUE;
    HANDLE out_ = INVALID_HANDLE_VALUE;
    HANDLE saved_in_ = nullptr;
    HANDLE saved_out_ = nullptr;
};

TEST_F(ConsoleTest, TheRawModeKeepsCtrlCAndPutsTheModesBack) {
    EXPECT_TRUE(IsTerminal(Stream::kIn));
    EXPECT_TRUE(IsTerminal(Stream::kOut));
    const DWORD line_and_echo = ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;
    // Turns the flags on first, so that the raw mode has something to clear and its effect can be
    // seen.
    ASSERT_TRUE(::SetConsoleMode(in_, Mode(in_) | line_and_echo | ENABLE_PROCESSED_INPUT));
    const DWORD input_before = Mode(in_);
    const DWORD output_before = Mode(out_);
    {
        TerminalMode raw(true);
        const DWORD during = Mode(in_);
        EXPECT_EQ(during & line_and_echo, 0u);
        EXPECT_NE(during & ENABLE_PROCESSED_INPUT, 0u);  // Ctrl-C still reaches the handler
        // The output mode is checked only where the console accepts escape sequences.
        if (EscapesWork()) {
            EXPECT_NE(Mode(out_) & ENABLE_VIRTUAL_TERMINAL_PROCESSING, 0u);
        }
    }
    EXPECT_EQ(Mode(in_), input_before);
    EXPECT_EQ(Mode(out_), output_before);
}

TEST_F(ConsoleTest, WithoutTheRawModeNothingChanges) {
    const DWORD before = Mode(in_);
    {
        TerminalMode cooked(false);
        EXPECT_EQ(Mode(in_), before);
    }
    EXPECT_EQ(Mode(in_), before);
}

TEST_F(ConsoleTest, TheFrontEndsTextGoesOutInUtf8AndTheCodePageComesBackAfter) {
    // Code page 437 differs from UTF-8, so both the switch and the return are visible.
    ASSERT_TRUE(::SetConsoleOutputCP(437));
    {
        // The object needs a name: a temporary would restore the code page before the check.
        const Utf8Console console;
        EXPECT_EQ(::GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
    }
    EXPECT_EQ(::GetConsoleOutputCP(), 437u);
}

}  // namespace
}  // namespace qtc::ui::cli
