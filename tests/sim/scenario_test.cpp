/*
 * Checks how the text of a fault scenario is turned into settings, and what is said when it cannot
 * be. Two tables drive two parameterised tests: accepted texts carry a function that inspects the
 * parsed result, and refused texts carry the exact error expected. The parser returns either a
 * scenario with an empty error or an error without a scenario, and both tests check the two sides.
 * The accepted table also fixes the defaults and the rules for choosing which occurrences of a
 * command a fault hits.
 */
#include "sim/scenario.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace qtc::sim {
namespace {

// The check travels with its text, so each row can look at just the fields its items set. An
// ASSERT that fails inside it leaves only that function, which is enough because nothing follows
// the call.
struct GoodCase {
    const char* text;
    std::function<void(const Scenario&)> check;
};

// The quotes make an empty text and leading or trailing spaces visible in a failure message.
void PrintTo(const GoodCase& c, std::ostream* os) {
    *os << "'" << c.text << "'";
}

class GoodScenario : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodScenario, Parses) {
    const auto parsed = ParseScenario(GetParam().text);
    // Must stop the test on failure, since the scenario is dereferenced below. The parser's error
    // is printed as the reason.
    ASSERT_TRUE(parsed.scenario) << parsed.error;
    EXPECT_EQ(parsed.error, "");
    GetParam().check(*parsed.scenario);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, GoodScenario,
    ::testing::Values(
        GoodCase{"",
                 [](const Scenario& s) {
                     // An empty text is valid and gives the defaults. Changing a default in the
                     // parser means changing it here, and tests that leave an item out depend on
                     // these values.
                     EXPECT_EQ(s.version, "1.100");
                     EXPECT_EQ(s.new_version, "1.213");
                     EXPECT_EQ(s.vendor_id, 0xF1E3);
                     EXPECT_EQ(s.app_product_id, 0x1501);
                     EXPECT_EQ(s.loader_product_id, 0x15FF);
                     EXPECT_EQ(s.restart_ms, 500u);
                     EXPECT_FALSE(s.start_in_loader);
                     EXPECT_EQ(s.guard, (std::array<std::uint8_t, 3>{0x5A, 0xA5, 0x3C}));
                     // Faults are absent unless named: lists are empty and single faults are
                     // unset.
                     EXPECT_TRUE(s.drop.empty());
                     EXPECT_FALSE(s.no_return);
                     EXPECT_EQ(s.slow_by_ms, 5000u);
                     EXPECT_EQ(s.reset_leave_ms, 0u);
                     EXPECT_EQ(s.replug_ms, 1000u);
                 }},
        GoodCase{"unplug=3A01@300,replug=2s,resetleave=20ms,writefail=45@2,slowreply=3A05,"
                 "slowby=4s",
                 [](const Scenario& s) {
                     // The size is asserted before indexing, because reading an element of an
                     // empty vector is undefined.
                     ASSERT_EQ(s.unplug.size(), 1u);
                     EXPECT_EQ(s.unplug[0].key.sub, 0x01);
                     EXPECT_EQ(s.unplug[0].when.first, 300u);
                     // Durations are stored in milliseconds whatever unit was written: 2s becomes
                     // 2000, and 20ms stays 20.
                     EXPECT_EQ(s.replug_ms, 2000u);
                     EXPECT_EQ(s.reset_leave_ms, 20u);
                     ASSERT_EQ(s.write_fail.size(), 1u);
                     EXPECT_EQ(s.write_fail[0].key.command, 0x45);
                     // @2 without a count hits the second occurrence alone, so the third is
                     // already outside.
                     EXPECT_TRUE(s.write_fail[0].when.Hits(2));
                     EXPECT_FALSE(s.write_fail[0].when.Hits(3));
                     ASSERT_EQ(s.slow_reply.size(), 1u);
                     EXPECT_EQ(s.slow_reply[0].key.sub, 0x05);
                     EXPECT_EQ(s.slow_by_ms, 4000u);
                 }},
        GoodCase{"version=1.100,restart=800ms,drop=3A01@17",
                 [](const Scenario& s) {
                     EXPECT_EQ(s.version, "1.100");
                     EXPECT_EQ(s.restart_ms, 800u);
                     ASSERT_EQ(s.drop.size(), 1u);
                     // 3A01@17 splits into command 3A, sub-code 01 and first occurrence 17. With
                     // no *N the count is 1.
                     EXPECT_EQ(s.drop[0].key.command, 0x3A);
                     EXPECT_EQ(s.drop[0].key.sub, 0x01);
                     EXPECT_EQ(s.drop[0].when.first, 17u);
                     EXPECT_EQ(s.drop[0].when.count, 1u);
                 }},
        GoodCase{" restart = 2s , lateby=0ms , slow=70s@2 ",
                 [](const Scenario& s) {
                     // Spaces around an item, its name and its value are dropped: ' restart = 2s '
                     // reads as restart=2s.
                     EXPECT_EQ(s.restart_ms, 2000u);
                     // Zero is a valid duration here, although a touch period of 0ms is refused in
                     // the other table.
                     EXPECT_EQ(s.late_by_ms, 0u);
                     ASSERT_EQ(s.slow.size(), 1u);
                     // Each slow entry has its own delay and its own occurrences, so 70s@2 gives
                     // 70000 ms for the second one only.
                     EXPECT_EQ(s.slow[0].delay_ms, 70000u);
                     EXPECT_TRUE(s.slow[0].when.Hits(2));
                     EXPECT_FALSE(s.slow[0].when.Hits(1));
                     EXPECT_FALSE(s.slow[0].when.Hits(3));
                 }},
        GoodCase{"drop=45,drop=39*2,late=3A05@2*3,leave=3A01@300,wrongsub=3900",
                 [](const Scenario& s) {
                     // Naming an item again adds an entry and does not replace the earlier one, so
                     // both drops are kept in the order written.
                     ASSERT_EQ(s.drop.size(), 2u);
                     EXPECT_EQ(s.drop[0].key.command, 0x45);
                     // Without a sub-code the field stays unset. That differs from a sub-code of
                     // 00, which the last check of this case expects to be present as zero.
                     EXPECT_FALSE(s.drop[0].key.sub);
                     // With neither @ nor *, every occurrence is hit; the first and the thousandth
                     // stand for the range.
                     EXPECT_TRUE(s.drop[0].when.Hits(1));
                     EXPECT_TRUE(s.drop[0].when.Hits(1000));
                     // *2 counts from the first occurrence, so it covers 1 and 2 and ends before
                     // 3.
                     EXPECT_TRUE(s.drop[1].when.Hits(2));
                     EXPECT_FALSE(s.drop[1].when.Hits(3));
                     ASSERT_EQ(s.late.size(), 1u);
                     // @2*3 starts at 2 and lasts three occurrences: 2, 3 and 4. The checks sit on
                     // both edges, at 1, 4 and 5.
                     EXPECT_FALSE(s.late[0].when.Hits(1));
                     EXPECT_TRUE(s.late[0].when.Hits(4));
                     EXPECT_FALSE(s.late[0].when.Hits(5));
                     ASSERT_EQ(s.leave.size(), 1u);
                     EXPECT_EQ(s.leave[0].when.first, 300u);
                     ASSERT_EQ(s.wrong_sub.size(), 1u);
                     EXPECT_EQ(s.wrong_sub[0].key.sub, 0x00);
                 }},
        GoodCase{"badecho=@5*4,erasefail,checkfail=*4,noreturn=@2,wrongmode",
                 [](const Scenario& s) {
                     // Faults that need no command are optional occurrence rules, so presence is
                     // asserted before use. @5*4 covers 5 to 8, which leaves 4 and 9 outside.
                     ASSERT_TRUE(s.bad_echo);
                     EXPECT_FALSE(s.bad_echo->Hits(4));
                     EXPECT_TRUE(s.bad_echo->Hits(8));
                     EXPECT_FALSE(s.bad_echo->Hits(9));
                     ASSERT_TRUE(s.erase_fail);
                     EXPECT_TRUE(s.erase_fail->Hits(7));
                     ASSERT_TRUE(s.check_fail);
                     // *4 covers 1 to 4, so the fifth check is the first to pass.
                     EXPECT_FALSE(s.check_fail->Hits(5));
                     ASSERT_TRUE(s.no_return);
                     EXPECT_FALSE(s.no_return->Hits(1));
                     ASSERT_TRUE(s.wrong_mode);
                 }},
        GoodCase{"mode=loader,pid=62a0,loaderpid=62FF,vid=F1E3,loaderversion=2.15",
                 [](const Scenario& s) {
                     EXPECT_TRUE(s.start_in_loader);
                     // Hex digits are accepted in either case: 62a0 and 62FF both parse.
                     EXPECT_EQ(s.app_product_id, 0x62A0);
                     EXPECT_EQ(s.loader_product_id, 0x62FF);
                     EXPECT_EQ(s.loader_major, 2);
                     // The part after the dot is a whole number, not a fraction: 2.15 gives minor
                     // 15.
                     EXPECT_EQ(s.loader_minor, 15);
                 }},
        GoodCase{"e=,f=Panel 15.6 in,newversion=2.000,setting=74:00,guard=01:02:03",
                 [](const Scenario& s) {
                     // An empty value is allowed for this text and replaces the default with an
                     // empty string. An item without its equals sign is refused instead.
                     EXPECT_EQ(s.string_e, "");
                     // Spaces and dots inside a value survive; only the outer spaces are dropped.
                     EXPECT_EQ(s.string_f, "Panel 15.6 in");
                     EXPECT_EQ(s.new_version, "2.000");
                     // Byte lists are hex pairs separated by colons, and the number of pairs must
                     // fit the array.
                     EXPECT_EQ(s.setting, (std::array<std::uint8_t, 2>{0x74, 0x00}));
                     EXPECT_EQ(s.guard, (std::array<std::uint8_t, 3>{1, 2, 3}));
                 }},
        GoodCase{"touch=10ms*50",
                 [](const Scenario& s) {
                     EXPECT_EQ(s.touch_period_ms, 10u);
                     // In a touch item *50 is a total number, not an occurrence rule; the @ form
                     // has no place in it.
                     EXPECT_EQ(s.touch_count, 50u);
                 }},
        GoodCase{"digitouch=5ms,linger=1500ms", [](const Scenario& s) {
                     EXPECT_EQ(s.digitizer_touch_period_ms, 5u);
                     // A count of 0 means that none was given. It cannot be written by hand, since
                     // *0 is refused.
                     EXPECT_EQ(s.digitizer_touch_count, 0u);
                     // The two touch items are independent, so setting one leaves the other's
                     // period at 0.
                     EXPECT_EQ(s.touch_period_ms, 0u);
                     EXPECT_EQ(s.linger_ms, 1500u);
                 }}));

