#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dialog_template.h"
#include "platform/file.h"
#include "platform/windows/wide.h"
#include "platform/windows/win32.h"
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
    EXPECT_EQ(FolderOf(*path) + "windows_platform_test.exe", *path);
}

TEST(WindowsInstance, TheSecondHolderSeesTheFirstUntilBothHaveClosed) {
    WindowsInstanceGuard guard;
    bool existed = true;
    auto first = guard.Create("QTC3300_FW_UPDATE_TEST", existed);
    ASSERT_TRUE(first);
    EXPECT_FALSE(existed);
    auto second = guard.Create("QTC3300_FW_UPDATE_TEST", existed);
    ASSERT_TRUE(second);
    EXPECT_TRUE(existed);
    first.reset();
    second.reset();
    auto again = guard.Create("QTC3300_FW_UPDATE_TEST", existed);
    ASSERT_TRUE(again);
    EXPECT_FALSE(existed);
}

// Runs the holder program beside this test; its exit code, or -1 when it did not end in time.
class Holder {
  public:
    explicit Holder(const std::string& name)
        : ready_(::CreateEventA(nullptr, TRUE, FALSE, (name + "_READY").c_str())),
          quit_(::CreateEventA(nullptr, TRUE, FALSE, (name + "_QUIT").c_str())) {
        const auto self = WindowsSystemInfo().ProgramPath().value_or("");
        std::string command = "\"" + FolderOf(self) + "windows_instance_holder.exe\" " + name +
                              " " + name + "_READY " + name + "_QUIT";
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        started_ = ::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                    nullptr, &startup, &process_) != 0;
    }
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
    bool Ready() const { return ::WaitForSingleObject(ready_, 20000) == WAIT_OBJECT_0; }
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
    PROCESS_INFORMATION process_{};
    bool started_ = false;
};

TEST(WindowsInstance, AnotherProcessSeesTheGuardAndLeavesItWhenItEnds) {
    const std::string name = "QTC3300_FW_UPDATE_TEST_" + std::to_string(::GetCurrentProcessId());
    WindowsInstanceGuard guard;
    bool existed = true;
    {
        // The other process holds it: this one sees it, and sees it gone once that one ends.
        Holder holder(name);
        ASSERT_TRUE(holder.Started());
        ASSERT_TRUE(holder.Ready());
        EXPECT_TRUE(guard.Create(name, existed));
        EXPECT_TRUE(existed);
        EXPECT_EQ(holder.Exit(), 0);
    }
    auto mine = guard.Create(name, existed);
    ASSERT_TRUE(mine);
    EXPECT_FALSE(existed);
    // This one holds it: the other process ends at once as a second copy.
    Holder second(name);
    ASSERT_TRUE(second.Started());
    EXPECT_EQ(second.Exit(), 3);
}

TEST(WindowsPower, GivesTheSystemsLineStatus) {
    const PowerStatus status = WindowsPowerSource().Read();
    EXPECT_TRUE(status.ACLineStatus == PowerStatus::kOffline ||
                status.ACLineStatus == PowerStatus::kOnline ||
                status.ACLineStatus == PowerStatus::kUnknown);
}

TEST(WindowsSystem, FolderOfTakesEitherSeparator) {
    EXPECT_EQ(FolderOf("C:\\tools\\fw.exe"), "C:\\tools\\");
    EXPECT_EQ(FolderOf("C:/tools/fw.exe"), "C:/tools/");
    EXPECT_EQ(FolderOf("fw.exe"), "");
}

