#include "sim/controller.h"

#include <gtest/gtest.h>

#include <numeric>

#include "sim/recording.h"
#include "sim_fixture.h"
#include "support/scripted_device.h"

namespace qtc::test {
namespace {

using sim::Controller;
using sim::Mode;

// A controller alone, its traffic recorded; the clock scaled as in every emulator test.
class ControllerTest : public ::testing::Test {
  protected:
    // The 100 is the clock scale: a scenario time of 60 s passes in 600 ms, and 500 ms in 5 ms.
    ControllerTest() : services_(nullptr, 100) {}
    ~ControllerTest() override {
        // Stops the controller while the sink and the services still exist. The pointer is null if
        // a test ended before calling Start.
        if (controller_) controller_->Stop();
    }

    // A second call in one test destroys the earlier controller, so a reference returned before it
    // must not be used again. The sink stays the same object.
    Controller& Start(const std::string& scenario = "") {
        controller_ = std::make_unique<Controller>(MustParse(scenario));
        controller_->Start(sink_);
        return *controller_;
    }
    // Sends `command` and returns the vendor reports it made the controller send at once.
    std::vector<Bytes> Send(std::initializer_list<std::uint8_t> command) {
        // Throws away replies left from earlier traffic, so that the result belongs to this
        // command alone.
        sink_.TakeReplies();
        const Bytes report = MakeReport(command);
        controller_->HostOutput(report);
        return sink_.TakeReplies();
    }
    // Builds a block write: seven header bytes, then the data. The length byte counts from byte 2,
    // so it is the five header bytes there plus the data: 32 bytes of data give 37. The data may
    // be at most 57 bytes, or the copy would run past the 64-byte report.
    Bytes Block(std::uint8_t page, std::uint8_t block, const Bytes& data) {
        Bytes report = MakeReport(
            {0x03, static_cast<std::uint8_t>(data.size() + 5), 0x3A, 0x01, page, block, 0x00});
        std::copy(data.begin(), data.end(), report.begin() + 7);
        return report;
    }
    // Passes the report on as it is, without the padding Send gets from MakeReport, so a test can
    // also send one of an unusual length.
    std::vector<Bytes> SendReport(const Bytes& report) {
        sink_.TakeReplies();
        controller_->HostOutput(report);
        return sink_.TakeReplies();
    }

