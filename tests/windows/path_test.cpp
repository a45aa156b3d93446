// Paths as the system's wide calls take them, and the making of a record folder, answered
// as a system with folders the user may not list answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/windows/wide.h"

namespace qtc::platform {
namespace {

namespace fs = std::filesystem;

// `prefix` and then as many x as make `length` characters.
std::string Padded(const std::string& prefix, std::size_t length) {
    // The lengths are unsigned, so without the comparison a prefix longer than `length` would wrap
    // to a huge count. Such a prefix comes back uncut. Padded("C:\\f\\", 247) is 5 characters and
    // 242 x.
    return prefix + std::string(length > prefix.size() ? length - prefix.size() : 0, 'x');
}

// Widens byte by byte, which is right for ASCII only; the case with a Cyrillic letter spells out
// its wide text instead.
std::wstring Wide(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

std::wstring CurrentFolder() {
    // Zeroed, so that a call that writes nothing leaves an empty text, which the check before
    // back() then lets through.
    wchar_t folder[MAX_PATH] = {};
    ::GetCurrentDirectoryW(MAX_PATH, folder);
    std::wstring text = folder;
    // A drive's root already ends in a backslash, other folders do not; either way a relative path
    // can be joined on directly.
    if (!text.empty() && text.back() != L'\\') text += L'\\';
    return text;
}

struct SystemPathCase {
    const char* name;
    // UTF-8, as the program holds it.
    std::string path;
    std::wstring expected;
};

void PrintTo(const SystemPathCase& c, std::ostream* out) {
    *out << c.name;
}

// The long relative case is built from the current folder, so that folder must not change between
// the making of the cases and the test.
std::vector<SystemPathCase> SystemPathCases() {
    // A folder's path leaves room for an 8.3 name within MAX_PATH.
    const std::size_t bound = 248;
    // The system takes an extended path literally, so `/` has to be turned and `..` resolved
    // before the prefix goes on; short paths pass unchanged. In LongWithDotDot the prefix shrinks
    // from 13 characters to 5, so 248 + 20 becomes 248 + 12. AShare loses its two leading
    // backslashes to the UNC prefix, hence 248 - 2. AlreadyExtended must not get a second prefix.
    return {
        {"AShortDrivePath", "C:\\short\\r.txt", L"C:\\short\\r.txt"},
        {"ShortWithForwardSlashes", "C:/short/r.txt", L"C:/short/r.txt"},
        {"JustUnderTheBound", Padded("C:\\f\\", bound - 1), Wide(Padded("C:\\f\\", bound - 1))},
        {"AtTheBound", Padded("C:\\f\\", bound), Wide("\\\\?\\" + Padded("C:\\f\\", bound))},
        {"PastMaxPath", Padded("C:\\f\\", MAX_PATH + 1),
         Wide("\\\\?\\" + Padded("C:\\f\\", MAX_PATH + 1))},
        {"LongWithForwardSlashes", Padded("C:/f/", bound),
         Wide("\\\\?\\" + Padded("C:\\f\\", bound))},
        {"LongWithDotDot", Padded("C:\\gone\\..\\f\\", bound + 20),
         Wide("\\\\?\\" + Padded("C:\\f\\", bound + 12))},
        {"AShare", Padded("\\\\server\\share\\f\\", bound),
         Wide("\\\\?\\UNC\\" + Padded("server\\share\\f\\", bound - 2))},
        {"AlreadyExtended", Padded("\\\\?\\C:\\f\\", bound + 4),
         Wide(Padded("\\\\?\\C:\\f\\", bound + 4))},
        {"ADevice", "\\\\.\\pipe\\qtc", L"\\\\.\\pipe\\qtc"},
        {"AShortRelativePath", "records\\r.txt", L"records\\r.txt"},
        {"ALongRelativePath", Padded("records\\", bound),
         L"\\\\?\\" + CurrentFolder() + Wide(Padded("records\\", bound))},
        // Names are UTF-8 inside the program.
        {"NonAscii", "C:\\\xd0\x9f\\r.txt", L"C:\\\u041f\\r.txt"},
    };
}

class WindowsSystemPath : public ::testing::TestWithParam<SystemPathCase> {};

TEST_P(WindowsSystemPath, IsPlainBelowTheBoundAndExtendedFromItOn) {
    EXPECT_EQ(SystemPath(GetParam().path), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Paths, WindowsSystemPath, ::testing::ValuesIn(SystemPathCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WindowsPathRoot, IsTheDriveOrTheShare) {
    // The root includes its closing separator where there is one: `\\server\share` is 2 + 6 + 1 +
    // 5 = 14, and 15 with the backslash after it. An extended prefix counts as well, so `\\?\C:\`
    // is 4 + 3 = 7. A relative path has no root.
    const std::pair<const char*, std::size_t> cases[] = {
        {"C:\\a\\b", 3},
        {"C:/a", 3},
        {"C:", 2},
        {"\\\\server\\share\\a", 15},
        {"\\\\server\\share", 14},
        {"\\\\?\\C:\\a", 7},
        {"\\\\?\\UNC\\server\\share\\a", 21},
        {"a\\b", 0},
        {"\\a", 1},
    };
    for (const auto& [path, root] : cases) EXPECT_EQ(RootLength(path), root) << path;
}

// A folder-making call that answers as the system is told to, and notes what it is asked.
enum class Answer { kAsTheSystem, kDeniedWhereThere, kDeniedEverywhere, kWriteProtected, kMade };
// MakeFolder is handed over as a plain function pointer with no room for context, so its
// instructions and its notes live in these two globals. Each test sets them before the call and
// puts the answer back after it.
Answer answer = Answer::kAsTheSystem;
std::vector<std::wstring> asked;

BOOL WINAPI MakeFolder(LPCWSTR path, LPSECURITY_ATTRIBUTES security) {
    // Noted before the answer is chosen, so refused folders are on the list too.
    asked.emplace_back(path);
    // Looked up before anything is made. A plain file counts as there, just as a folder does.
    const bool there = ::GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
    switch (answer) {
        case Answer::kAsTheSystem:
            return ::CreateDirectoryW(path, security);
        case Answer::kDeniedWhereThere:
            // Missing folders are really made; one that exists is answered with access denied
            // instead of the usual "already exists".
            if (!there) return ::CreateDirectoryW(path, security);
            ::SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        case Answer::kDeniedEverywhere:
            ::SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        case Answer::kWriteProtected:
            // On something that exists the system gives its own answer; only a new folder meets
            // the write protection.
            if (there) return ::CreateDirectoryW(path, security);
            ::SetLastError(ERROR_WRITE_PROTECT);
            return FALSE;
        case Answer::kMade:
            // Claims success and makes nothing, so a test can name drives and shares that do not
            // exist.
            return TRUE;
    }
    return FALSE;
}

// Removes a tree that may go deeper than MAX_PATH, through the extended form.
void RemoveTree(const std::wstring& extended) {
    // Works from the bottom up, because RemoveDirectoryW takes only an empty folder. The search
    // handle is closed before that call, as an open one would keep the folder in use.
    WIN32_FIND_DATAW entry;
    const HANDLE find = ::FindFirstFileW((extended + L"\\*").c_str(), &entry);
    // A folder that is not there ends up here as well: the loop is passed over and the failure of
    // the last call ignored, so removing nothing is allowed.
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            // The listing also names the folder itself and its parent, which are not entries to
            // remove.
            if (name == L"." || name == L"..") continue;
            const std::wstring child = extended + L"\\" + name;
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(child);
            } else {
                ::DeleteFileW(child.c_str());
            }
        } while (::FindNextFileW(find, &entry));
        ::FindClose(find);
    }
    ::RemoveDirectoryW(extended.c_str());
}

// A folder of its own for one test, removed with all its contents at the end of the scope, also
// when a failed ASSERT leaves the test early.
class TemporaryFolder {
  public:
    TemporaryFolder() {
        // Process id and tick count keep runs apart, the serial number keeps apart two folders
        // made within one tick.
        path_ = (fs::temp_directory_path() /
                 ("qtc-folders-" + std::to_string(::GetCurrentProcessId()) + "-" +
                  std::to_string(::GetTickCount64()) + "-" + std::to_string(++serial_)))
                    .string();
        // Clears whatever an earlier run may have left under the same name, so the test starts
        // with an empty folder.
        RemoveTree(Extended());
        ::CreateDirectoryA(path_.c_str(), nullptr);
    }
    ~TemporaryFolder() { RemoveTree(Extended()); }
    // A copy would remove the same tree while the other still used it.
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::string& Path() const { return path_; }

