/*
 * Runs the protocol's commands against a scripted HID device and checks the reports they send, how
 * often they repeat them, how long they wait and what they return. The fixture opens the device
 * through the transport layer; a test sets a rule that pushes input reports when the device is
 * written to, calls a command with the handle, then looks at the written reports and the recorded
 * wait limits. A table of commands drives the tests for silence, good replies, wrong sub-codes and
 * bad handles, while the other tests script their replies by hand. Written reports pile up during
 * a test and a rule stays until it is replaced, so many checks compare with a count taken
 * beforehand.
 */
#include "protocol/commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "protocol/catalogue.h"
#include "support/scripted_device.h"
#include "support/test_services.h"

namespace qtc {
namespace {

using protocol::DeviceHandle;
using test::Bytes;
using test::MakeReport;
using test::ScriptedDevice;

constexpr const char* kPath = "/sys/devices/test/0003:F1E3:1501.0001/hidraw/hidraw0#col02";
// Runs 1, 8, 15 up to 31 * 7 + 1 = 218, so it never wraps and no value comes twice: a byte that is
// lost or moved in a frame shows up.
const std::array<std::uint8_t, 32> kData = [] {
    std::array<std::uint8_t, 32> d{};
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return d;
}();

class CommandsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        device_ = hid_.Add(kPath, {0xF1E3, 0x1501, "Touch"});
        transport::DeviceRecord record;
        std::strncpy(record.DevicePath, kPath, sizeof record.DevicePath - 1);
        record.InputReportLength = 64;
        // Commands pad their reports to this length, which is why the expected frames are 64 bytes
        // long. A test below opens the device with 20 instead.
        record.OutputReportLength = 64;
        handle_ = transport::OpenHIDDevice(record);
        // Zero is the handle of a failed open. Stopping here keeps the test body from running with
        // a handle on which commands send nothing.
        ASSERT_NE(handle_, 0);
    }
    // Closes whatever handle_ holds at the end, so a test that reopens the device must store the
    // new handle there. The members are still alive at this point.
    void TearDown() override { transport::CloseHIDDevice(handle_); }

    // Answers every command whose bytes 2 and 3 equal `code`/`sub` with each of `replies`
    // in turn (the last one repeated).
    void Answer(const std::vector<Bytes>& replies) {
        // Shared, so that copies of the rule keep one common position; each call of Answer starts
        // again at the first reply.
        auto next = std::make_shared<std::size_t>(0);
        // The rule does not look at the report that was written: every write draws the next reply.
        // With three replies, the writes get numbers 0, 1, 2 and then 2 again. The list must not
        // be empty, or size() - 1 would wrap round.
        device_->SetRule([replies, next](ScriptedDevice& d, std::span<const std::uint8_t>) {
            d.PushInput(replies[std::min(*next, replies.size() - 1)]);
            ++*next;
        });
    }

    test::ScriptedHid hid_;
    // Takes the address of hid_, so it is declared after it and destroyed before it.
    test::TestServices services_{&hid_};
    std::shared_ptr<ScriptedDevice> device_;
    DeviceHandle handle_ = 0;
};

struct CommandCase {
    const char* name;
    // Used to look up the sub-code that the command awaits in its reply.
    protocol::Command entry;  // the catalogue entry of its (first) exchange
    // Binds the command's other arguments, so that every case can be called with just a handle.
    std::function<std::int32_t(DeviceHandle)> call;
    Bytes command;  // the bytes that must go out, zero-padded to 64
    platform::Millis limit;
    std::size_t attempts;  // reports sent when the controller stays silent
    Bytes good_reply;      // a reply the command accepts
};