    // Members are destroyed in reverse order, so controller_ must stay last: it goes first, while
    // the sink it was started with is still there.
    TestServices services_;
    RecordingSink sink_;
    std::unique_ptr<Controller> controller_;
};

struct ReplyCase {
    const char* what;
    const char* scenario;
    Bytes command;
    Bytes reply;  // zero-padded to 64; empty: no reply
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReplyCase. It makes a failure show the row's name instead of a dump of the struct.
void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.what;
}

class Replies : public ControllerTest, public ::testing::WithParamInterface<ReplyCase> {};

// Sends one command to a fresh controller and compares the whole 64-byte reply, so a stray byte
// after the expected ones fails too. Rows can therefore leave out trailing zeros.
TEST_P(Replies, AreExactly) {
    const auto& c = GetParam();
    Start(c.scenario);
    Bytes command = c.command;
    command.resize(64, 0);
    const auto replies = SendReport(command);
    if (c.reply.empty()) {
        EXPECT_TRUE(replies.empty());
        EXPECT_EQ(controller_->State().commands, 1u);  // taken, yet unanswered
    } else {
        // Stops the test here on a wrong count, because replies[0] would not exist if nothing was
        // answered.
        ASSERT_EQ(replies.size(), 1u);
        Bytes expected = c.reply;
        expected.resize(64, 0);
        EXPECT_EQ(replies[0], expected);
    }
}

// Builds a text reply. The length byte counts the code as well as the characters: "1.100" has
// five, so the reply starts 0x03 0x06 0x44. An empty text still gives length 1.
Bytes Text(std::uint8_t code, const std::string& text) {
    Bytes reply{0x03, static_cast<std::uint8_t>(1 + text.size()), code};
    for (char ch : text) reply.push_back(static_cast<std::uint8_t>(ch));
    return reply;
}

// Every row gets its own fixture, so no row sees what another changed. Byte 1 of a command is its
// length counted from byte 2. In the 0x34 0x07 rows, a single 0xFF reads the stored pair, while
// two bytes replace it, and both are answered under 0x33. Invalidate is answered when its three
// bytes equal the guard, 5A A5 3C unless the scenario sets another. In BlockLengthTooShort the
// 0x09 is not summed, so the sum stays at its start value 0x55.
INSTANTIATE_TEST_SUITE_P(
    Commands, Replies,
    ::testing::Values(
        ReplyCase{"E", "", {0x03, 0x01, 0x45}, Text(0x45, "QTC3300")},
        ReplyCase{"F", "f=Panel A", {0x03, 0x01, 0x46}, Text(0x46, "Panel A")},
        ReplyCase{"EmptyText", "e=", {0x03, 0x01, 0x45}, {0x03, 0x01, 0x45}},
        ReplyCase{"Version", "", {0x03, 0x01, 0x44}, Text(0x44, "1.100")},
        ReplyCase{"LoaderStatusInApplication",
                  "",
                  {0x03, 0x02, 0x39, 0x00},
                  {0x03, 0x03, 0x39, 0x01, 0x00}},
        ReplyCase{"LoaderStatusInLoader",
                  "mode=loader",
                  {0x03, 0x02, 0x39, 0x00},
                  {0x03, 0x03, 0x39, 0x01, 0x01}},
        ReplyCase{
            "LoaderReady", "mode=loader", {0x03, 0x02, 0x39, 0x01}, {0x03, 0x03, 0x39, 0x02, 0x01}},
        ReplyCase{"LoaderVersion",
                  "loaderversion=1.7",
                  {0x03, 0x02, 0x39, 0x02},
                  {0x03, 0x05, 0x39, 0x04, 0x01, 0x07}},
        ReplyCase{"UnknownLoaderQuestion", "", {0x03, 0x02, 0x39, 0x03}, {}},
        ReplyCase{"ReportIdRead",
                  "setting=81:02",
                  {0x03, 0x03, 0x34, 0x07, 0xFF},
                  {0x03, 0x04, 0x33, 0x07, 0x81, 0x02}},
        ReplyCase{"ReportIdWrite",
                  "",
                  {0x03, 0x04, 0x34, 0x07, 0x84, 0x02},
                  {0x03, 0x04, 0x33, 0x07, 0x84, 0x02}},
        ReplyCase{"OtherParameter", "", {0x03, 0x03, 0x34, 0x08, 0xFF}, {}},
        ReplyCase{"ParameterReset", "", {0x03, 0x01, 0x67}, {0x03, 0x02, 0x67, 0x00}},
        ReplyCase{
            "Invalidate", "", {0x03, 0x05, 0x3A, 0xFE, 0x5A, 0xA5, 0x3C}, {0x03, 0x02, 0x3A, 0xFE}},
        ReplyCase{"InvalidateWrongGuard", "", {0x03, 0x05, 0x3A, 0xFE, 0x5A, 0xA5, 0x3D}, {}},
        ReplyCase{"InvalidateOtherGuard",
                  "guard=01:02:03",
                  {0x03, 0x05, 0x3A, 0xFE, 0x01, 0x02, 0x03},
                  {0x03, 0x02, 0x3A, 0xFE}},
        ReplyCase{
            "EraseInApplication", "", {0x03, 0x02, 0x3A, 0x04}, {0x03, 0x03, 0x3A, 0x04, 0x00}},
        ReplyCase{"EraseInLoader",
                  "mode=loader",
                  {0x03, 0x02, 0x3A, 0x04},
                  {0x03, 0x03, 0x3A, 0x04, 0x01}},
        // 0x55 + 1 + 2 + 3 = 0x5B; not stored: nothing was erased.
        ReplyCase{"BlockEcho",
                  "",
                  {0x03, 0x08, 0x3A, 0x01, 0x14, 0x03, 0xEE, 0x01, 0x02, 0x03},
                  {0x03, 0x06, 0x3A, 0x01, 0x14, 0x03, 0x5B, 0x00}},
        // A length byte below 5 carries no data; one above 62 only what the report holds.
        ReplyCase{"BlockLengthTooShort",
                  "",
                  {0x03, 0x02, 0x3A, 0x01, 0x14, 0x03, 0xEE, 0x09},
                  {0x03, 0x06, 0x3A, 0x01, 0x14, 0x03, 0x55, 0x00}},
        ReplyCase{"BlockLengthTooLong",
                  "",
                  {0x03, 0xFF, 0x3A, 0x01, 0x00, 0x00, 0x00, 0x01},
                  {0x03, 0x06, 0x3A, 0x01, 0x00, 0x00, 0x56, 0x00}},
        ReplyCase{"CheckWithoutErase",
                  "mode=loader",
                  {0x03, 0x06, 0x3A, 0x05, 0x00, 0x00, 0x00, 0x00},
                  {0x03, 0x03, 0x3A, 0x05, 0x00}},
        ReplyCase{"Restart", "", {0x03, 0x02, 0x3A, 0xFF}, {}},
        ReplyCase{"UnknownIap", "", {0x03, 0x02, 0x3A, 0x07}, {}},
        ReplyCase{"UnknownCommand", "", {0x03, 0x01, 0x50}, {}}));

TEST_F(ControllerTest, IgnoresReportsThatAreNotVendorCommands) {
    Start();
    controller_->HostOutput(MakeReport({0x01, 0x01, 0x45}));  // digitizer report ID
    controller_->HostOutput(Bytes{0x03, 0x01});               // too short
    EXPECT_TRUE(sink_.TakeReplies().empty());
    // The count tells a report that was ignored from a command that was taken but has no answer;
    // both leave the sink empty.
    EXPECT_EQ(controller_->State().commands, 0u);
    // A short report is read as zero-padded.
    EXPECT_EQ(SendReport(Bytes{0x03, 0x01, 0x44}).size(), 1u);
}

// The pair is in bytes 4 and 5 of the reply. A write replaces 81 02 with 01 09, and command 0x67
// brings back the scenario's value.
TEST_F(ControllerTest, ReportIdSettingPersistsUntilParameterReset) {
    Start("setting=81:02");
    Send({0x03, 0x04, 0x34, 0x07, 0x01, 0x09});
    EXPECT_EQ(Send({0x03, 0x03, 0x34, 0x07, 0xFF})[0][4], 0x01);
    EXPECT_EQ(Send({0x03, 0x03, 0x34, 0x07, 0xFF})[0][5], 0x09);
    Send({0x03, 0x01, 0x67});
    EXPECT_EQ(Send({0x03, 0x03, 0x34, 0x07, 0xFF})[0][4], 0x81);
}

// Data of `blocks` blocks of 32 bytes each, block i filled from i.
std::vector<Bytes> Blocks(int blocks) {
    std::vector<Bytes> data;
    for (int i = 0; i < blocks; ++i) {
        Bytes block(32);
        // Wraps at 256: byte 20 of block 0 is 260, stored as 4. The i * 7 makes the blocks differ,
        // block 1 starting at 7 where block 0 starts at 0.
        for (int j = 0; j < 32; ++j) block[j] = static_cast<std::uint8_t>(i * 7 + j * 13);
        data.push_back(block);
    }
    return data;
}

// Adds the first `bytes` bytes across the blocks in order, modulo 65536. With three blocks of 32,
// 64 covers the first two. Asking for more than there is gives the sum of everything.
std::uint16_t Sum16(const std::vector<Bytes>& blocks, std::size_t bytes) {
    std::uint16_t sum = 0;
    for (const auto& block : blocks) {
        for (auto b : block) {
            // Tested before adding, so a count of 0 gives 0 and the byte after the last one wanted
            // is left out.
            if (bytes == 0) return sum;
            sum = static_cast<std::uint16_t>(sum + b);
            --bytes;
        }
    }
    return sum;
}

// Builds an image check with both numbers low byte first: a count of 96 goes out as 0x60 0x00. The
// length 6 is the two command bytes and these four.
Bytes Check(std::uint16_t count, std::uint16_t word) {
    return MakeReport({0x03, 0x06, 0x3A, 0x05, static_cast<std::uint8_t>(count),
                       static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(word),
                       static_cast<std::uint8_t>(word >> 8)});
}

TEST_F(ControllerTest, ImageCheckSumsTheFirstByteCountBytesWrittenSinceTheErase) {
    Start("mode=loader");
    const auto blocks = Blocks(3);
    // The erase has to come first: without it a block is echoed but not stored, as BlockEcho
    // shows.
    EXPECT_EQ(Send({0x03, 0x02, 0x3A, 0x04})[0][4], 1);
    for (int i = 0; i < 3; ++i) {
        const auto echo = SendReport(Block(0x14, static_cast<std::uint8_t>(i), blocks[i]));
        ASSERT_EQ(echo.size(), 1u);
        // The echo carries a one-byte sum that starts at 0x55, so the total is cut to its low
        // eight bits.
        const auto sum = std::accumulate(blocks[i].begin(), blocks[i].end(), 0x55) & 0xFF;
        EXPECT_EQ(echo[0][6], sum);
        EXPECT_EQ(echo[0][7], 1);  // stored
    }
    // The last block again, as after a lost echo: it replaces itself.
    SendReport(Block(0x14, 2, blocks[2]));
    // Four writes were sent but three blocks count, because a block is known by its page and
    // number. The bytes follow: 3 * 32 = 96.
    EXPECT_EQ(controller_->State().blocks_written, 3u);
    EXPECT_EQ(controller_->State().bytes_stored, 96u);

    struct {
        std::uint16_t count;
        std::uint16_t word;
        std::uint8_t accepted;
    } const cases[] = {
        {96, Sum16(blocks, 96), 1},
        {64, Sum16(blocks, 64), 1},                                  // a prefix
        {96, static_cast<std::uint16_t>(Sum16(blocks, 96) + 1), 0},  // wrong word
        {97, Sum16(blocks, 96), 0},                                  // more than was written
        {0, 0, 1},
    };
    // All checks run against the same erased and written image. The last row is accepted after two
    // refusals, so a refused check does not undo the erase; its empty sum is 0 and matches.
    for (const auto& c : cases) {
        const auto reply = SendReport(Check(c.count, c.word));
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_EQ(reply[0][4], c.accepted) << c.count << " " << c.word;
    }
}

TEST_F(ControllerTest, RestartComesBackInTheModeItsApplicationAllows) {
    auto& controller = Start("restart=500ms,newversion=1.213");
    // A restart with a valid application comes back in it.
    // Counted when it leaves; it may be back already on a loaded machine.
    Send({0x03, 0x02, 0x3A, 0xFF});
    EXPECT_EQ(controller.State().restarts, 1u);
    Send({0x03, 0x01, 0x44});  // off the bus: not taken
    ASSERT_TRUE(Eventually([&] { return controller.State().on_bus; }));
    EXPECT_EQ(controller.State().mode, Mode::kApplication);

    // Invalidated: the boot loader keeps control.
    Send({0x03, 0x05, 0x3A, 0xFE, 0x5A, 0xA5, 0x3C});
    Send({0x03, 0x02, 0x3A, 0xFF});
    ASSERT_TRUE(Eventually([&] { return controller.State().on_bus; }));
    EXPECT_EQ(controller.State().mode, Mode::kLoader);
    EXPECT_EQ(controller.ProductId(), 0x15FF);

    // Erased, written, accepted: the new application, with its version.
    const auto blocks = Blocks(2);
    Send({0x03, 0x02, 0x3A, 0x04});
    SendReport(Block(20, 0, blocks[0]));
    SendReport(Block(20, 1, blocks[1]));
    EXPECT_EQ(SendReport(Check(64, Sum16(blocks, 64)))[0][4], 1);
    EXPECT_EQ(Send({0x03, 0x01, 0x44})[0], MakeReport({0x03, 0x06, 0x44, '1', '.', '1', '0', '0'}));
    Send({0x03, 0x02, 0x3A, 0xFF});
    ASSERT_TRUE(Eventually([&] { return controller.State().on_bus; }));
    EXPECT_EQ(controller.State().mode, Mode::kApplication);
    EXPECT_EQ(controller.ProductId(), 0x1501);
    EXPECT_EQ(Send({0x03, 0x01, 0x44})[0], MakeReport({0x03, 0x06, 0x44, '1', '.', '2', '1', '3'}));
    EXPECT_EQ(controller.State().restarts, 3u);
    EXPECT_EQ(sink_.Events(), (std::vector<std::string>{"join 1501", "leave", "join 1501", "leave",
                                                        "join 15FF", "leave", "join 1501"}));
}

TEST_F(ControllerTest, EraseWithoutAnAcceptedImageLeavesTheLoaderInControl) {
    auto& controller = Start("mode=loader");
    Send({0x03, 0x02, 0x3A, 0x04});
    // Sent with no image check after the erase, so there is no accepted application to start. The
    // restart also ends the erased state: Check(0, 0), which is accepted while an erase is in
    // effect, is refused below.
    Send({0x03, 0x02, 0x3A, 0xFF});
    ASSERT_TRUE(Eventually([&] { return controller.State().on_bus; }));
    EXPECT_EQ(controller.State().mode, Mode::kLoader);
    // A check after the restart finds nothing erased since.
    EXPECT_EQ(SendReport(Check(0, 0))[0][4], 0);
}

// Looks like a reply header to the last command on the digitizer alone: only its report
// ID tells it from a reply.
TEST_F(ControllerTest, DigitizerTouchesCarryTheLastCommandWithBitSevenClear) {
    auto& controller = Start("digitouch=100ms*3");
    Send({0x03, 0x01, 0x44});
    ASSERT_TRUE(Eventually([&] { return controller.State().digitizer_touch_reports == 3; }));
    const auto inputs = sink_.Inputs();
    std::vector<Bytes> digitizer;
    for (const auto& input : inputs) {
        // The sink records inputs of both collections in one list, so the digitizer's are picked
        // out first.
        if (input.collection == sim::Collection::kDigitizer) digitizer.push_back(input.report);
    }
    ASSERT_EQ(digitizer.size(), 3u);
    for (const auto& report : digitizer) {
        // Bytes 2 and 3 repeat those of the command just sent, 0x44 0x00. Byte 1 is 0x03, where
        // the vendor reports of the touch stream carry 0x85, with bit 7 set.
        EXPECT_EQ(report, (Bytes{0x01, 0x03, 0x44, 0x00, 0x01, 0x00}));
    }
    EXPECT_EQ(controller.State().touch_reports, 0u);  // the vendor collection saw none
}

// A boot loader slow to hand over: after the restart command it answers on for a while,
// then restarts as usual.
TEST_F(ControllerTest, ALingeringBootLoaderAnswersUntilItLeaves) {
    auto& controller = Start("mode=loader,linger=2s");
    Send({0x03, 0x02, 0x3A, 0xFF});
    EXPECT_EQ(Send({0x03, 0x01, 0x45}).size(), 1u);
    EXPECT_EQ(Send({0x03, 0x02, 0x39, 0x00})[0][4], 1);  // still the boot loader
    Send({0x03, 0x02, 0x3A, 0xFF});                      // changes nothing
    EXPECT_EQ(controller.State().restarts, 0u);
    EXPECT_EQ(controller.State().lingering_commands, (std::vector<std::uint8_t>{0x45, 0x39, 0x3A}));
    ASSERT_TRUE(Eventually([&] { return controller.State().restarts == 1; }));
    ASSERT_TRUE(Eventually([&] { return controller.State().on_bus; }));
    EXPECT_EQ(sink_.Events(), (std::vector<std::string>{"join 15FF", "leave", "join 15FF"}));
    Send({0x03, 0x01, 0x45});
    EXPECT_EQ(controller.State().lingering_commands.size(), 3u);
    // The application does not linger.
    auto& app = Start("linger=2s");
    Send({0x03, 0x02, 0x3A, 0xFF});
    EXPECT_EQ(app.State().restarts, 1u);
}

TEST_F(ControllerTest, TouchStreamSendsBothCollectionsAndRepeatsTheLastCommand) {
    auto& controller = Start();
    // Sent before the touches start, so that its bytes 0x39 0x02 are the ones they repeat.
    Send({0x03, 0x02, 0x39, 0x02});
    controller.StartTouches(100, 3);
    ASSERT_TRUE(Eventually([&] { return controller.State().touch_reports == 3; }));
    controller.StopTouches();
    const auto inputs = sink_.Inputs();
    // Three touches make six inputs, since each is sent to the digitizer collection and then to
    // the vendor one. The loop relies on that order and takes them in pairs.
    ASSERT_EQ(inputs.size(), 6u);
    for (std::size_t i = 0; i < inputs.size(); i += 2) {
        EXPECT_EQ(inputs[i].collection, sim::Collection::kDigitizer);
        EXPECT_EQ(inputs[i].report.size(), sim::kDigitizerInputLength);
        EXPECT_EQ(inputs[i].report[0], 0x01);
        EXPECT_EQ(inputs[i + 1].collection, sim::Collection::kVendor);
        ASSERT_EQ(inputs[i + 1].report.size(), 64u);
        EXPECT_EQ(inputs[i + 1].report[0], 0x03);
        // A reply has its length here, and no length that fits a 64-byte report reaches bit 7, so
        // 0x85 cannot be taken for one.
        EXPECT_EQ(inputs[i + 1].report[1], 0x85);
        EXPECT_EQ(inputs[i + 1].report[2], 0x39);
        EXPECT_EQ(inputs[i + 1].report[3], 0x02);
    }
}

TEST_F(ControllerTest, ADroppedRestartIsARestartNeverGot) {
    auto& controller = Start("drop=3AFF@1");
    EXPECT_TRUE(Send({0x03, 0x02, 0x3A, 0xFF}).empty());
    EXPECT_TRUE(controller.State().on_bus);
    EXPECT_EQ(controller.State().restarts, 0u);
    EXPECT_EQ(Send({0x03, 0x01, 0x44}).size(), 1u);  // still answering
    // The next one is not dropped.
    Send({0x03, 0x02, 0x3A, 0xFF});
    EXPECT_EQ(controller.State().restarts, 1u);
    ASSERT_TRUE(Eventually([&] { return controller.State().on_bus; }));
    EXPECT_EQ(sink_.Events(), (std::vector<std::string>{"join 1501", "leave", "join 1501"}));
}

TEST_F(ControllerTest, UnplugAndReplugKeepItsStateWhereARestartWouldNot) {
    auto& controller = Start("restart=500ms");
    // Invalidated but not restarted: back in the application, where a restart would
    // have come back in the boot loader.
    Send({0x03, 0x05, 0x3A, 0xFE, 0x5A, 0xA5, 0x3C});
    controller.Unplug();
    EXPECT_FALSE(controller.State().on_bus);
    EXPECT_FALSE(controller.State().plugged);
    EXPECT_TRUE(Send({0x03, 0x01, 0x44}).empty());  // not taken
    controller.Replug();
    // Read directly, without Eventually: Replug has put the controller back on the bus by the time
    // it returns.
    EXPECT_TRUE(controller.State().on_bus);
    EXPECT_EQ(controller.State().mode, Mode::kApplication);
    // The mode and the validity are separate state: the application goes on running although it is
    // marked invalid, until a restart acts on the mark.
    EXPECT_FALSE(controller.State().app_valid);

    Send({0x03, 0x02, 0x3A, 0xFF});
    ASSERT_TRUE(Eventually([&] { return controller.State().on_bus; }));
    EXPECT_EQ(controller.State().mode, Mode::kLoader);
    // Erased and written, unplugged in the middle: the erase and the blocks survive.
    const auto blocks = Blocks(2);
    Send({0x03, 0x02, 0x3A, 0x04});
    SendReport(Block(20, 0, blocks[0]));
    controller.Unplug();
    controller.Replug();
    EXPECT_EQ(controller.State().blocks_written, 1u);
    EXPECT_EQ(SendReport(Block(20, 1, blocks[1]))[0][7], 1);  // stored
    // The 64 bytes span the block written before the unplugging and the one written after it, so
    // the sum matches only if both were kept.
    EXPECT_EQ(SendReport(Check(64, Sum16(blocks, 64)))[0][4], 1);
    EXPECT_EQ(controller.State().restarts, 1u);
    EXPECT_EQ(controller.State().unplugs, 2u);
    // Two replugs and one restart each add a "leave" and a "join" to the join from Start. The
    // product ID changes at the restart alone.
    EXPECT_EQ(sink_.Events(), (std::vector<std::string>{"join 1501", "leave", "join 1501", "leave",
                                                        "join 15FF", "leave", "join 15FF"}));
}

TEST_F(ControllerTest, ARestartWhileUnpluggedEndsOffTheBus) {
    auto& controller = Start("restart=500ms");
    Send({0x03, 0x02, 0x3A, 0xFF});
    controller.Unplug();
    // Sleeps instead of using Eventually because the point is that nothing happens: the end of the
    // restart must not put an unplugged controller on the bus.
    platform::Sleep(2000);  // the restart is over by now, or soon
    EXPECT_FALSE(controller.State().on_bus);
    controller.Replug();
    // Waits because a restart still running at the replug has to end before the controller joins.
    ASSERT_TRUE(Eventually([&] { return controller.State().on_bus; }));
    EXPECT_EQ(controller.State().restarts, 1u);
    // One "leave" in all: the restart had already taken it off the bus, so unplugging recorded no
    // second one.
    EXPECT_EQ(sink_.Events(), (std::vector<std::string>{"join 1501", "leave", "join 1501"}));
}

TEST_F(ControllerTest, AnUnplugFaultTakesNothingAndReplugsAfterItsDelay) {
    auto& controller = Start("mode=loader,unplug=3A04@1,replug=2s");
    EXPECT_TRUE(Send({0x03, 0x02, 0x3A, 0x04}).empty());
    EXPECT_EQ(controller.State().unplugs, 1u);
    ASSERT_TRUE(Eventually([&] { return controller.State().on_bus; }));
    EXPECT_EQ(sink_.Events(), (std::vector<std::string>{"join 15FF", "leave", "join 15FF"}));
    EXPECT_EQ(controller.State().mode, Mode::kLoader);
    EXPECT_EQ(controller.State().restarts, 0u);
    // The erase never reached it: a block is not stored.
    EXPECT_EQ(SendReport(Block(20, 0, Blocks(1)[0]))[0][7], 0);
    EXPECT_EQ(Send({0x03, 0x02, 0x3A, 0x04})[0][4], 1);
}

TEST_F(ControllerTest, ADelayedLeaveStaysOnTheBusDeafAfterTheRestart) {
    // 60 s (600 ms here): the checks right after the command cannot miss it.
    auto& controller = Start("resetleave=60s");
    EXPECT_TRUE(Send({0x03, 0x02, 0x3A, 0xFF}).empty());
    EXPECT_TRUE(controller.State().on_bus);
    EXPECT_TRUE(Send({0x03, 0x01, 0x44}).empty());  // restarting: nothing is taken
    // The restart count must be awaited before on_bus. The controller is still on the bus from
    // before, so waiting for on_bus alone would succeed at once and the next command would meet a
    // deaf controller.
    ASSERT_TRUE(Eventually([&] { return controller.State().restarts == 1; }));
    ASSERT_TRUE(Eventually([&] { return controller.State().on_bus; }));
    EXPECT_EQ(Send({0x03, 0x01, 0x44}).size(), 1u);
    EXPECT_EQ(sink_.Events(), (std::vector<std::string>{"join 1501", "leave", "join 1501"}));
}

}  // namespace
}  // namespace qtc::test