  private:
    // The extended form lets the removal reach folders that a test has made deeper than MAX_PATH.
    std::wstring Extended() const { return L"\\\\?\\" + WideText(path_); }
    static inline int serial_ = 0;
    std::string path_;
};

struct MakingCase {
    const char* name;
    // In force during the call under test only.
    Answer answer;
    bool file_in_the_way;  // a plain file where the first new folder goes
    bool made;
    const char* why;  // {} for the base folder; empty when made
};

void PrintTo(const MakingCase& c, std::ostream* out) {
    *out << c.name;
}

class WindowsPrepareFolder : public ::testing::TestWithParam<MakingCase> {};

TEST_P(WindowsPrepareFolder, MakesWhatIsMissingAndRefusesOnlyWhatCannotBeThere) {
    const auto& param = GetParam();
    TemporaryFolder base;
    // Two levels are missing, so the making has to go on past the first; the closing backslash
    // must not count as a third.
    const std::string folder = base.Path() + "\\a\\b\\";
    if (param.file_in_the_way) {
        std::string why;
        ASSERT_TRUE(ReplaceFileContents(base.Path() + "\\a", "", &why)) << why;
    }
    answer = param.answer;
    asked.clear();
    std::string why;
    const bool made = PrepareFolderWith(folder, &MakeFolder, &why);
    // Put back before the checks, so that no outcome carries the answer over into another test.
    answer = Answer::kAsTheSystem;
    EXPECT_EQ(made, param.made) << why;
    if (param.made) {
        EXPECT_TRUE(fs::is_directory(base.Path() + "\\a\\b"));
    } else {
        std::string expected = param.why;
        // The base folder is known only at run time. A case that expects failure must contain {},
        // or find would return npos and replace would throw.
        expected.replace(expected.find("{}"), 2, base.Path());
        EXPECT_EQ(why, expected);
    }
}

// Access denied is no failure where a folder already stands, as with parents the user may not
// list. Where none stands, the text names the first folder that could not be made, `a` and not
// `b`, with the system's code: 5 for access denied, 19 for write protection. For AFileInTheWay the
// system says only that the name exists, so the kind of what is there has to be checked.
INSTANTIATE_TEST_SUITE_P(
    Answers, WindowsPrepareFolder,
    ::testing::Values(
        MakingCase{"AsTheSystem", Answer::kAsTheSystem, false, true, ""},
        MakingCase{"DeniedWhereAFolderIsThere", Answer::kDeniedWhereThere, false, true, ""},
        MakingCase{"DeniedWhereNoneIsThere", Answer::kDeniedEverywhere, false, false,
                   "the folder {}\\a cannot be made (error 5)"},
        MakingCase{"WriteProtected", Answer::kWriteProtected, false, false,
                   "the folder {}\\a cannot be made (error 19)"},
        MakingCase{"AFileInTheWay", Answer::kAsTheSystem, true, false, "{}\\a is not a folder"}),
    [](const auto& info) { return std::string(info.param.name); });

// No folder is made for the root: a share's server and share are not folders to make.
TEST(WindowsPrepareFolder, AsksForNoFolderAboveTheRoot) {
    // `C:\a\b\` has the root `C:\`, so two folders are asked for, the outer one first and without
    // a closing backslash. A bare share is all root and asks for none.
    const std::pair<const char*, std::vector<std::wstring>> cases[] = {
        {"C:\\a\\b\\", {L"C:\\a", L"C:\\a\\b"}},
        {"\\\\server\\share\\tools\\", {L"\\\\server\\share\\tools"}},
        {"\\\\?\\UNC\\server\\share\\tools", {L"\\\\?\\UNC\\server\\share\\tools"}},
        {"\\\\server\\share\\", {}},
    };
    for (const auto& [path, parts] : cases) {
        answer = Answer::kMade;
        asked.clear();
        PrepareFolderWith(path, &MakeFolder, nullptr);
        answer = Answer::kAsTheSystem;
        // Only the requests are compared; the result is left aside and no reason is asked for.
        EXPECT_EQ(asked, parts) << path;
    }
}

// A record folder deeper than MAX_PATH, given with `..` and forward slashes: made, written
// and read back.
TEST(WindowsLongPath, ARecordFolderPastMaxPathIsMadeWrittenAndRead) {
    TemporaryFolder base;
    // Each turn of the loop adds 41 characters until the path has at least 300. Resolving
    // `/gone/..` takes 8 away again, which still leaves it past the 260 of MAX_PATH, while each
    // single name stays short.
    std::string folder = base.Path() + "/gone/..";
    while (folder.size() < MAX_PATH + 40) folder += "/" + std::string(40, 'd');
    folder += "/";
    std::string why;
    ASSERT_TRUE(PrepareFolder(folder, true, &why)) << why;
    const std::string file = folder + "FW_UpdateResult.txt";
    // Asked while the file does not exist yet: a missing file in a writable folder counts as
    // replaceable.
    EXPECT_TRUE(CanReplaceFile(file, &why)) << why;
    ASSERT_TRUE(ReplaceFileContents(file, "PASS\r\n", &why)) << why;
    EXPECT_EQ(ReadWholeFile(file, &why), "PASS\r\n") << why;
    // This file does not exist either, so the append has to create it; the read below finds just
    // the one line.
    ASSERT_TRUE(AppendToFile(folder + "history.jsonl", "{}\n", &why)) << why;
    EXPECT_EQ(ReadWholeFile(folder + "history.jsonl"), "{}\n");
    // `gone/..` is resolved in the text of the path, so `gone` itself must never appear on disk.
    EXPECT_FALSE(fs::exists(base.Path() + "\\gone"));
    // A device is no file to read whole: NUL would read as empty, CON wait for a line.
    EXPECT_FALSE(ReadWholeFile("NUL", &why));
    EXPECT_EQ(why, "NUL is not a regular file");
}

// Where the system allows paths past MAX_PATH, the program's manifest asks for them.
TEST(WindowsLongPath, TheManifestDeclaresThePrograms) {
    // Null means the running program, so it is the manifest built into this test program that is
    // read.
    const HMODULE module = ::GetModuleHandleW(nullptr);
    const HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(found, nullptr);
    const auto* bytes = static_cast<const char*>(::LockResource(::LoadResource(module, found)));
    ASSERT_NE(bytes, nullptr);
    // A resource has no closing zero, so the text needs its length given.
    const std::string manifest(bytes, ::SizeofResource(module, found));
    // Compared as plain text, prefix included: the same setting declared under another namespace
    // prefix would not be found.
    EXPECT_NE(manifest.find("<ws2:longPathAware>true</ws2:longPathAware>"), std::string::npos)
        << manifest;
}

}  // namespace
}  // namespace qtc::platform
