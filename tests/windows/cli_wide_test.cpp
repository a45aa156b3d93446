// qtc3300-fwupdate-cli started with a wide command line: paths the ANSI code page cannot
// hold reach the files they name, and the program names them back as they are.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/file.h"
#include "platform/windows/wide.h"

namespace qtc::platform {
namespace {

// A folder of this process under the temporary folder, named in Cyrillic, gone at the end.
class WideFolder {
  public:
    WideFolder() {
        wchar_t temp[MAX_PATH] = {};
        ::GetTempPathW(MAX_PATH, temp);
        base_ = std::wstring(temp) + L"qtc-wide-" + std::to_wstring(::GetCurrentProcessId());
        path_ = base_ + L"\\\u041f\u0440\u043e\u0448\u0438\u0432\u043a\u0430";
        ::CreateDirectoryW(base_.c_str(), nullptr);
        ::CreateDirectoryW(path_.c_str(), nullptr);
    }
    ~WideFolder() {
        for (const wchar_t* name : {L"\\x.txt", L"\\traffic.jsonl", L"\\out.txt",
                                    L"\\out-replay.txt", L"\\environment.jsonl"})
            ::DeleteFileW((path_ + name).c_str());
        for (int i = 0; i < 10; ++i)
            ::DeleteFileW((path_ + L"\\window-" + std::to_wstring(i) + L".txt").c_str());
        for (const wchar_t* name : {L"\\history.jsonl", L"\\FW_UpdateResult.txt"})
            ::DeleteFileW((base_ + name).c_str());
        ::RemoveDirectoryW(path_.c_str());
        ::RemoveDirectoryW(base_.c_str());
    }
    const std::wstring& Path() const { return path_; }
    const std::wstring& Base() const { return base_; }