namespace qtc::test {
namespace {

// A replayed controller takes each command as recorded: a write that failed fails again,
// and a report may be longer than the recorded one only by zeros.
TEST_F(ControllerTest, AReplayedWriteFailsAgainAndOnlyZerosMayFollowTheRecordedReport) {
    auto recording = std::make_shared<sim::Recording>();
    recording->vendor_id = 0xF1E3;
    recording->product_id = 0x1501;
    sim::ReplayAction answer;
    answer.report = {0x03, 0x03, 0x39, 0x01, 0x00};
    recording->steps = {
        {{0x03, 0x02, 0x39, 0x00}, {}, 10, true},
        {{0x03, 0x02, 0x39, 0x00}, {answer}, 11, false},
        {{0x03, 0x01, 0x44}, {}, 12, false},
        {{0x03, 0x01, 0x44}, {}, 13, false},
    };
    controller_ = std::make_unique<Controller>(sim::ReplayScenario(recording));
    controller_->Start(sink_);

    EXPECT_FALSE(controller_->HostOutput(MakeReport({0x03, 0x02, 0x39, 0x00})));
    EXPECT_EQ(sink_.TakeReplies().size(), 0u);
    EXPECT_TRUE(controller_->HostOutput(MakeReport({0x03, 0x02, 0x39, 0x00})));
    EXPECT_EQ(sink_.TakeReplies().size(), 1u);
    EXPECT_TRUE(controller_->HostOutput(MakeReport({0x03, 0x01, 0x44})));  // zeros after
    EXPECT_EQ(controller_->State().replay_error, "");
    controller_->HostOutput(MakeReport({0x03, 0x01, 0x44, 0x07}));
    const auto state = controller_->State();
    EXPECT_EQ(state.replayed, 3u);
    EXPECT_NE(state.replay_error.find("command 4 (recording line 13) differs at byte 3"),
              std::string::npos)
        << state.replay_error;
}

}  // namespace
}  // namespace qtc::test
