// The console's close, the user's logoff and the shutdown during a download: each ends
// qtc3300-fwupdate-cli at once with the update's entry in the history, stopped, and the
// state it leaves said, as a second Ctrl-C does.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "platform/file.h"
#include "platform/windows/wide.h"
#include "support/history_entries.h"

namespace qtc::platform {
namespace {

using namespace std::chrono_literals;
using test::EndedEntries;

// Cuts the test program's own path after its last separator and appends the relative one:
// "C:\t\tests.exe" and "cli.exe" give "C:\t\cli.exe". The current folder plays no part.
std::wstring Beside(const char* relative) {
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring folder(self);
    folder.resize(folder.find_last_of(L"\\/") + 1);
    return folder + WideText(relative);
}

// A file that cannot be read counts as empty, so a missing history shows up below as zero entries.
std::string Read(const std::wstring& path) {
    return ReadWholeFile(Utf8Text(path)).value_or("");
}

// Tests the condition before the clock, so it runs at least once and a condition already met
// returns without a sleep.
template <typename Condition>
bool Within(Condition condition, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

struct EndCase {
    const char* name;
    DWORD event;
    DWORD status;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case is shown as the
// bytes of the struct.
void PrintTo(const EndCase& c, std::ostream* out) {
    *out << c.name;
}

class CliConsoleEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(CliConsoleEnd, EndsAtOnceWithTheStopInTheHistory) {
    const auto& param = GetParam();
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    // Names both the folder and the event, so it must differ between cases and between test
    // processes running side by side.
    const std::wstring tag = std::to_wstring(::GetCurrentProcessId()) + L"-" +
                             std::to_wstring(::GetTickCount64()) + L"-" + WideText(param.name);
    const std::wstring records = std::wstring(temp) + L"qtc-console-" + tag;
    ::CreateDirectoryW(records.c_str(), nullptr);
    const std::wstring out = records + L"\\out.jsonl";
    const std::wstring history = records + L"\\history.jsonl";
    const std::wstring trigger_name = L"qtc-console-" + tag;
    // Made before the child starts, since the child opens it by name while starting up. Manual
    // reset keeps it signalled once set, even if the child begins to wait later.
    const HANDLE trigger = ::CreateEventW(nullptr, TRUE, FALSE, trigger_name.c_str());
    ASSERT_NE(trigger, nullptr);

    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    // The handle must be inheritable to serve as the child's output, and without FILE_SHARE_READ
    // the file could not be read while the child holds it.
    const HANDLE file = ::CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = file;
    startup.hStdError = file;
    ::SetEnvironmentVariableW(L"QTC_TEST_RECORD_FOLDER", records.c_str());
    ::SetEnvironmentVariableW(L"QTC_TEST_CONSOLE_EVENT",
                              (trigger_name + L":" + std::to_wstring(param.event)).c_str());
    std::wstring line = L"\"" + Beside(QTC_CONSOLE_CLI_RELATIVE) +
                        L"\" --emulate \"slowreply=3A01,slowby=10ms\" --json";
    PROCESS_INFORMATION process{};
    // The null environment gives the child a copy of this process's, so both variables are set
    // before the call and can be removed right after it. CreateProcessW may write into its command
    // line, hence the writable buffer.
    const BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                          CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
    ::SetEnvironmentVariableW(L"QTC_TEST_RECORD_FOLDER", nullptr);
    ::SetEnvironmentVariableW(L"QTC_TEST_CONSOLE_EVENT", nullptr);
    ::CloseHandle(file);
    ASSERT_TRUE(started) << "error " << ::GetLastError();

    // Well into the download, with the update's entry held open.
    const bool downloading = Within(
        [&] {
            // The quote before the space ties the match to exactly 5 %; "15 %" does not pass for
            // it.
            return Read(out).find("\"label\":\"download\",\"text\":\" 5 %\"") != std::string::npos;
        },
        120s);
    ::SetEvent(trigger);
    DWORD status = 0;
    const bool ended = ::WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0;
    // TerminateProcess returns before the process is gone, so a second wait follows it. The 99 is
    // never compared: the assertion on ended comes before the one on the status.
    if (ended) {
        ::GetExitCodeProcess(process.hProcess, &status);
    } else {
        ::TerminateProcess(process.hProcess, 99);
        ::WaitForSingleObject(process.hProcess, 10000);
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(trigger);

    const std::string output = Read(out);
    const std::string entries = Read(history);
    EXPECT_TRUE(downloading) << output;
    ASSERT_TRUE(ended) << output;
    EXPECT_EQ(status, param.status) << output;
    // One entry, the stop's; the lines of the update in course are superseded by it.
    EXPECT_EQ(EndedEntries(entries).size(), 1u) << entries;
    EXPECT_NE(
        entries.find("\"outcome\":\"stopped\",\"exit_status\":" + std::to_string(param.status) +
                     ",\"left\":\"Stopped during the download: the controller is in its "
                     "boot loader"),
        std::string::npos)
        << entries;
    // Said last, on the program's output.
    const auto said = output.rfind("{\"event\":\"note\",\"text\":\"Stopped during the download");
    EXPECT_NE(said, std::string::npos) << output;
    // The first newline after the note must be the last character of the output: with 500
    // characters, the one at index 499. Any line after the note would put a newline earlier.
    EXPECT_EQ(output.find('\n', said), output.size() - 1) << output;

    // RemoveDirectoryW removes only an empty folder, so a further file the program leaves there
    // has to be added to this list.
    for (const wchar_t* name : {L"\\out.jsonl", L"\\history.jsonl", L"\\FW_UpdateResult.txt"})
        ::DeleteFileW((records + name).c_str());
    ::RemoveDirectoryW(records.c_str());
}

INSTANTIATE_TEST_SUITE_P(Events, CliConsoleEnd,
                         ::testing::Values(EndCase{"TheConsoleClosed", CTRL_CLOSE_EVENT, 129},
                                           EndCase{"TheUserLoggingOff", CTRL_LOGOFF_EVENT, 143},
                                           EndCase{"TheShutdown", CTRL_SHUTDOWN_EVENT, 143}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qtc::platform
