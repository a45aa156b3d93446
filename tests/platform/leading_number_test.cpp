// The version gate's number, in the C locale and under a locale with a decimal comma.
#include "platform/leading_number.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qtc::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

struct Case {
    std::string text;
    double value;
};

const Case kCases[] = {
    {"1.213", 1.213},
    {"1.3", 1.3},
    {"1.21", 1.21},
    {"1.2130", 1.213},
    {"1.213 beta", 1.213},
    {"", 0},
    {"V1.213", 0},
    {".", 0},
    {" \t1.5", 1.5},
    {"+2.5x", 2.5},
    {"-1", -1},
    {"1,5", 1},
    {"1.213\0"s
     "9",
     1.213},
};

void ExpectTable() {
    for (const Case& c : kCases) {
        SCOPED_TRACE("text \"" + c.text + "\"");
        EXPECT_EQ(platform::LeadingNumber(c.text), c.value);
    }
    // The gate: equal in value, not older.
    EXPECT_EQ(platform::LeadingNumber("1.2130"), platform::LeadingNumber("1.213"));
    EXPECT_GT(platform::LeadingNumber("1.213"), platform::LeadingNumber("1.21"));
}

TEST(LeadingNumberTest, ReadsTheLeadingNumberInTheCLocale) {
    ExpectTable();
}

// Switches the process locale to one whose decimal separator is a comma: an installed one
// when there is one, else one compiled with localedef into a temporary directory (a fresh
// system may have no locales beyond C). Puts the C locale back at the end.
class CommaLocaleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE", "fr_FR"}) {
            if (Switch(name)) return;
        }
        std::string pattern = (fs::temp_directory_path() / "qtc-locale-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) GTEST_SKIP() << "no temporary directory for a locale";
        dir_ = pattern;
        std::ofstream(dir_ / "comma") << "LC_NUMERIC\n"
                                         "decimal_point \"<U002C>\"\n"
                                         "thousands_sep \"<U002E>\"\n"
                                         "grouping 3;3\n"
                                         "END LC_NUMERIC\n";
        // -c: the other categories are left at their defaults, which localedef warns of.
        const std::string command = "localedef -c -i '" + (dir_ / "comma").string() + "' '" +
                                    (dir_ / "qtc_comma").string() + "' >/dev/null 2>&1";
        [[maybe_unused]] const int ignored = std::system(command.c_str());
        if (!fs::exists(dir_ / "qtc_comma" / "LC_NUMERIC")) {
            GTEST_SKIP() << "no locale with a decimal comma is installed and localedef could "
                            "not make one";
        }
        ::setenv("LOCPATH", dir_.c_str(), 1);
        if (!Switch("qtc_comma")) {
            GTEST_SKIP() << "the locale made by localedef could not be switched to";
        }
    }
    void TearDown() override {
        ::setlocale(LC_ALL, "C");
        ::unsetenv("LOCPATH");
        if (!dir_.empty()) {
            std::error_code ignored;
            fs::remove_all(dir_, ignored);
        }
    }

  private:
    static bool Switch(const char* name) {
        if (!::setlocale(LC_ALL, name)) return false;
        if (std::string(::localeconv()->decimal_point) == ",") return true;
        ::setlocale(LC_ALL, "C");
        return false;
    }
    fs::path dir_;
};

TEST_F(CommaLocaleTest, ReadsTheLeadingNumberUnderADecimalComma) {
    // The process locale really reads a comma now: plain strtod stops at the point.
    ASSERT_EQ(std::strtod("1.213", nullptr), 1.0);
    ExpectTable();
}

}  // namespace
}  // namespace qtc::test
