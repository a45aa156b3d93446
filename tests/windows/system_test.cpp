/*
 * Exercises the Windows services against the running system: version and path, the guard against a
 * second copy, the sleep hold, file writing, and the resources linked into the module. Results are
 * checked by a second route where there is one, such as raw Win32 calls, standard streams, a child
 * process or the resource's own bytes. The power request tests pass in capture-free functions
 * instead, which report through globals that each test resets first. DialogControls decodes the
 * dialog resource for two comparisons, one with the portable page table and one with the page
 * written out in kPage.
 */
#include <gtest/gtest.h>

// clang-format off
#include "platform/windows/win32.h"
#include <commctrl.h>
// clang-format on

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "dialog_template.h"
#include "platform/file.h"
#include "platform/services.h"
#include "platform/trace.h"
#include "platform/windows/wide.h"
#include "platform/windows/windows_services.h"
#include "program_resources.h"

namespace qtc::platform {
namespace {

namespace fs = std::filesystem;

TEST(WindowsSystem, GivesAVersionAndTheProgramsOwnPath) {
    WindowsSystemInfo system;
    const auto version = system.WindowsVersion();
    ASSERT_TRUE(version.has_value());
    // Every Windows this runs on is at least XP's 5.1.
    EXPECT_GE(version->major * 100 + version->minor, 501u);
    const auto path = system.ProgramPath();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(fs::path(*path).filename(), "windows_platform_test.exe");
    // FolderOf keeps the trailing separator, so folder and file name join without adding one.
    // Holder builds its child's path the same way.
    EXPECT_EQ(FolderOf(*path) + "windows_platform_test.exe", *path);
}

TEST(WindowsInstance, TheSecondHolderSeesTheFirstUntilBothHaveClosed) {
    WindowsInstanceGuard guard;
    // Starts as the opposite of what is expected, so the false below has to be written by Create
    // and cannot be left over from here.
    bool existed = true;
    auto first = guard.Create("QTC3300_FW_UPDATE_TEST", existed);
    ASSERT_TRUE(first);
    EXPECT_FALSE(existed);
    auto second = guard.Create("QTC3300_FW_UPDATE_TEST", existed);
    ASSERT_TRUE(second);
    EXPECT_TRUE(existed);
    // Both handles must go before the third Create: a named kernel object lives until its last
    // handle is closed, and either one left open would be seen as another copy.
    first.reset();
    second.reset();
    auto again = guard.Create("QTC3300_FW_UPDATE_TEST", existed);
    ASSERT_TRUE(again);
    EXPECT_FALSE(existed);
}

// Runs the holder program beside this test; its exit code, or -1 when it did not end in time.
class Holder {
  public:
    // Both events exist before the child starts and are manual-reset: a signal stays set, so Ready
    // can be asked again, and the destructor may set quit after Exit already has.
    explicit Holder(const std::string& name)
        : ready_(::CreateEventA(nullptr, TRUE, FALSE, (name + "_READY").c_str())),
          quit_(::CreateEventA(nullptr, TRUE, FALSE, (name + "_QUIT").c_str())) {
        const auto self = WindowsSystemInfo().ProgramPath().value_or("");
        // The program's path is quoted because its folder may contain spaces. For the name N the
        // arguments are N, N_READY and N_QUIT.
        std::string command = "\"" + FolderOf(self) + "windows_instance_holder.exe\" " + name +
                              " " + name + "_READY " + name + "_QUIT";
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        // With no application name given, the system takes the program from the quoted start of
        // the command line. Handles are not inherited, so the events' names are passed instead.
        started_ = ::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                    nullptr, &startup, &process_) != 0;
    }
    // Asks the child to quit even when Exit was never reached, as after a failed ASSERT, and waits
    // before letting go of its handles. When the start failed there is no process to wait for, and
    // just the events are closed.
    ~Holder() {
        if (started_) {
            ::SetEvent(quit_);
            ::WaitForSingleObject(process_.hProcess, 30000);
            ::CloseHandle(process_.hProcess);
            ::CloseHandle(process_.hThread);
        }
        ::CloseHandle(ready_);
        ::CloseHandle(quit_);
    }
    bool Started() const { return started_; }
    // Waits up to 20 seconds for the child's signal; a timeout gives false.
    bool Ready() const { return ::WaitForSingleObject(ready_, 20000) == WAIT_OBJECT_0; }
    // Needs a started process. Quit is set before the wait, since a child waiting for it would
    // otherwise hold this up for the full 20 seconds. The process handle stays open for the
    // destructor, whose own wait then returns at once if the child has ended.
    int Exit() {
        ::SetEvent(quit_);
        if (::WaitForSingleObject(process_.hProcess, 20000) != WAIT_OBJECT_0) return -1;
        DWORD code = 0;
        ::GetExitCodeProcess(process_.hProcess, &code);
        return static_cast<int>(code);
    }