  private:
    std::wstring base_;
    std::wstring path_;
};

// The program beside this test's, as the build lays them out.
std::wstring CliProgram() {
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring folder(self);
    folder.resize(folder.find_last_of(L"\\/") + 1);
    return folder + WideText(QTC_CLI_RELATIVE);
}

struct CliRun {
    bool ended = false;
    DWORD status = 0;
};

// The window's program, as the build lays it out.
std::wstring WindowProgram() {
    std::wstring program = CliProgram();
    program.resize(program.find_last_of(L"\\/") + 1);
    return program + WideText(QTC_WINDOW_RELATIVE);
}

// Runs the program with `arguments` (a wide command line after its name), standard output
// and error into `out`, and `recording` (when given) in its environment; bounded in time.
CliRun RunCli(const std::wstring& arguments, const std::wstring& out, const std::wstring& records,
              const wchar_t* recording = nullptr, const std::wstring& program = CliProgram()) {
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    const HANDLE file = ::CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = file;
    startup.hStdError = file;
    ::SetEnvironmentVariableW(L"QTC_TEST_RECORD_FOLDER", records.c_str());
    ::SetEnvironmentVariableW(L"QTC3300_RECORD", recording);
    std::wstring line = L"\"" + program + L"\" " + arguments;
    PROCESS_INFORMATION process{};
    const BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                          CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
    ::SetEnvironmentVariableW(L"QTC_TEST_RECORD_FOLDER", nullptr);
    ::SetEnvironmentVariableW(L"QTC3300_RECORD", nullptr);
    ::CloseHandle(file);
    CliRun run;
    EXPECT_TRUE(started) << "error " << ::GetLastError();
    if (!started) return run;
    if (::WaitForSingleObject(process.hProcess, 120000) == WAIT_OBJECT_0) {
        run.ended = true;
        ::GetExitCodeProcess(process.hProcess, &run.status);
    } else {
        ::TerminateProcess(process.hProcess, 99);
        ::WaitForSingleObject(process.hProcess, 10000);
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return run;
}

std::string Read(const std::wstring& path) {
    return ReadWholeFile(Utf8Text(path)).value_or("");
}

TEST(CliWideCommandLine, ResultFileAndRecordingInAFolderTheCodePageCannotHold) {
    WideFolder folder;
    const std::wstring result = folder.Path() + L"\\x.txt";
    const std::wstring traffic = folder.Path() + L"\\traffic.jsonl";
    const std::wstring out = folder.Path() + L"\\out.txt";
    // A controller that never comes back: a final failure, which writes the result file.
    const CliRun run = RunCli(L"--emulate noreturn --time-scale 100 --result-file \"" + result +
                                  L"\" --record \"" + traffic + L"\"",
                              out, folder.Base());
    const std::string output = Read(out);
    ASSERT_TRUE(run.ended) << output;
    EXPECT_EQ(run.status, 1u) << output;
    EXPECT_EQ(Read(result).rfind("FAIL\r\n", 0), 0u) << output;
    EXPECT_NE(Read(traffic).find("\"version\""), std::string::npos) << output;
    // Named back in UTF-8, byte for byte.
    std::string named = "result file: ";
    named += Utf8Text(result);
    EXPECT_NE(output.find(named), std::string::npos) << output;

    // The recording read back from there as an emulated controller, recorded again there
    // through the environment.
    const std::wstring again = folder.Path() + L"\\environment.jsonl";
    // An output file of its own: Wine may close the first child's handles only some time
    // after its end has been signalled.
    const std::wstring replay_out = folder.Path() + L"\\out-replay.txt";
    const CliRun replay = RunCli(L"--emulate \"replay:" + traffic + L"\" --time-scale 100",
                                 replay_out, folder.Base(), again.c_str());
    const std::string replayed = Read(replay_out);
    ASSERT_TRUE(replay.ended) << replayed;
    EXPECT_NE(replay.status, 5u) << replayed;
    EXPECT_EQ(replayed.find("cannot be read"), std::string::npos) << replayed;
    EXPECT_NE(Read(again).find("\"version\""), std::string::npos) << replayed;
}

// The support bundle in a folder the code page cannot hold: a zip made by the system's
// tar.exe, or, where there is none (Windows before 10, Wine), the files left in a folder
// for the operator to zip, and said so.
TEST(CliSupportBundle, ZipOrTheFilesLeftToZipByHand) {
    WideFolder folder;
    const std::wstring out = folder.Path() + L"\\out.txt";
    ASSERT_EQ(RunCli(L"--emulate noreturn --time-scale 100", out, folder.Base()).status, 1u);
    const std::wstring zip = folder.Path() + L"\\bundle.zip";
    // An output file of its own, as the replay's above.
    const std::wstring bundle_out = folder.Path() + L"\\out-replay.txt";
    const CliRun run =
        RunCli(L"--support-bundle \"" + zip + L"\" --emulate \"\"", bundle_out, folder.Base());
    const std::string output = Read(bundle_out);
    ASSERT_TRUE(run.ended) << output;
    const std::wstring kept = zip + L" files";
    if (run.status == 0) {
        EXPECT_EQ(Read(zip).rfind("PK", 0), 0u) << output;
        ::DeleteFileW(zip.c_str());
    } else {
        EXPECT_EQ(run.status, 1u) << output;
        EXPECT_NE(output.find("to be zipped by hand"), std::string::npos) << output;
        EXPECT_NE(Read(kept + L"\\history.jsonl").find("\"outcome\":\"failed\""), std::string::npos)
            << output;
        EXPECT_NE(Read(kept + L"\\manifest.txt").find("history.jsonl"), std::string::npos);
    }
    for (const wchar_t* name : {L"history.jsonl", L"FW_UpdateResult.txt", L"versions.txt",
                                L"controllers.json", L"manifest.txt"})
        ::DeleteFileW((kept + L"\\" + name).c_str());
    ::RemoveDirectoryW(kept.c_str());
}

// The help on Windows describes Windows: the console's close and the folders there, no
// signals and no Linux folders.
TEST(CliHelp, DescribesTheConsolesCloseAndTheWindowsFolders) {
    WideFolder folder;
    const std::wstring out = folder.Path() + L"\\out.txt";
    const CliRun run = RunCli(L"--help", out, folder.Base());
    const std::string help = Read(out);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.status, 0u);
    for (const char* said : {"Closing the console window", "logging off", "Ctrl-Break",
                             "%LOCALAPPDATA%\\QTC3300 FWUpdate", "129  ended by the console"})
        EXPECT_NE(help.find(said), std::string::npos) << said << "\n" << help;
    for (const char* unsaid : {"SIGTERM", "SIGHUP", "XDG_STATE_HOME", "/var/log"})
        EXPECT_EQ(help.find(unsaid), std::string::npos) << unsaid << "\n" << help;
}

// The window takes no arguments: a typo is refused on standard error before any window, as
// are the terminal front end's options.
TEST(WindowArguments, AnyArgumentIsAUsageErrorBeforeAWindow) {
    WideFolder folder;
    const struct {
        const wchar_t* arguments;
        const char* said;
    } cases[] = {
        {L"--foo", "qtc3300-fwupdate: unexpected argument '--foo'\n"},
        {L"/S", "unexpected argument '/S'"},
        {L"\"\"", "unexpected argument ''"},
        {L"--json --device x", "unexpected argument '--json'"},
        {L"\u041f\u0440\u043e", "unexpected argument '\xd0\x9f\xd1\x80\xd0\xbe'"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        // A file of its own each: Wine lets the last one go only a while after its program.
        const std::wstring out = folder.Path() + L"\\window-" + std::to_wstring(n++) + L".txt";
        const CliRun run = RunCli(c.arguments, out, folder.Base(), nullptr, WindowProgram());
        const std::string said = Read(out);
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.status, 5u);
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_NE(said.find("usage: qtc3300-fwupdate"), std::string::npos) << said;
    }
}

}  // namespace
}  // namespace qtc::platform