std::vector<CommandCase> Cases() {
    // Static because the lambdas write to these buffers after Cases() has returned. The tests that
    // walk the table do not read them.
    static std::array<std::uint8_t, 64> text{};
    static std::uint8_t v1, v2;
    // In the commands, byte 1 counts the bytes from byte 2 on: DevIAPInvalidAppInfo has five of
    // them, 3A FE 5A A5 3C. Wider numbers go out low byte first, so the 49920 (0xC300) of
    // DevIAPCheckImage becomes 00 C3 and 0xBEEF becomes EF BE.
    return {
        {"DevGetStringE", protocol::Command::kGetStringE,
         [](DeviceHandle h) { return protocol::DevGetStringE(h, text); },
         MakeReport({0x03, 0x01, 0x45}), 3000, 3, MakeReport({0x03, 0x02, 0x45, 0x41})},
        {"DevGetStringF", protocol::Command::kGetStringF,
         [](DeviceHandle h) { return protocol::DevGetStringF(h, text); },
         MakeReport({0x03, 0x01, 0x46}), 3000, 3, MakeReport({0x03, 0x02, 0x46, 0x41})},
        {"DevGetFirmwareVersion", protocol::Command::kGetFirmwareVersion,
         [](DeviceHandle h) { return protocol::DevGetFirmwareVersion(h, text); },
         MakeReport({0x03, 0x01, 0x44}), 3000, 3, MakeReport({0x03, 0x02, 0x44, 0x31})},
        {"DevQueryLoaderStatus", protocol::Command::kQueryLoaderStatus,
         [](DeviceHandle h) { return protocol::DevQueryLoaderStatus(h); },
         MakeReport({0x03, 0x02, 0x39, 0x00}), 3000, 4, MakeReport({0x03, 0x02, 0x39, 0x01})},
        {"DevQueryLoaderReady", protocol::Command::kQueryLoaderReady,
         [](DeviceHandle h) { return protocol::DevQueryLoaderReady(h); },
         MakeReport({0x03, 0x02, 0x39, 0x01}), 3000, 4, MakeReport({0x03, 0x02, 0x39, 0x02})},
        {"DevQueryLoaderVersion", protocol::Command::kQueryLoaderVersion,
         [](DeviceHandle h) { return protocol::DevQueryLoaderVersion(h, v1, v2); },
         MakeReport({0x03, 0x02, 0x39, 0x02}), 3000, 4, MakeReport({0x03, 0x04, 0x39, 0x04, 1, 7})},
        {"DevIAPInvalidAppInfo", protocol::Command::kIAPInvalidAppInfo,
         [](DeviceHandle h) { return protocol::DevIAPInvalidAppInfo(h); },
         MakeReport({0x03, 0x05, 0x3A, 0xFE, 0x5A, 0xA5, 0x3C}), 3000, 4,
         MakeReport({0x03, 0x02, 0x3A, 0xFE})},
        {"DevIAPEraseFirmware", protocol::Command::kIAPEraseFirmware,
         [](DeviceHandle h) { return protocol::DevIAPEraseFirmware(h); },
         MakeReport({0x03, 0x02, 0x3A, 0x04}), 3000, 4, MakeReport({0x03, 0x03, 0x3A, 0x04, 1})},
        {"DevIAPWriteBlock", protocol::Command::kIAPWriteBlock,
         [](DeviceHandle h) { return protocol::DevIAPWriteBlock(h, 0x14, 0x03, 2, 0x58, kData); },
         MakeReport({0x03, 0x07, 0x3A, 0x01, 0x14, 0x03, 0x58, kData[0], kData[1]}), 3000, 4,
         MakeReport({0x03, 0x06, 0x3A, 0x01, 0x14, 0x03, 0x58})},
        {"DevIAPCheckImage", protocol::Command::kIAPCheckImage,
         [](DeviceHandle h) { return protocol::DevIAPCheckImage(h, 49920, 0xBEEF); },
         MakeReport({0x03, 0x06, 0x3A, 0x05, 0x00, 0xC3, 0xEF, 0xBE}), 10000, 4,
         MakeReport({0x03, 0x03, 0x3A, 0x05, 1})},
        {"DevResetController", protocol::Command::kResetController,
         [](DeviceHandle h) { return protocol::DevResetController(h); },
         MakeReport({0x03, 0x01, 0x67}), 10000, 3, MakeReport({0x03, 0x02, 0x67, 0x00})},
        {"DevSetReportID", protocol::Command::kSetReportIdRead,
         [](DeviceHandle h) { return protocol::DevSetReportID(h, 4); },
         MakeReport({0x03, 0x03, 0x34, 0x07, 0xFF}), 3000, 3,
         MakeReport({0x03, 0x04, 0x33, 0x07, 0x81, 0x02})},
    };
}

