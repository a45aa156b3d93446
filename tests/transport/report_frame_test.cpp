/*
 * Checks how command reports are laid out and how incoming reports are classified and matched to a
 * command. BuildCommand puts 0x03 first, then a length, then the command code and its parameters.
 * The matching cases run from a table through IsTouchReport and AcceptsReply.
 */
#include <gtest/gtest.h>

#include "protocol/frame.h"
#include "transport/report.h"

namespace qtc {
namespace {

using transport::AcceptsReply;
using transport::IsTouchReport;

TEST(ReportFrame, CommandWithoutParameters) {
    const auto report = protocol::BuildCommand(0x45);
    EXPECT_EQ(report[0], 0x03);
    EXPECT_EQ(report[1], 0x01);
    EXPECT_EQ(report[2], 0x45);
    for (std::size_t i = 3; i < report.size(); ++i) EXPECT_EQ(report[i], 0) << i;
}

TEST(ReportFrame, CommandWithSubCommandAndTruncatedParameters) {
    const auto erase = protocol::BuildCommand(0x3A, {0x04});
    // The length byte is 2 because it counts the command code and the one parameter, but not the
    // two bytes before them.
    EXPECT_EQ((std::vector<std::uint8_t>(erase.begin(), erase.begin() + 5)),
              (std::vector<std::uint8_t>{0x03, 0x02, 0x3A, 0x04, 0x00}));

    // The report has 64 bytes and three go to the header, so 61 of these 80 parameters fit and the
    // last lands at index 63.
    std::vector<std::uint8_t> too_many(80, 0xEE);
    const auto full = protocol::BuildCommand(0x3A, too_many);
    EXPECT_EQ(full[1], 62);  // command byte and the 61 parameters that fit
    EXPECT_EQ(full[63], 0xEE);
}

// One report with the command it is tested against. A sub_code of 0xFF accepts any sub-code in the
// report; other values must equal the byte after the code.
struct MatchCase {
    const char* name;
    std::vector<std::uint8_t> report;
    std::uint8_t code;
    std::uint8_t sub_code;
    bool touch;
    bool accepted;
};

TEST(ReportFrame, ClassifyAndMatch) {
    const MatchCase cases[] = {
        {"touch report with reply code", {0x03, 0x85, 0x45, 0x00}, 0x45, 0xFF, true, true},
        {"wildcard takes sub-code 1", {0x03, 0x03, 0x39, 0x01}, 0x39, 0xFF, false, true},
        {"wildcard takes sub-code 2", {0x03, 0x03, 0x39, 0x02}, 0x39, 0xFF, false, true},
        {"sub-code 1 takes 1", {0x03, 0x03, 0x39, 0x01}, 0x39, 0x01, false, true},
        {"sub-code 1 refuses 2", {0x03, 0x03, 0x39, 0x02}, 0x39, 0x01, false, false},
        {"other code", {0x03, 0x03, 0x3A, 0x01}, 0x39, 0xFF, false, false},
        {"unsigned compare", {0x03, 0x03, 0xF0, 0xFE}, 0xF0, 0xFE, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The two checks are independent: the first case is a touch report and is still accepted,
        // because its byte 2 equals the awaited code.
        EXPECT_EQ(IsTouchReport(c.report), c.touch);
        EXPECT_EQ(AcceptsReply(c.code, c.sub_code, c.report[2], c.report), c.accepted);
    }
}

}  // namespace
}  // namespace qtc
