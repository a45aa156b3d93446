// The programs in the operator's language: German where the locale asks for it, English
// otherwise and wherever a script or the records read the text; the controller's, the
// sequence's and the boxes' texts always as they are.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/process.h"

namespace qtc::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 60s;

// How the language is asked for. The environment of the test is cleared of every locale
// variable first, so that the machine's own settings do not decide.
enum class Language {
    kLanguageVariable,  // LANGUAGE=de over C.UTF-8: needs no German locale on the machine
    kGermanLocale,      // LANG=de_DE.UTF-8, the locale compiled for the test
    kCLocale,           // LANG=C: gettext takes no LANGUAGE there, so English
};

std::filesystem::path LocaleFolder() {
    return std::filesystem::temp_directory_path() /
           ("qtc-language-test-locales-" + std::to_string(::getpid()));
}

std::vector<std::string> Environment(Language language) {
    std::vector<std::string> env = {"/usr/bin/env", "-u", "LC_ALL", "-u", "LC_MESSAGES", "-u",
                                    "LANGUAGE",     "-u", "LANG",   "-u", "LOCPATH"};
    switch (language) {
        case Language::kLanguageVariable:
            env.insert(env.end(), {"LANG=C.UTF-8", "LANGUAGE=de"});
            break;
        case Language::kGermanLocale:
            env.insert(env.end(), {"LANG=de_DE.UTF-8", "LOCPATH=" + LocaleFolder().string()});
            break;
        case Language::kCLocale:
            env.insert(env.end(), {"LANG=C", "LANGUAGE=de"});
            break;
    }
    return env;
}