// No rule is set, so nothing answers and each attempt uses up its wait. DevSetReportID gets no
// further than its read, hence three equal reports and no write.
TEST_F(CommandsTest, SilentControllerGetsEveryAttemptWithItsLimit) {
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.name);
        const auto before = device_->Written().size();
        services_.events.ClearWaits();
        EXPECT_EQ(c.call(handle_), 0);
        const auto written = device_->Written();
        // Must hold before the loop below compares the new reports one by one.
        ASSERT_EQ(written.size() - before, c.attempts);
        for (std::size_t i = before; i < written.size(); ++i) EXPECT_EQ(written[i], c.command);
        // One wait for each report, all with the same limit: four of 10000 for DevIAPCheckImage,
        // for example.
        EXPECT_EQ(services_.events.WaitLimits(),
                  std::vector<platform::Millis>(c.attempts, c.limit));
    }
}

TEST_F(CommandsTest, RightReplyIsAcceptedOnTheFirstAttempt) {
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.name);
        Answer({c.good_reply});
        const auto before = device_->Written().size();
        EXPECT_EQ(c.call(handle_), 1);
        const auto sent = device_->Written().size() - before;
        // DevSetReportID reads the present setting and then writes the new one; the rule gives
        // both exchanges the same reply, and the write accepts it too.
        EXPECT_EQ(sent, std::string(c.name) == "DevSetReportID" ? 2u : 1u);
    }
}

TEST_F(CommandsTest, EveryAwaitedSubCodeRefusesAnother) {
    int checked = 0;
    for (const auto& c : Cases()) {
        // A 0xFF in the catalogue means that the command takes any sub-code, so there is no wrong
        // one to try.
        if (protocol::Entry(c.entry).reply_sub_code == 0xFF) continue;
        SCOPED_TRACE(c.name);
        Bytes reply = c.good_reply;
        // Flipping one bit of the sub-code is sure to make it differ, while the rest of the reply
        // stays good.
        reply[3] ^= 0x40;
        Answer({reply});
        EXPECT_EQ(c.call(handle_), 0);
        ++checked;
    }
    // Without this count, a catalogue that lost its sub-codes would skip every case and still
    // pass.
    EXPECT_EQ(checked, 7);
}

TEST_F(CommandsTest, FailedCommandsLeaveTheirOutputsUntouched) {
    // Silent, then answering with the wrong sub-code.
    for (const bool answers : {false, true}) {
        SCOPED_TRACE(answers);
        // The version bytes 1 and 7 stand in their places, but the sub-code is 0x02 where 0x04 is
        // awaited, so neither may reach the outputs.
        if (answers) Answer({MakeReport({0x03, 0x05, 0x39, 0x02, 0x01, 0x07})});
        std::uint8_t first = 0xA5, second = 0x5A;
        EXPECT_EQ(protocol::DevQueryLoaderVersion(handle_, first, second), 0);
        EXPECT_EQ(first, 0xA5);
        EXPECT_EQ(second, 0x5A);
    }
    // Makes the device silent again; the rule set in the loop above would otherwise go on
    // answering.
    device_->SetRule(nullptr);
    using Get = std::int32_t (*)(DeviceHandle, protocol::StringBuffer);
    for (const Get get : {Get{&protocol::DevGetStringE}, Get{&protocol::DevGetStringF},
                          Get{&protocol::DevGetFirmwareVersion}}) {
        std::array<std::uint8_t, 64> text;
        // A fill other than zero tells a buffer left alone from one that was cleared.
        text.fill(0x5A);
        EXPECT_EQ(get(handle_, text), 0);
        EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](auto b) { return b == 0x5A; }));
    }
}