  private:
    HANDLE ready_;
    HANDLE quit_;
    // Filled in by CreateProcessA; its handles mean something only while started_ is true.
    PROCESS_INFORMATION process_{};
    bool started_ = false;
};

TEST(WindowsInstance, AnotherProcessSeesTheGuardAndLeavesItWhenItEnds) {
    // The process ID keeps two copies of this test, run side by side, from seeing each other's
    // guard.
    const std::string name = "QTC3300_FW_UPDATE_TEST_" + std::to_string(::GetCurrentProcessId());
    WindowsInstanceGuard guard;
    bool existed = true;
    {
        // The other process holds it: this one sees it, and sees it gone once that one ends.
        Holder holder(name);
        ASSERT_TRUE(holder.Started());
        ASSERT_TRUE(holder.Ready());
        // The handle Create returns is a temporary that is released within this statement. Were it
        // kept, the later Create would find this process's own guard and report another copy
        // although the child had ended.
        EXPECT_TRUE(guard.Create(name, existed));
        EXPECT_TRUE(existed);
        EXPECT_EQ(holder.Exit(), 0);
    }
    // Exit has already waited for the child's end, and a process's handles are closed with it, so
    // the name is free by now.
    auto mine = guard.Create(name, existed);
    ASSERT_TRUE(mine);
    EXPECT_FALSE(existed);
    // This one holds it: the other process ends at once as a second copy.
    Holder second(name);
    ASSERT_TRUE(second.Started());
    // The guard in `mine` is still held here, which is what makes the child give 3 rather than the
    // 0 it gave as the first holder.
    EXPECT_EQ(second.Exit(), 3);
}

TEST(WindowsInstance, AnyFailureToMakeTheMutexCountsAsAnotherCopy) {
    // An object of another kind under the name makes CreateMutexA fail, as an elevated
    // copy's mutex does for a copy that may not open it.
    const std::string name =
        "QTC3300_FW_UPDATE_TEST_EVENT_" + std::to_string(::GetCurrentProcessId());
    // Events and mutexes share one namespace of names, so this event is enough to make a mutex of
    // the same name impossible.
    HANDLE squatter = ::CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(squatter, nullptr);
    WindowsInstanceGuard guard;
    bool existed = false;
    {
        // A failure still yields a handle that tests true, with `existed` set, so a caller sees it
        // just as it sees a second copy. The inner scope releases that handle before the name is
        // tried again.
        auto handle = guard.Create(name, existed);
        EXPECT_TRUE(handle);
        EXPECT_TRUE(existed);
    }
    ::CloseHandle(squatter);
    auto mine = guard.Create(name, existed);
    ASSERT_TRUE(mine);
    EXPECT_FALSE(existed);
}

// The guard in the session and the machine-wide one: either held, or either name taken
// by another kind of object, is another copy, and the holder says which.
struct GuardCase {
    // Serves both as the test's name suffix and as part of the object name, so it must be letters
    // and digits.
    const char* name;
    const char* taken;  // the prefix of the name something else holds; null: none
    bool by_an_event;   // held by an object of another kind than a mutex
    // Also decides the expected `existed`: a non-null text means another copy must be reported,
    // and Holder must give exactly this text.
    const char* where;  // null: no other copy
};

void PrintTo(const GuardCase& c, std::ostream* out) {
    *out << c.name;
}

class WindowsInstanceGuards : public ::testing::TestWithParam<GuardCase> {};

TEST_P(WindowsInstanceGuards, CountAnyHolderOrFailureAsAnotherCopyAndSayWhich) {
    const auto& param = GetParam();
    // The case's name is part of the object name, so the cases cannot meet each other's objects:
    // the first one in process 1234 uses QTC3300_FW_UPDATE_TEST_GUARDS_Free_1234.
    const std::string name = std::string("QTC3300_FW_UPDATE_TEST_GUARDS_") + param.name + "_" +
                             std::to_string(::GetCurrentProcessId());
    HANDLE other = nullptr;
    if (param.taken) {
        const std::string taken = param.taken + name;
        // The mutex is created without being owned, so the guard has to go by the name's existence
        // and not by who has locked it.
        other = param.by_an_event ? ::CreateEventA(nullptr, TRUE, FALSE, taken.c_str())
                                  : ::CreateMutexA(nullptr, FALSE, taken.c_str());
        ASSERT_NE(other, nullptr);
    }
    WindowsInstanceGuard guard;
    // Set to the opposite of the expected answer: in the Free case `where` is null, so this starts
    // true and Create must turn it false.
    bool existed = !param.where;
    auto handle = guard.Create(name, existed);
    EXPECT_TRUE(handle);
    EXPECT_EQ(existed, param.where != nullptr);
    const auto holder = guard.Holder(name);
    if (param.where) {
        ASSERT_TRUE(holder.has_value());
        EXPECT_EQ(holder->where, param.where);
    } else {
        EXPECT_FALSE(holder.has_value());
    }
    // The guard's own handle goes first and the other object next; either one left open would make
    // the Create below report another copy.
    handle.reset();
    if (other) ::CloseHandle(other);
    // Once the other has gone the guard is this copy's, in both places.
    auto mine = guard.Create(name, existed);
    EXPECT_FALSE(existed);
    EXPECT_FALSE(guard.Holder(name).has_value());
    bool seen = false;
    // A second guard in the same process must see the first as well, since `mine` still holds the
    // names.
    WindowsInstanceGuard second;
    auto again = second.Create(name, seen);
    EXPECT_TRUE(seen);
}

// Error 6 is ERROR_INVALID_HANDLE, which CreateMutexA gives when the name belongs to another kind
// of object. The two prefixes tell the session's guard from the machine-wide one, so each text has
// to name the right place.
INSTANTIATE_TEST_SUITE_P(
    Guards, WindowsInstanceGuards,
    ::testing::Values(GuardCase{"Free", nullptr, false, nullptr},
                      GuardCase{"HeldInThisSession", "", false, "in this session"},
                      GuardCase{"HeldInAnotherSession", "Global\\", false, "in another session"},
                      GuardCase{"SessionNameTaken", "", true,
                                "its guard in this session cannot be made, error 6"},
                      GuardCase{"MachineNameTaken", "Global\\", true,
                                "the machine-wide guard cannot be made, error 6"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowsSleep, TheHoldKeepsTheSystemRequiredUntilItEnds) {
    std::string why_not;
    auto hold = WindowsSleepInhibitor().HoldOff("QTC3300 FWUpdate", "why", why_not);
    ASSERT_TRUE(hold) << why_not;
    // Each call gives the thread's state before it: the hold's, then the release's.
    const EXECUTION_STATE held = ES_CONTINUOUS | ES_SYSTEM_REQUIRED;
    // Reading the state also sets it, so this call passes the same flags back. Passing anything
    // less would clear the requirement here, and the check after the reset would no longer prove
    // that the hold released it.
    EXPECT_EQ(::SetThreadExecutionState(held), held);
    hold.reset();
    EXPECT_EQ(::SetThreadExecutionState(ES_CONTINUOUS),
              static_cast<EXECUTION_STATE>(ES_CONTINUOUS));
}

// The power request as the system is asked for it: system required, the update named as
// its reason, cleared and closed when the hold ends.
struct AskedRequest {
    std::wstring reason;
    // The calls in the order they came, as words, so that one comparison checks order, count and
    // arguments together.
    std::vector<std::string> course;
    HANDLE handle = nullptr;
};
AskedRequest asked_request;

TEST(WindowsSleep, AsksForAPowerRequestNamingTheUpdateForTheHoldsLength) {
    asked_request = {};
    // A real kernel handle, so that the hold can close it and the last check can find out whether
    // it did.
    asked_request.handle = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);  // any handle
    PowerRequestCalls calls;
    calls.create = [](PREASON_CONTEXT context) -> HANDLE {
        // The reason is a union, and its simple string may be read only under this flag. With any
        // other version or form `reason` stays empty and the comparison below fails.
        if (context->Version == POWER_REQUEST_CONTEXT_VERSION &&
            context->Flags == POWER_REQUEST_CONTEXT_SIMPLE_STRING)
            asked_request.reason = context->Reason.SimpleReasonString;
        asked_request.course.push_back("create");
        return asked_request.handle;
    };
    calls.set = [](HANDLE request, POWER_REQUEST_TYPE type) -> BOOL {
        // A wrong handle or request type is recorded as its own word, so it shows up in the
        // comparison of the course.
        asked_request.course.push_back(request == asked_request.handle &&
                                               type == PowerRequestSystemRequired
                                           ? "set system required"
                                           : "set other");
        return TRUE;
    };
    calls.clear = [](HANDLE request, POWER_REQUEST_TYPE type) -> BOOL {
        asked_request.course.push_back(request == asked_request.handle &&
                                               type == PowerRequestSystemRequired
                                           ? "clear system required"
                                           : "clear other");
        return TRUE;
    };
    std::string why_not;
    // The three escaped bytes are UTF-8 for U+2019 and must arrive as one wide character, which
    // shows that the text is converted as UTF-8. The inhibitor is a temporary, so the hold has to
    // manage its later clear without it.
    auto hold = WindowsSleepInhibitor(calls).HoldOff(
        "QTC3300 FWUpdate", "Updating the touch controller\xe2\x80\x99s firmware", why_not);
    ASSERT_TRUE(hold) << why_not;
    EXPECT_EQ(asked_request.reason,
              L"QTC3300 FWUpdate: Updating the touch controller\u2019s firmware");
    EXPECT_EQ(asked_request.course, (std::vector<std::string>{"create", "set system required"}));
    hold.reset();
    EXPECT_EQ(asked_request.course,
              (std::vector<std::string>{"create", "set system required", "clear system required"}));
    // Closed with the hold: the handle is no longer valid.
    EXPECT_FALSE(::CloseHandle(asked_request.handle));
}

// Keeps its own copy of each line, because the view passed in need not outlive the call. Readers
// of `lines` take the same mutex as Write.
class CapturedTrace : public TraceSink {
  public:
    void Write(std::string_view line) override {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

struct SuspendResume {
    // Points to the subscription passed at registration and is not a copy, so the test follows it
    // only while the hold is alive.
    const SuspendResumeSubscription* subscription = nullptr;
    DWORD flags = 0;
    int registered = 0;
    int unregistered = 0;
};
SuspendResume suspend_resume;

// While the hold lives, the machine's suspending and resuming are noted in the trace.
TEST(WindowsSleep, NotesASuspendAndAResumeWhileItHolds) {
    suspend_resume = {};
    PowerRequestCalls calls;
    calls.register_suspend_resume = [](HANDLE recipient, DWORD flags) -> HPOWERNOTIFY {
        // For a callback registration the recipient is not a window or service handle but a
        // pointer to the callback and its context.
        suspend_resume.subscription = static_cast<const SuspendResumeSubscription*>(recipient);
        suspend_resume.flags = flags;
        ++suspend_resume.registered;
        // The global's address serves as the registration token. The unregister function counts a
        // call only when the same token comes back.
        return reinterpret_cast<HPOWERNOTIFY>(&suspend_resume);
    };
    calls.unregister_suspend_resume = [](HPOWERNOTIFY registration) -> BOOL {
        if (registration == reinterpret_cast<HPOWERNOTIFY>(&suspend_resume))
            ++suspend_resume.unregistered;
        return TRUE;
    };
    CapturedTrace trace;
    auto services = Current();
    // Only the trace is replaced in the copied services. The sink is declared before `installed`,
    // so it is destroyed after it.
    services.trace = &trace;
    ScopedServices installed(services);
    std::string why_not;
    auto hold = WindowsSleepInhibitor(calls).HoldOff("QTC3300 FWUpdate", "why", why_not);
    ASSERT_TRUE(hold) << why_not;
    ASSERT_EQ(suspend_resume.registered, 1);
    EXPECT_EQ(suspend_resume.flags, 2u);  // DEVICE_NOTIFY_CALLBACK
    ASSERT_NE(suspend_resume.subscription, nullptr);
    ASSERT_NE(suspend_resume.subscription->callback, nullptr);
    // The test calls the callback itself, as the system would, so the machine need not really
    // suspend. The context is handed back exactly as it was registered.
    const auto callback = suspend_resume.subscription->callback;
    const PVOID context = suspend_resume.subscription->context;
    EXPECT_EQ(callback(context, PBT_APMSUSPEND, nullptr), static_cast<ULONG>(ERROR_SUCCESS));
    EXPECT_EQ(callback(context, PBT_APMRESUMEAUTOMATIC, nullptr),
              static_cast<ULONG>(ERROR_SUCCESS));
    {
        // The lock ends with this block, before the hold is released: Write takes the same
        // non-recursive mutex, so a line traced during the release would otherwise deadlock.
        std::lock_guard lock(trace.mutex);
        const auto has = [&](const std::string& line) {
            return std::find(trace.lines.begin(), trace.lines.end(), line) != trace.lines.end();
        };
        EXPECT_TRUE(has("the machine is suspending during the update"));
        EXPECT_TRUE(has("the machine has resumed during the update"));
    }
    // Counted for the update's history entry.
    EXPECT_EQ(hold->Suspends(), 1u);
    hold.reset();
    EXPECT_EQ(suspend_resume.unregistered, 1);
}

TEST(WindowsPower, GivesTheSystemsLineStatus) {
    const PowerStatus status = WindowsPowerSource().Read();
    // Whether the machine is on mains or battery is not known here, so each of the three defined
    // values passes.
    EXPECT_TRUE(status.ACLineStatus == PowerStatus::kOffline ||
                status.ACLineStatus == PowerStatus::kOnline ||
                status.ACLineStatus == PowerStatus::kUnknown);
}

TEST(WindowsSystem, FolderOfTakesEitherSeparator) {
    EXPECT_EQ(FolderOf("C:\\tools\\fw.exe"), "C:\\tools\\");
    EXPECT_EQ(FolderOf("C:/tools/fw.exe"), "C:/tools/");
    // A bare name gives an empty folder, so folder plus file name still makes a usable relative
    // path.
    EXPECT_EQ(FolderOf("fw.exe"), "");
}

// Reads in binary so that line ends are compared byte for byte. A file that cannot be opened gives
// an empty string, the same as an empty file.
std::string Contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(WindowsFile, ReplacesWhatTheFileHeldAndKeepsItWhenItCannotBeOpened) {
    // Of this process alone: another copy of the test may run beside it.
    const fs::path folder =
        fs::temp_directory_path() / ("qtc-windows-file-" + std::to_string(::GetCurrentProcessId()));
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directories(folder);
    const fs::path file = folder / "result.txt";
    { std::ofstream(file, std::ios::binary) << "an older and longer text"; }
    std::string why;
    // The new text has 6 bytes against the old one's 24, so a file written over without being
    // shortened would show the old tail.
    EXPECT_TRUE(ReplaceFileContents(file.string(), "FAIL\r\n", &why)) << why;
    EXPECT_EQ(Contents(file), "FAIL\r\n");

    // Held open without sharing by another program: it keeps what it held.
    HANDLE held = ::CreateFileA(file.string().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // Share mode 0 refuses other opens while the handle lives, so the replacement has to fail and
    // name the file in its reason.
    EXPECT_FALSE(ReplaceFileContents(file.string(), "other", &why));
    EXPECT_NE(why.find(file.string()), std::string::npos) << why;
    ::CloseHandle(held);
    // Read only after the handle is closed, because the same share mode would have refused this
    // open too.
    EXPECT_EQ(Contents(file), "FAIL\r\n");
    fs::remove_all(folder, ignored);
}

TEST(WindowsFile, AFolderTheCodePageCannotNameStillGetsItsRecordsAndAFolderIsNoFile) {
    const std::wstring wide =
        (fs::temp_directory_path() / L"\u041f\u0440\u043e\u0448\u0438\u0432\u043a\u0430").wstring();
    std::error_code ignored;
    fs::remove_all(fs::path(wide), ignored);
    // The functions under test get the path as UTF-8, while the checks below go through the wide
    // path, so a wrong conversion would leave the files where the checks do not look.
    const std::string folder = Utf8Text(wide);
    std::string why;
    ASSERT_TRUE(PrepareFolder(folder, true, &why)) << why;
    const std::string file = folder + "\\FW_UpdateResult.txt";
    // Asked before the file exists. The count of two files further down shows that neither this
    // question nor the writing leaves a temporary file behind.
    EXPECT_TRUE(CanReplaceFile(file, &why)) << why;
    ASSERT_TRUE(ReplaceFileContents(file, "FAIL\r\n", &why)) << why;
    EXPECT_EQ(Contents(fs::path(wide) / L"FW_UpdateResult.txt"), "FAIL\r\n");
    ASSERT_TRUE(AppendToFile(folder + "\\history.jsonl", "{}\n", &why)) << why;
    EXPECT_EQ(ReadWholeFile(folder + "\\history.jsonl"), "{}\n");
    // Nothing but the two files is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(wide)), fs::directory_iterator()), 2);

    EXPECT_FALSE(CanReplaceFile(folder, &why));
    EXPECT_EQ(why, folder + " is a folder");
    EXPECT_FALSE(ReplaceFileContents(folder, "FAIL\r\n", &why));
    // A missing folder is reported, not created, and the reason names it with its trailing
    // separator.
    EXPECT_FALSE(CanReplaceFile(folder + "\\missing\\r.txt", &why));
    EXPECT_EQ(why, "the folder " + folder + "\\missing\\ does not exist");
    fs::remove_all(fs::path(wide), ignored);
}

// After a torn last line, both appenders begin a line of their own; the recording is
// opened as the records are: emptied when it is ours, never a folder, a device or a file
// with another name.
TEST(WindowsFile, AppendsBeginAfterATornLineAndTheRecordingIsOpenedAsTheRecordsAre) {
    const fs::path folder = fs::temp_directory_path() /
                            ("qtc-windows-append-" + std::to_string(::GetCurrentProcessId()));
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directories(folder);
    const std::string history = (folder / "history.jsonl").string();
    std::string why;
    ASSERT_TRUE(AppendToFile(history, "{\"one\":1}\n", &why)) << why;
    { std::ofstream(history, std::ios::binary | std::ios::app) << "{\"to"; }
    // The file ends in a piece without a line end, so the append has to put one first. The torn
    // piece then spoils only its own line, and the new record can be read whole.
    ASSERT_TRUE(AppendToFile(history, "{\"two\":2}\n", &why)) << why;
    { std::ofstream(history, std::ios::binary | std::ios::app) << "{\"th"; }
    const auto held = HeldAppendFile::Open(history, &why);
    ASSERT_TRUE(held) << why;
    const std::string_view piece = "{\"three\":3}\n";
    // The first append follows a torn piece and needs a line end before it; the second follows a
    // whole line and must not add one, or an empty line would appear in the comparison below.
    ASSERT_TRUE(held->AppendNow(&piece, 1));
    ASSERT_TRUE(held->AppendNow(&piece, 1));
    // `held` is still open at this point, so it has to let other readers open the file.
    EXPECT_EQ(Contents(history),
              "{\"one\":1}\n{\"to\n{\"two\":2}\n{\"th\n{\"three\":3}\n{\"three\":3}\n");
    EXPECT_TRUE(CanAppendToFile(history, 4096, &why)) << why;

    const std::string recording = (folder / "session.jsonl").string();
    { std::ofstream(recording, std::ios::binary) << std::string(1000, 'x'); }
    // The file held 1000 bytes and must end with 3. The line end has to stay a single byte as
    // well, so the stream may not translate it.
    std::FILE* stream = OpenStreamForWriting(recording, &why);
    ASSERT_TRUE(stream) << why;
    std::fputs("{}\n", stream);
    std::fclose(stream);
    EXPECT_EQ(Contents(recording), "{}\n");
    const struct {
        std::string path;
        std::string reason;
    } refused[] = {
        {folder.string(), " is a folder"},
        {"NUL", " is not a regular file"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.path);
        EXPECT_FALSE(OpenStreamForWriting(c.path, &why));
        EXPECT_EQ(why, c.path + c.reason);
    }
    const std::string second = (folder / "second.jsonl").string();
    // Skipped where the file system cannot make hard links. Emptying the file through its second
    // name would also empty the recording, so the last check in this block looks at the first
    // name.
    if (::CreateHardLinkA(second.c_str(), recording.c_str(), nullptr)) {
        EXPECT_FALSE(OpenStreamForWriting(second, &why));
        EXPECT_EQ(why, second + " has other names (hard links)");
        EXPECT_FALSE(CanAppendToFile(second, 0, &why));
        EXPECT_EQ(Contents(recording), "{}\n");
    }
    fs::remove_all(folder, ignored);
}

TEST(WindowsResources, TheModuleHoldsTheSameImageAsTheCompiledTable) {
    ModuleResources module;
    const auto linked = module.Find("FWBIN", 133);
    const auto compiled = resources::ProgramResources().Find("FWBIN", 133);
    ASSERT_TRUE(linked.has_value());
    ASSERT_TRUE(compiled.has_value());
    // The form of std::equal with both ends compares the lengths too, so an image that is merely
    // the start of the other does not pass.
    EXPECT_TRUE(std::equal(linked->begin(), linked->end(), compiled->begin(), compiled->end()));
    EXPECT_FALSE(module.Find("FWBIN", 134).has_value());
    EXPECT_FALSE(module.Find("FWBIN", 0).has_value());
}

// The controls of a DIALOGEX resource: id, position, class, text and style, in order.
struct ResourceControl {
    // -1 for a label without an ID of its own; the resource stores it as 0xFFFFFFFF.
    int id;
    // In dialog units, as the resource stores them, not in pixels.
    int x, y, width, height;
    std::string window_class;  // "#130" for an ordinal (a predefined class)
    std::string text;
    std::uint32_t style = 0;
};

struct ResourceDialog {
    std::string caption;
    std::string font;
    int font_points = 0;
};

// Walks the template by offset: a fixed header, then fields of varying length, then the controls.
// The bytes must be a whole DIALOGEX with font fields, since the offsets are followed without
// regard to the span's size. `dialog` may be null when only the controls are wanted.
std::vector<ResourceControl> DialogControls(std::span<const std::uint8_t> bytes, int& width,
                                            int& height, ResourceDialog* dialog = nullptr) {
    const std::uint8_t* p = bytes.data();
    auto word = [&](std::size_t at) { return static_cast<int>(p[at] | (p[at + 1] << 8)); };
    auto sword = [&](std::size_t at) {
        return static_cast<int>(static_cast<std::int16_t>(word(at)));
    };
    // The top byte is widened to unsigned before the shift, because a style with bit 31 set, such
    // as WS_POPUP, does not fit in an int.
    auto dword = [&](std::size_t at) {
        return static_cast<std::uint32_t>(p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) |
                                          (static_cast<std::uint32_t>(p[at + 3]) << 24));
    };
    // A name or ordinal: 0xFFFF and a number, or a zero-ended wide string (ASCII here).
    auto read_sz_or_ord = [&](std::size_t& at) {
        std::string text;
        if (word(at) == 0xFFFF) {
            text = "#" + std::to_string(word(at + 2));
            at += 4;
            return text;
        }
        while (word(at) != 0) {
            text += static_cast<char>(word(at));
            at += 2;
        }
        at += 2;
        return text;
    };
    EXPECT_EQ(word(0), 1);       // dlgVer
    EXPECT_EQ(word(2), 0xFFFF);  // a DIALOGEX
    const int count = word(16);
    width = sword(22);
    height = sword(24);
    std::size_t at = 26;
    // The menu and class are not kept but must still be read, since their lengths decide where the
    // caption begins.
    read_sz_or_ord(at);  // menu
    read_sz_or_ord(at);  // class
    const std::string caption = read_sz_or_ord(at);
    const int points = word(at);
    at += 6;  // point size, weight, italic and charset
    const std::string font = read_sz_or_ord(at);
    if (dialog) *dialog = {caption, font, points};
    std::vector<ResourceControl> controls;
    for (int i = 0; i < count; ++i) {
        // Each control starts on a 4-byte boundary counted from the start of the resource: 65
        // becomes 68, and 68 stays as it is.
        at = (at + 3) & ~std::size_t{3};
        ResourceControl c{static_cast<int>(static_cast<std::int32_t>(dword(at + 20))),
                          sword(at + 12), sword(at + 14), sword(at + 16), sword(at + 18)};
        c.style = dword(at + 8);
        at += 24;
        c.window_class = read_sz_or_ord(at);
        c.text = read_sz_or_ord(at);
        // The word counts the bytes of data after it, not itself, so a control without any moves
        // on by 2.
        at += 2 + word(at);  // creation data
        controls.push_back(c);
    }
    return controls;
}

TEST(WindowsResources, TheDialogAndTheIconAreThereAndTheDialogMatchesThePage) {
    ModuleResources module;
    EXPECT_TRUE(module.Find("#14", resources::kProgramIcon).has_value());  // the icon group
    // "#5" is the predefined type number of dialogs, as "#14" above is that of icon groups.
    const auto dialog = module.Find("#5", 129);
    ASSERT_TRUE(dialog.has_value());
    int width = 0;
    int height = 0;
    const auto controls = DialogControls(*dialog, width, height);
    const auto& page = resources::UpdatePageTemplate();
    EXPECT_EQ(width, page.width);
    EXPECT_EQ(height, page.height);
    // Fatal on purpose: the loop indexes both lists with the same number.
    ASSERT_EQ(controls.size(), page.controls.size());
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const auto& want = page.controls[i];
        SCOPED_TRACE("control " + std::to_string(i));
        EXPECT_EQ(controls[i].id, want.id);
        EXPECT_EQ(controls[i].x, want.x);
        EXPECT_EQ(controls[i].y, want.y);
        EXPECT_EQ(controls[i].width, want.width);
        EXPECT_EQ(controls[i].height, want.height);
    }
}

}  // namespace
}  // namespace qtc::platform

namespace qtc::platform {
namespace {

// The update page as the program's users know it, written down here on its own rather than
// taken from the portable table, so that a fault in both copies is seen too.
enum class Kind { kLeft, kCentredSunken, kRight, kBar, kSmoothBar };

struct PageControl {
    int id;
    Kind kind;
    const char* text;
    int x, y, width, height;
};

// In the resource's own order, since entry i is compared with control i. Adding or moving a
// control in the dialog means changing the same place here.
constexpr PageControl kPage[] = {
    {1000, Kind::kLeft, "N/A", 35, 7, 8, 8},
    {1001, Kind::kLeft, "N/A", 46, 7, 8, 8},
    {1002, Kind::kLeft, "N/A", 57, 7, 8, 8},
    {1013, Kind::kLeft, "N/A", 83, 7, 8, 8},
    {1011, Kind::kLeft, "N/A", 98, 7, 8, 8},
    {1012, Kind::kLeft, "N/A", 114, 7, 8, 8},
    {1023, Kind::kCentredSunken,
     "The software is going to update the firmware of multitouch digitizer.\nDo not touch the "
     "screen and turn off your computer during the process.",
     16, 20, 394, 51},
    {-1, Kind::kLeft, "Erase :", 14, 78, 64, 8},
    {1009, Kind::kLeft, "0 %", 82, 78, 30, 8},
    {1007, Kind::kBar, "", 13, 88, 402, 7},
    {-1, Kind::kLeft, "Download :", 14, 97, 64, 8},
    {1010, Kind::kLeft, "0 %", 82, 97, 30, 8},
    {1008, Kind::kBar, "", 13, 107, 402, 7},
    {1015, Kind::kSmoothBar, "", 13, 117, 401, 6},
    {1017, Kind::kRight, "-", 7, 131, 414, 8},
};

// The parameter is an index into kPage, so each control is a test of its own and one wrong control
// does not hide the rest.
class WindowsPageTemplate : public ::testing::TestWithParam<std::size_t> {
  protected:
    void SetUp() override {
        const auto bytes = ModuleResources().Find("#5", 129);
        ASSERT_TRUE(bytes.has_value());
        int width = 0;
        int height = 0;
        controls_ = DialogControls(*bytes, width, height, &dialog_);
        EXPECT_EQ(width, 428);
        EXPECT_EQ(height, 148);
        // A fatal failure in SetUp keeps the test body from running, so the body can index
        // controls_ by its parameter without checking.
        ASSERT_EQ(controls_.size(), std::size(kPage));
    }
    std::vector<ResourceControl> controls_;
    ResourceDialog dialog_;
};

TEST_P(WindowsPageTemplate, TheResourceHoldsThePagesControl) {
    EXPECT_EQ(dialog_.caption, "Update");
    EXPECT_EQ(dialog_.font, "System");
    EXPECT_EQ(dialog_.font_points, 10);
    const auto& want = kPage[GetParam()];
    const auto& got = controls_[GetParam()];
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.text, want.text);
    // Compared as one array so that a failure prints all four numbers together.
    EXPECT_EQ((std::array{got.x, got.y, got.width, got.height}),
              (std::array{want.x, want.y, want.width, want.height}));
    EXPECT_TRUE(got.style & WS_CHILD);
    EXPECT_TRUE(got.style & WS_VISIBLE);
    const bool bar = want.kind == Kind::kBar || want.kind == Kind::kSmoothBar;
    if (bar) {
        // Class names are case-blind; the resource compiler writes them in capitals.
        EXPECT_EQ(::lstrcmpiA(got.window_class.c_str(), PROGRESS_CLASSA), 0) << got.window_class;
        EXPECT_TRUE(got.style & WS_BORDER);
        EXPECT_EQ((got.style & PBS_SMOOTH) != 0, want.kind == Kind::kSmoothBar);
    } else {
        EXPECT_EQ(got.window_class, "#130");  // the predefined static class
        // The type is a number in the low bits and not a set of flags. SS_LEFT is 0, so it can be
        // recognised only by masking and comparing.
        const std::uint32_t alignment = got.style & SS_TYPEMASK;
        EXPECT_EQ(alignment, want.kind == Kind::kCentredSunken ? SS_CENTER
                             : want.kind == Kind::kRight       ? SS_RIGHT
                                                               : SS_LEFT);
        EXPECT_EQ((got.style & SS_SUNKEN) != 0, want.kind == Kind::kCentredSunken);
        EXPECT_FALSE(got.style & WS_BORDER);
    }
}

INSTANTIATE_TEST_SUITE_P(Controls, WindowsPageTemplate,
                         ::testing::Range<std::size_t>(0, std::size(kPage)), [](const auto& info) {
                             // A test name may not contain a minus sign, so -1 becomes "none". Two
                             // labels have that ID, and the index in front keeps them apart:
                             // Control7_none and Control10_none.
                             const int id = kPage[info.param].id;
                             return "Control" + std::to_string(info.param) + "_" +
                                    (id < 0 ? std::string("none") : std::to_string(id));
                         });

}  // namespace
}  // namespace qtc::platform