struct BadCase {
    const char* text;
    // The whole message is compared, including the quoted item, so any change of wording in the
    // parser has to be repeated here.
    const char* error;
};

void PrintTo(const BadCase& c, std::ostream* os) {
    *os << "'" << c.text << "'";
}

class BadScenario : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadScenario, NamesTheBadItem) {
    const auto parsed = ParseScenario(GetParam().text);
    // A single bad item rejects the whole text, even when the items before it were good, so no
    // half-filled scenario is handed out.
    EXPECT_FALSE(parsed.scenario);
    EXPECT_EQ(parsed.error, GetParam().error);
}

// The rows cover missing units, unknown names, empty items and values just outside their range.
// For example, 1.256 fails because 256 does not fit a byte, @0 because occurrences count from 1,
// and the long version because it exceeds 61 characters. In a text with several items only the bad
// one is quoted: 'version=1.100,restart=800' reports 'restart=800'. An overlong number such as
// 99999999999ms must be refused and not wrapped.
INSTANTIATE_TEST_SUITE_P(
    Forms, BadScenario,
    ::testing::Values(
        BadCase{"restart=abc", "bad scenario item 'restart=abc': expected a duration like 800ms"},
        BadCase{"version=1.100,restart=800",
                "bad scenario item 'restart=800': expected a duration like 800ms"},
        BadCase{"restart=99999999999ms",
                "bad scenario item 'restart=99999999999ms': expected a duration like 800ms"},
        BadCase{"restart=-5ms", "bad scenario item 'restart=-5ms': expected a duration like 800ms"},
        BadCase{"colour=red", "bad scenario item 'colour=red': unknown item 'colour'"},
        BadCase{"version=1.100,,drop=45", "bad scenario item '': empty item"},
        BadCase{"version", "bad scenario item 'version': expected version=..."},
        BadCase{"pid=15F", "bad scenario item 'pid=15F': expected a 4-digit hex ID like 15FF"},
        BadCase{"loaderpid=XYZW",
                "bad scenario item 'loaderpid=XYZW': expected a 4-digit hex ID like 15FF"},
        BadCase{"mode=boot", "bad scenario item 'mode=boot': expected app or loader"},
        BadCase{"drop=3A0",
                "bad scenario item 'drop=3A0': expected a command like 45 or 3A01, "
                "then nothing, @K, @K*N or *N (K and N from 1)"},
        BadCase{"drop=45@0",
                "bad scenario item 'drop=45@0': expected a command like 45 or 3A01, "
                "then nothing, @K, @K*N or *N (K and N from 1)"},
        BadCase{"late=45*",
                "bad scenario item 'late=45*': expected a command like 45 or 3A01, "
                "then nothing, @K, @K*N or *N (K and N from 1)"},
        BadCase{"wrongsub=45",
                "bad scenario item 'wrongsub=45': expected a command with a "
                "sub-code like 3900 or 3A01, then nothing, @K, @K*N or *N (K and "
                "N from 1)"},
        BadCase{"badecho=17",
                "bad scenario item 'badecho=17': expected nothing, @K, @K*N or *N "
                "(K and N from 1)"},
        BadCase{"noreturn=@2*0",
                "bad scenario item 'noreturn=@2*0': expected nothing, @K, @K*N "
                "or *N (K and N from 1)"},
        BadCase{"replug=soon", "bad scenario item 'replug=soon': expected a duration like 800ms"},
        BadCase{"resetleave=5", "bad scenario item 'resetleave=5': expected a duration like 800ms"},
        BadCase{"writefail=4501@",
                "bad scenario item 'writefail=4501@': expected a command like 45 or 3A01, "
                "then nothing, @K, @K*N or *N (K and N from 1)"},
        BadCase{"unplug", "bad scenario item 'unplug': expected unplug=..."},
        BadCase{"slowreply=xyz",
                "bad scenario item 'slowreply=xyz': expected a command like 45 or 3A01, "
                "then nothing, @K, @K*N or *N (K and N from 1)"},
        BadCase{"slow=fast",
                "bad scenario item 'slow=fast': expected a duration like 70s, then "
                "nothing, @K, @K*N or *N (K and N from 1)"},
        BadCase{"touch=0ms",
                "bad scenario item 'touch=0ms': expected a period like 10ms, then nothing or *N "
                "(N from 1)"},
        BadCase{"digitouch=5ms*0",
                "bad scenario item 'digitouch=5ms*0': expected a period like 10ms, then nothing "
                "or *N (N from 1)"},
        BadCase{"linger=1.5s", "bad scenario item 'linger=1.5s': expected a duration like 800ms"},
        BadCase{"loaderversion=1.256",
                "bad scenario item 'loaderversion=1.256': expected two numbers of 0 to 255 like "
                "1.7"},
        BadCase{"setting=81", "bad scenario item 'setting=81': expected two hex bytes like 81:02"},
        BadCase{"guard=5A:A5",
                "bad scenario item 'guard=5A:A5': expected three hex bytes like "
                "5A:A5:3C"},
        BadCase{"version=1234567890123456789012345678901234567890123456789012345678901X",
                "bad scenario item "
                "'version=1234567890123456789012345678901234567890123456789012345678901X': "
                "expected printable text of at most 61 characters"}));

}  // namespace
}  // namespace qtc::sim