TEST_F(CommandsTest, HandleZeroOrClosedSendsNothing) {
    const auto closed = handle_ + 1;  // never handed out
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(0), 0);
        EXPECT_EQ(c.call(closed), 0);
    }
    // Not in the table, so it is tried apart. On an open handle it returns 1 whatever becomes of
    // the write, so a 0 here can only come from the handle.
    EXPECT_EQ(protocol::DevMCUReset(0), 0);
    EXPECT_EQ(protocol::DevMCUReset(closed), 0);
    EXPECT_EQ(device_->WriteCalls(), 0u);
}

// The length byte counts the code in byte 2 as well as the text, so 6 means five characters. A 0,
// or more than a report can hold, is taken as 61, the room from byte 3 to byte 63.
TEST_F(CommandsTest, StringLengths) {
    struct Case {
        std::uint8_t length_byte;
        std::size_t expected;
    };
    Bytes reply = MakeReport({0x03, 0x00, 0x44});
    // Leaves no zero behind the header, so a character copied past the expected end would break
    // the check for zeros below.
    for (std::size_t i = 3; i < reply.size(); ++i)
        reply[i] = static_cast<std::uint8_t>('a' + i % 26);
    for (const Case c : {Case{1, 0}, Case{6, 5}, Case{0, 61}, Case{62, 61}, Case{127, 61}}) {
        SCOPED_TRACE(int(c.length_byte));
        reply[1] = c.length_byte;
        Answer({reply});
        std::array<std::uint8_t, 64> text{};
        EXPECT_EQ(protocol::DevGetFirmwareVersion(handle_, text), 1);
        EXPECT_TRUE(std::equal(text.begin(), text.begin() + c.expected, reply.begin() + 3));
        EXPECT_TRUE(
            std::all_of(text.begin() + c.expected, text.end(), [](auto b) { return b == 0; }));
    }
    // Length 6 gives the five characters "1.213". The terminator that the string comparison needs
    // comes from the zeroed buffer.
    Answer({MakeReport({0x03, 0x06, 0x44, 0x31, 0x2E, 0x32, 0x31, 0x33})});
    std::array<std::uint8_t, 64> version{};
    EXPECT_EQ(protocol::DevGetFirmwareVersion(handle_, version), 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(version.data()), "1.213");
}

TEST_F(CommandsTest, LoaderQuestionsTellSubCodesApart) {
    // One reply, two outcomes: the status question awaits sub-code 0x01 and refuses it, the ready
    // question awaits 0x02 and takes it.
    Answer({MakeReport({0x03, 0x03, 0x39, 0x02})});
    EXPECT_EQ(protocol::DevQueryLoaderStatus(handle_), 0);
    EXPECT_EQ(protocol::DevQueryLoaderReady(handle_), 1);

    // The version question goes out with sub-code 0x02 but is answered with 0x04; the two version
    // bytes follow in bytes 4 and 5.
    Answer({MakeReport({0x03, 0x05, 0x39, 0x04, 0x01, 0x07})});
    std::uint8_t first = 0, second = 0;
    EXPECT_EQ(protocol::DevQueryLoaderVersion(handle_, first, second), 1);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 7);
}