ProcessResult RunIn(Language language, const std::string& program,
                    const std::vector<std::string>& args) {
    auto command = Environment(language);
    command.push_back(program);
    command.insert(command.end(), args.begin(), args.end());
    return RunProcess(command, kLimit);
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// de_DE.UTF-8 compiled from the locales package's sources into a folder of the tests, so
// that no machine needs it generated.
class LanguageTest : public OwnRecordFolderTest {
  protected:
    LanguageTest() : OwnRecordFolderTest("qtc-language-test") {}

    static void SetUpTestSuite() {
        std::filesystem::remove_all(LocaleFolder());
        std::filesystem::create_directories(LocaleFolder());
        const auto made = RunProcess({"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8",
                                      (LocaleFolder() / "de_DE.UTF-8").string()},
                                     kLimit);
        locale_made_ = std::filesystem::exists(LocaleFolder() / "de_DE.UTF-8" / "LC_MESSAGES");
        if (!locale_made_) locale_error_ = Describe(made);
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        std::filesystem::remove_all(LocaleFolder(), ignored);
    }
    void SetUp() override {
        ASSERT_TRUE(locale_made_) << "de_DE.UTF-8 could not be compiled (the locales package):\n"
                                  << locale_error_;
    }

    static bool locale_made_;
    static std::string locale_error_;
};

bool LanguageTest::locale_made_ = false;
std::string LanguageTest::locale_error_;

struct ShownCase {
    const char* name;
    Language language;
    std::string program;
    std::vector<std::string> args;
    int status;
    bool on_error;                    // the text is on standard error, not output
    std::vector<std::string> shown;   // each in the text
    std::vector<std::string> absent;  // none in the text
};

void PrintTo(const ShownCase& c, std::ostream* os) {
    *os << c.name;
}

std::string Name(const ::testing::TestParamInfo<ShownCase>& info) {
    return info.param.name;
}

class ShownTest : public LanguageTest, public ::testing::WithParamInterface<ShownCase> {};

TEST_P(ShownTest, TheTextIsInTheLanguageAsked) {
    const ShownCase& c = GetParam();
    std::vector<std::string> args;
    for (const auto& arg : c.args) args.push_back(arg == "DIR" ? dir_.string() : arg);
    if (c.args == std::vector<std::string>{"--sysfs", "DIR"})
        std::filesystem::create_directories(dir_ / "class" / "hidraw");
    const auto r = RunIn(c.language, c.program, args);
    ASSERT_TRUE(r.exited) << Describe(r);
    EXPECT_EQ(r.status, c.status) << Describe(r);
    const std::string& text = c.on_error ? r.err : r.out;
    for (const auto& wanted : c.shown)
        EXPECT_NE(text.find(wanted), std::string::npos) << wanted << "\n" << Describe(r);
    for (const auto& unwanted : c.absent)
        EXPECT_EQ(text.find(unwanted), std::string::npos) << unwanted << "\n" << Describe(r);
}

const std::string kCli = QTC_CLI_PROGRAM;
const std::string kHidlist = QTC_HIDLIST_PROGRAM;
const std::string kFwimage = QTC_FWIMAGE_PROGRAM;

std::vector<ShownCase> ShownCases() {
    std::vector<ShownCase> cases = {
        {"HelpUnderLanguage",
         Language::kLanguageVariable,
         kCli,
         {"--help"},
         0,
         false,
         {"Aufruf: qtc3300-fwupdate-cli [Optionen]", "Exit-Status:", "  130  beendet mit Strg-C"},
         {"usage:", "exit status:"}},
        {"HelpUnderGermanLocale",
         Language::kGermanLocale,
         kCli,
         {"--help"},
         0,
         false,
         {"Aufruf: qtc3300-fwupdate-cli [Optionen]", "Ergebnisdatei", "für"},
         {"usage:"}},
        {"HelpUnderCLocale",
         Language::kCLocale,
         kCli,
         {"--help"},
         0,
         false,
         {"usage: qtc3300-fwupdate-cli [options]", "exit status:"},
         {"Aufruf"}},
        {"UsageErrorUnderLanguage",
         Language::kLanguageVariable,
         kCli,
         {"--bogus"},
         5,
         true,
         {"qtc3300-fwupdate-cli: unbekannte Option '--bogus'\n",
          "'qtc3300-fwupdate-cli --help' zeigt die Optionen.\n"},
         {"unknown option"}},
        {"UsageErrorUnderGermanLocale",
         Language::kGermanLocale,
         kCli,
         {"--time-scale", "0", "--emulate", ""},
         5,
         true,
         {"--time-scale '0': erwartet eine ganze Zahl von 1 bis 1000"},
         {"expected"}},
        // A script reads the JSON lines and the messages around them the same everywhere.
        {"UsageErrorWithJsonStaysEnglish",
         Language::kGermanLocale,
         kCli,
         {"--json", "--bogus"},
         5,
         true,
         {"unknown option '--bogus'", "Run 'qtc3300-fwupdate-cli --help' for the options."},
         {"unbekannte"}},
        {"ListerHelp",
         Language::kGermanLocale,
         kHidlist,
         {"--help"},
         0,
         false,
         {"Aufruf: qtc3300-hidlist [--json] [--sysfs WURZEL] [--dev ORDNER]"},
         {"usage:"}},
        {"ListerFindsNone",
         Language::kLanguageVariable,
         kHidlist,
         {"--sysfs", "DIR"},
         0,
         false,
         {"0 Schnittstelle(n), 0 von der Erkennung angenommen",
          "keine HID-Schnittstellen (ist hidraw geladen?)"},
         {"interface(s)"}},
        {"ImageToolHelp",
         Language::kGermanLocale,
         kFwimage,
         {"--help"},
         0,
         false,
         {"Aufruf: qtc3300-fwimage info [DATEI]", "Exit-Status:"},
         {"usage:"}},
        {"ImageToolCannotRead",
         Language::kLanguageVariable,
         kFwimage,
         {"verify", "/nonexistent/image.bin"},
         1,
         true,
         {"qtc3300-fwimage: /nonexistent/image.bin kann nicht gelesen werden: "},
         {"cannot read"}},
    };
#ifdef QTC_WINDOW_PROGRAM
    cases.push_back({"WindowHelp",
                     Language::kGermanLocale,
                     QTC_WINDOW_PROGRAM,
                     {"--help"},
                     0,
                     false,
                     {"Aufruf: qtc3300-fwupdate\n", "Ohne Desktop qtc3300-fwupdate-cli verwenden"},
                     {"usage:"}});
#endif
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Programs, ShownTest, ::testing::ValuesIn(ShownCases()), Name);

// A failed update in German: our own texts translated, the sequence's status lines and
// error log as they are, and the result file and the history exactly as in English.
TEST_F(LanguageTest, AFailedUpdateKeepsTheSequencesTextsAndItsRecordsEnglish) {
    const std::string result = (dir_ / "result.txt").string();
    const auto r =
        RunIn(Language::kGermanLocale, kCli,
              {"--emulate", "noreturn", "--time-scale", "100", "--yes", "--result-file", result});
    ASSERT_TRUE(r.exited) << Describe(r);
    EXPECT_EQ(r.status, 1) << Describe(r);
    std::string missing;
    EXPECT_TRUE(InOrder(
        Lines(r.out),
        {"Fehlerprotokoll: Wait Erase PnP timeout!", "Fehlerprotokoll: Please try again.",
         "Firmware Update Error, Wait Retry (0)!", "Firmware update FAIL! Please try again!",
         "Firmware-Update nach allen Wiederholungen fehlgeschlagen; "
         "Ergebnisdatei: " +
             result},
        &missing))
        << missing << "\n"
        << Describe(r);
    EXPECT_EQ(ReadFile(result).rfind("FAIL\r\nWait Erase PnP timeout!\r\nPlease try again.\r\n", 0),
              0u)
        << ReadFile(result);
    const std::string history = ReadFile(dir_ / "history.jsonl");
    EXPECT_NE(history.find("\"outcome\":\"failed\""), std::string::npos) << history;
    for (const char* german : {"Fehler", "fehlgeschlagen", "Ergebnis"})
        EXPECT_EQ(history.find(german), std::string::npos) << history;
}

// With --json every text of ours is English, whatever the locale; the sequence's too.
TEST_F(LanguageTest, JsonLinesStayEnglishUnderAGermanLocale) {
    const auto r = RunIn(Language::kGermanLocale, kCli,
                         {"--emulate", "version=1.213", "--time-scale", "100", "--json"});
    ASSERT_TRUE(r.exited) << Describe(r);
    EXPECT_EQ(r.status, 2) << Describe(r);
    EXPECT_NE(r.out.find(R"("caption":"Warning","text":"The current firmware version is newer)"),
              std::string::npos)
        << Describe(r);
    EXPECT_NE(r.out.find(R"("text":"Nothing to update: the controller's firmware 1.213 is not )"
                         R"(older than 1.213.")"),
              std::string::npos)
        << Describe(r);
}

}  // namespace
}  // namespace qtc::test
