// The translation seam: the values filled into a translated text, where the catalogues are
// found, and gettext's German against the English of the tests.
#include "platform/translation.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

namespace qtc::test {
namespace {

struct FillCase {
    const char* pattern;
    std::initializer_list<std::string_view> values;
    const char* filled;
};

TEST(TranslationTest, FillPutsEachValueInItsPlaceOnce) {
    const FillCase cases[] = {
        {"No controller at '{1}'.", {"usb-1"}, "No controller at 'usb-1'."},
        // A translation may move the values.
        {"{2} von {1}", {"a", "b"}, "b von a"},
        {"{1}{1}", {"x"}, "xx"},
        // A value is never read as a pattern: a path may hold braces.
        {"{1}: {2}", {"/tmp/{2}", "gone"}, "/tmp/{2}: gone"},
        // What is not a slot, or a slot without a value, stays as written.
        {"{3} {0} {} {12} {1", {"a", "b"}, "{3} {0} {} {12} {1"},
        {"ends in {", {}, "ends in {"},
        {"", {"unused"}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::Fill(c.pattern, c.values), c.filled) << c.pattern;
    }
}

struct FolderCase {
    const char* program;
    std::set<std::string> folders;  // the paths that are folders
    std::optional<std::string> found;
};

TEST(TranslationTest, TheCataloguesAreInTheNearestShareLocaleAboveTheProgram) {
    const FolderCase cases[] = {
        {"/usr/bin/qtc3300-fwupdate-cli", {"/usr/share/locale"}, "/usr/share/locale"},
        {"/opt/qtc/bin/qtc3300-hidlist",
         {"/opt/qtc/share/locale", "/opt/share/locale"},
         "/opt/qtc/share/locale"},
        // The build tree: the programs three folders below the build folder.
        {"/work/build/src/ui/cli/qtc3300-fwupdate-cli",
         {"/work/build/share/locale"},
         "/work/build/share/locale"},
        // Not the program's own folder: it holds programs.
        {"/usr/bin/x", {"/usr/bin/share/locale"}, std::nullopt},
        {"/a/b/c/d/e/f/bin/x", {"/a/share/locale"}, std::nullopt},
        {"/x", {"/share/locale"}, std::nullopt},
        {"x", {"share/locale"}, std::nullopt},
        {"", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = platform::FindLocaleFolder(
            c.program, [&](const std::string& path) { return c.folders.count(path) > 0; });
        EXPECT_EQ(found, c.found) << c.program;
    }
}

// The test process's own: setlocale and the installed translator are process-wide.
class GermanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("LANGUAGE", "de", 1);
        ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    }
    void TearDown() override {
        platform::InstallTranslator(nullptr);
        std::setlocale(LC_ALL, "C");
        ::unsetenv("LANGUAGE");
    }
};

TEST_F(GermanTest, EnglishUntilTheCatalogueIsInstalledThenGerman) {
    EXPECT_STREQ(QTC_TR("Error log:"), "Error log:");
    const auto german = platform::MakePlatformTranslator();
    platform::InstallTranslator(german.get());
    // The build tree's catalogue, found beside this test as beside the programs.
    EXPECT_STREQ(QTC_TR("Error log:"), "Fehlerprotokoll:");
    EXPECT_STREQ(QTC_TR("Closing\u2026"), "Wird beendet\u2026");
    // A text the catalogue does not hold comes back as it is.
    EXPECT_STREQ(QTC_TR("Erase :"), "Erase :");
    platform::InstallTranslator(nullptr);
    EXPECT_STREQ(QTC_TR("Error log:"), "Error log:");
}

}  // namespace
}  // namespace qtc::test