TEST_F(CommandsTest, WriteBlockFrameAndEchoCheck) {
    // The block is sent with 0xA7 in byte 6, and the reply must bring that byte back. The first
    // reply echoes 0xA6, the second has the right echo under another sub-code, and only the third
    // fits, so each bad reply costs one attempt.
    Answer({MakeReport({0x03, 0x06, 0x3A, 0x01, 0x14, 0x03, 0xA6}),
            MakeReport({0x03, 0x06, 0x3A, 0x04, 0x14, 0x03, 0xA7}),  // erase's sub-code
            MakeReport({0x03, 0x06, 0x3A, 0x01, 0x14, 0x03, 0xA7})});
    EXPECT_EQ(protocol::DevIAPWriteBlock(handle_, 0x14, 0x03, 32, 0xA7, kData), 1);
    const auto written = device_->Written();
    ASSERT_EQ(written.size(), 3u);  // wrong echo, wrong sub-code (timed out), right echo
    // Length 0x25 is 37: five bytes from the code to the 0xA7, then 32 of data, which start at
    // byte 7.
    Bytes expected = MakeReport({0x03, 0x25, 0x3A, 0x01, 0x14, 0x03, 0xA7});
    std::copy(kData.begin(), kData.end(), expected.begin() + 7);
    for (const auto& w : written) EXPECT_EQ(w, expected);

    // Always a wrong echo: four reports, then 0.
    Answer({MakeReport({0x03, 0x06, 0x3A, 0x01, 0x14, 0x03, 0xA6})});
    EXPECT_EQ(protocol::DevIAPWriteBlock(handle_, 0x14, 0x03, 32, 0xA7, kData), 0);
    // The three reports from before and four more.
    EXPECT_EQ(device_->Written().size(), 7u);

    // Data that cannot fit a report, or is shorter than its length, sends nothing.
    std::array<std::uint8_t, 64> big{};
    // Seven bytes come before the data, so 58 would make 65, one more than a report holds.
    EXPECT_EQ(protocol::DevIAPWriteBlock(handle_, 0, 0, 58, 0, big), 0);
    // kData has only 32 bytes.
    EXPECT_EQ(protocol::DevIAPWriteBlock(handle_, 0, 0, 33, 0, kData), 0);
    EXPECT_EQ(device_->Written().size(), 7u);
    // The largest block that fits: 7 + 57 = 64 bytes, with a length byte of 57 + 5 = 62. The reply
    // echoes the 0 passed for this block.
    Answer({MakeReport({0x03, 0x06, 0x3A, 0x01, 0x00, 0x00, 0x00})});
    EXPECT_EQ(protocol::DevIAPWriteBlock(handle_, 0, 0, 57, 0, big), 1);
    EXPECT_EQ(device_->Written().back()[1], 62);
}

TEST_F(CommandsTest, EraseAndImageCheckVerdicts) {
    // Byte 4 carries the result, and 0 means that the erase failed. It is not tried again, unlike
    // the image check below.
    Answer({MakeReport({0x03, 0x03, 0x3A, 0x04, 0x00})});
    EXPECT_EQ(protocol::DevIAPEraseFirmware(handle_), 0);
    EXPECT_EQ(device_->Written().size(), 1u);  // an answer is final

    Answer({MakeReport({0x03, 0x03, 0x3A, 0x05, 0x00})});
    EXPECT_EQ(protocol::DevIAPCheckImage(handle_, 49920, 0x1234), 0);
    // One report from the erase and four from the check, which asks again after a verdict of 0.
    EXPECT_EQ(device_->Written().size(), 5u);  // refused four times
    // The verdict turns from 0 to 2 on the second attempt. It passes just as the 1 in the table
    // does.
    Answer(
        {MakeReport({0x03, 0x03, 0x3A, 0x05, 0x00}), MakeReport({0x03, 0x03, 0x3A, 0x05, 0x02})});
    EXPECT_EQ(protocol::DevIAPCheckImage(handle_, 49920, 0x1234), 1);
}

TEST_F(CommandsTest, McuResetWritesAll64BytesAndIgnoresTheOutcome) {
    // No rule is set, so nothing answers, and the reset still returns 1.
    EXPECT_EQ(protocol::DevMCUReset(handle_), 1);
    ASSERT_EQ(device_->Written().size(), 1u);
    EXPECT_EQ(device_->Written()[0], MakeReport({0x03, 0x02, 0x3A, 0xFF}));
    device_->Leave();  // unplugged, still registered
    EXPECT_EQ(protocol::DevMCUReset(handle_), 1);
}