std::string Contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(WindowsFile, ReplacesWhatTheFileHeldAndKeepsItWhenItCannotBeOpened) {
    const fs::path folder = fs::temp_directory_path() / "qtc-windows-file";
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directories(folder);
    const fs::path file = folder / "result.txt";
    { std::ofstream(file, std::ios::binary) << "an older and longer text"; }
    std::string why;
    EXPECT_TRUE(ReplaceFileContents(file.string(), "FAIL\r\n", &why)) << why;
    EXPECT_EQ(Contents(file), "FAIL\r\n");

    // Held open without sharing by another program: it keeps what it held.
    HANDLE held = ::CreateFileA(file.string().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(ReplaceFileContents(file.string(), "other", &why));
    EXPECT_NE(why.find(file.string()), std::string::npos) << why;
    ::CloseHandle(held);
    EXPECT_EQ(Contents(file), "FAIL\r\n");
    fs::remove_all(folder, ignored);
}

TEST(WindowsFile, AFolderTheCodePageCannotNameStillGetsItsRecordsAndAFolderIsNoFile) {
    const std::wstring wide =
        (fs::temp_directory_path() / L"\u041f\u0440\u043e\u0448\u0438\u0432\u043a\u0430").wstring();
    std::error_code ignored;
    fs::remove_all(fs::path(wide), ignored);
    const std::string folder = Utf8Text(wide);
    std::string why;
    ASSERT_TRUE(PrepareFolder(folder, true, &why)) << why;
    const std::string file = folder + "\\FW_UpdateResult.txt";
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
    EXPECT_FALSE(CanReplaceFile(folder + "\\missing\\r.txt", &why));
    EXPECT_EQ(why, "the folder " + folder + "\\missing\\ does not exist");
    fs::remove_all(fs::path(wide), ignored);
}

TEST(WindowsResources, TheModuleHoldsTheSameImageAsTheCompiledTable) {
    ModuleResources module;
    const auto linked = module.Find("FWBIN", 133);
    const auto compiled = resources::ProgramResources().Find("FWBIN", 133);
    ASSERT_TRUE(linked.has_value());
    ASSERT_TRUE(compiled.has_value());
    EXPECT_TRUE(std::equal(linked->begin(), linked->end(), compiled->begin(), compiled->end()));
    EXPECT_FALSE(module.Find("FWBIN", 134).has_value());
    EXPECT_FALSE(module.Find("FWBIN", 0).has_value());
}

// The controls of a DIALOGEX resource: id and position, in order.
struct ResourceControl {
    int id;
    int x, y, width, height;
};

std::vector<ResourceControl> DialogControls(std::span<const std::uint8_t> bytes, int& width,
                                            int& height) {
    const std::uint8_t* p = bytes.data();
    auto word = [&](std::size_t at) { return static_cast<int>(p[at] | (p[at + 1] << 8)); };
    auto sword = [&](std::size_t at) {
        return static_cast<int>(static_cast<std::int16_t>(word(at)));
    };
    // A name or ordinal: 0xFFFF and a number, or a zero-ended wide string.
    auto skip_sz_or_ord = [&](std::size_t at) {
        if (word(at) == 0xFFFF) return at + 4;
        while (word(at) != 0) at += 2;
        return at + 2;
    };
    EXPECT_EQ(word(0), 1);       // dlgVer
    EXPECT_EQ(word(2), 0xFFFF);  // a DIALOGEX
    const int count = word(16);
    width = sword(22);
    height = sword(24);
    std::size_t at = 26;
    at = skip_sz_or_ord(at);  // menu
    at = skip_sz_or_ord(at);  // class
    at = skip_sz_or_ord(at);  // caption
    at += 6;                  // point size, weight, italic and charset
    at = skip_sz_or_ord(at);  // typeface
    std::vector<ResourceControl> controls;
    for (int i = 0; i < count; ++i) {
        at = (at + 3) & ~std::size_t{3};
        ResourceControl c{static_cast<int>(static_cast<std::int32_t>(
                              p[at + 20] | (p[at + 21] << 8) | (p[at + 22] << 16) |
                              (static_cast<std::uint32_t>(p[at + 23]) << 24))),
                          sword(at + 12), sword(at + 14), sword(at + 16), sword(at + 18)};
        controls.push_back(c);
        at += 24;
        at = skip_sz_or_ord(at);  // class
        at = skip_sz_or_ord(at);  // title
        at += 2 + word(at);       // creation data
    }
    return controls;
}

TEST(WindowsResources, TheDialogAndTheIconAreThereAndTheDialogMatchesThePage) {
    ModuleResources module;
    EXPECT_TRUE(module.Find("#14", resources::kProgramIcon).has_value());  // the icon group
    const auto dialog = module.Find("#5", 129);
    ASSERT_TRUE(dialog.has_value());
    int width = 0;
    int height = 0;
    const auto controls = DialogControls(*dialog, width, height);
    const auto& page = resources::UpdatePageTemplate();
    EXPECT_EQ(width, page.width);
    EXPECT_EQ(height, page.height);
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