// Shorter output reports: the other commands write that many bytes, the reset all 64, once,
// waiting for nothing.
TEST_F(CommandsTest, McuResetIgnoresAShorterOutputReportLength) {
    // The handle from SetUp is swapped for one with shorter output reports; TearDown then closes
    // the new one.
    transport::CloseHIDDevice(handle_);
    transport::DeviceRecord record;
    std::strncpy(record.DevicePath, kPath, sizeof record.DevicePath - 1);
    record.InputReportLength = 64;
    record.OutputReportLength = 20;
    handle_ = transport::OpenHIDDevice(record);
    ASSERT_NE(handle_, 0);
    services_.events.ClearWaits();
    EXPECT_EQ(protocol::DevMCUReset(handle_), 1);
    EXPECT_EQ(protocol::DevQueryLoaderReady(handle_), 0);
    const auto written = device_->Written();
    // One reset, then the four attempts of the ready question, which nobody answers.
    ASSERT_EQ(written.size(), 1u + 4u);
    EXPECT_EQ(written[0], MakeReport({0x03, 0x02, 0x3A, 0xFF}));
    EXPECT_EQ(written[1].size(), 20u);
    // Exactly the four waits of the ready question: the reset added none.
    EXPECT_EQ(services_.events.WaitLimits(), std::vector<platform::Millis>(4, 3000));
}

TEST_F(CommandsTest, SetReportIdKeepsFlagAndSecondByte) {
    struct Case {
        std::uint8_t mode, byte4, byte5;
        Bytes write;
    };
    // The new byte 4 keeps the top bit of the one read and takes the mode below it: 0x81 with mode
    // 4 gives 0x80 + 4 = 0x84, and 0x74 with mode 1 gives 0x01, as its top bit is clear. Byte 5
    // goes back as it was read.
    const Case cases[] = {
        {4, 0x81, 0x02, MakeReport({0x03, 0x04, 0x34, 0x07, 0x84, 0x02})},
        {1, 0x74, 0x00, MakeReport({0x03, 0x04, 0x34, 0x07, 0x01, 0x00})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.byte4));
        Answer({MakeReport({0x03, 0x04, 0x33, 0x07, c.byte4, c.byte5})});
        EXPECT_EQ(protocol::DevSetReportID(handle_, c.mode), 1);
        EXPECT_EQ(device_->Written().back(), c.write);
    }
    // Read answered, write not: 0 after one write report.
    int n = 0;
    device_->SetRule([&](ScriptedDevice& d, auto) {
        if (n++ == 0) d.PushInput(MakeReport({0x03, 0x04, 0x33, 0x07, 0x81, 0x02}));
    });
    const auto before = device_->Written().size();
    services_.events.ClearWaits();
    EXPECT_EQ(protocol::DevSetReportID(handle_, 4), 0);
    // One read and one write. A silent read is sent three times, but an unanswered write is not
    // repeated.
    EXPECT_EQ(device_->Written().size() - before, 2u);
    EXPECT_EQ(services_.events.WaitLimits(), (std::vector<platform::Millis>{3000, 3000}));
}

// A reply shorter than the byte a command reads is no answer: the zero fill behind it must
// not pass for a sum of 0, an erase result or a version. Each reply is the shortest that
// still reaches the waiter, or one byte short of what the command reads, answered to every
// attempt; the last cases are the first length that counts.
TEST_F(CommandsTest, ShortRepliesAreJudgedOnlyOnTheBytesThatArrived) {
    // The start values mark outputs not yet written. Static, so that the lambda can reach them
    // without a capture.
    static std::uint8_t v1 = 0xA5, v2 = 0x5A;
    struct Case {
        const char* name;
        std::function<std::int32_t(DeviceHandle)> call;
        Bytes reply;
        std::int32_t result;
        // Reports sent: 4 or 3 where every attempt was refused, 1 where the first reply counted.
        std::size_t sent;
    };
    // The second argument cuts the report to the bytes given instead of filling it up to 64.
    const auto Short = [](std::initializer_list<std::uint8_t> bytes) {
        return MakeReport(bytes, bytes.size());
    };
    // Sent with a 0 in byte 6, so a zero fill behind a short reply would look like the right echo.
    const auto write_block = [](DeviceHandle h) {
        return protocol::DevIAPWriteBlock(h, 0x14, 0x03, 2, 0x00, kData);
    };
    const auto version = [](DeviceHandle h) { return protocol::DevQueryLoaderVersion(h, v1, v2); };
    // A reply too short to hold the result is tried again until the attempts run out. So the erase
    // sends four reports here, though a result of 0 that did arrive ends it after one.
    const Case cases[] = {
        {"WriteBlockWithoutEcho", write_block, Short({0x03, 0x06, 0x3A, 0x01}), 0, 4},
        {"WriteBlockOneShort", write_block, Short({0x03, 0x06, 0x3A, 0x01, 0x14, 0x03}), 0, 4},
        {"EraseWithoutResult", [](DeviceHandle h) { return protocol::DevIAPEraseFirmware(h); },
         Short({0x03, 0x03, 0x3A, 0x04}), 0, 4},
        {"CheckWithoutVerdict",
         [](DeviceHandle h) { return protocol::DevIAPCheckImage(h, 49920, 0x1234); },
         Short({0x03, 0x03, 0x3A, 0x05}), 0, 4},
        {"LoaderVersionOneShort", version, Short({0x03, 0x05, 0x39, 0x04, 0x01}), 0, 4},
        {"SetReportIdReadOneShort", [](DeviceHandle h) { return protocol::DevSetReportID(h, 4); },
         Short({0x03, 0x04, 0x33, 0x07, 0x81}), 0, 3},
        {"LoaderStatusBare", [](DeviceHandle h) { return protocol::DevQueryLoaderStatus(h); },
         Short({0x03, 0x02, 0x39, 0x01}), 1, 1},
        {"WriteBlockEchoingZero", write_block, Short({0x03, 0x06, 0x3A, 0x01, 0x14, 0x03, 0x00}), 1,
         1},
        {"LoaderVersionWhole", version, Short({0x03, 0x05, 0x39, 0x04, 0x02, 0x09}), 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Answer({c.reply});
        const auto before = device_->Written().size();
        EXPECT_EQ(c.call(handle_), c.result);
        EXPECT_EQ(device_->Written().size() - before, c.sent);
    }
    // Only the failed version query left the outputs alone.
    EXPECT_EQ(v1, 2);
    // The 2 and 9 come from the last case, whose reply reaches byte 5, the last byte the version
    // query reads.
    EXPECT_EQ(v2, 9);

    // A string is what arrived of it, however long its length byte says it is.
    Answer({Short({0x03, 0x06, 0x44, 0x31, 0x2E})});
    std::array<std::uint8_t, 64> version_text{};
    EXPECT_EQ(protocol::DevGetFirmwareVersion(handle_, version_text), 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(version_text.data()), "1.");
    // No character arrived at all. The command still succeeds and writes nothing, so the fill
    // stays as it was.
    Answer({Short({0x03, 0x06, 0x44})});
    version_text.fill(0x5A);
    EXPECT_EQ(protocol::DevGetFirmwareVersion(handle_, version_text), 1);
    EXPECT_TRUE(
        std::all_of(version_text.begin(), version_text.end(), [](auto b) { return b == 0x5A; }));
}

TEST_F(CommandsTest, ResetControllerTakesAnySubCode) {
    // The table's good reply has 0x00 in byte 3; 0xA5 there must do as well.
    Answer({MakeReport({0x03, 0x02, 0x67, 0xA5})});
    EXPECT_EQ(protocol::DevResetController(handle_), 1);
}

}  // namespace
}  // namespace qtc
