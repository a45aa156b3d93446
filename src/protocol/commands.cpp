#include "protocol/commands.h"

#include <algorithm>
#include <vector>

#include "protocol/catalogue.h"
#include "protocol/frame.h"
#include "qtc/settings.h"

namespace qtc::protocol {
namespace {

using transport::CHidTouch;
using transport::Report;

// For commands where the arrival of a reply with the awaited codes is the whole answer.
Verdict AnyReply(std::span<const std::uint8_t>, const Report&) {
    return Verdict::kAccept;
}
// The loader version and the report-ID setting are read from bytes 4 and 5.
Verdict CarriesBytes4And5(std::span<const std::uint8_t> reply, const Report&) {
    // Byte 5 exists only from a length of 6 on; a shorter reply costs an attempt.
    return reply.size() > 5 ? Verdict::kAccept : Verdict::kRetry;
}
// The erase reports its outcome in byte 4; an answer is never asked for again.
Verdict EraseDone(std::span<const std::uint8_t> reply, const Report&) {
    // Four bytes end at index 3 and so hold no outcome: that is a missing answer, not a refusal.
    if (reply.size() <= 4) return Verdict::kRetry;
    return reply[4] == 1 ? Verdict::kAccept : Verdict::kReject;
}
// The controller echoes the block sum it computed over the data it received.
Verdict EchoesBlockSum(std::span<const std::uint8_t> reply, const Report& command) {
    // Byte 6 of the command is the block sum: three header bytes, the fixed 01, page and block
    // come before it.
    return reply.size() > 6 && reply[6] == command[6] ? Verdict::kAccept : Verdict::kRetry;
}
// Any non-zero byte 4 accepts; a zero uses up an attempt and the check is asked for again.
Verdict ImageAccepted(std::span<const std::uint8_t> reply, const Report&) {
    return reply.size() > 4 && reply[4] != 0 ? Verdict::kAccept : Verdict::kRetry;
}

constexpr std::uint8_t kAny = transport::kAnySubCode;
constexpr platform::Millis kShort = kReplyLimitMs;
constexpr platform::Millis kLong = kLongReplyLimitMs;

constexpr auto kExchange = Delivery::kExchange;

// In the order of `Command`; one row a command, kept on one line each.
// clang-format off
constexpr std::array<CommandEntry, static_cast<std::size_t>(Command::kCount)> kCatalogue{{
    {0x45, {},           0, kExchange,           0x45, kAny, kShort, 3, &AnyReply},           // DevGetStringE
    {0x46, {},           0, kExchange,           0x46, kAny, kShort, 3, &AnyReply},           // DevGetStringF
    {0x44, {},           0, kExchange,           0x44, kAny, kShort, 3, &AnyReply},           // DevGetFirmwareVersion
    {0x39, {0x00},       1, kExchange,           0x39, 0x01, kShort, 4, &AnyReply},           // DevQueryLoaderStatus
    {0x39, {0x01},       1, kExchange,           0x39, 0x02, kShort, 4, &AnyReply},           // DevQueryLoaderReady
    {0x39, {0x02},       1, kExchange,           0x39, 0x04, kShort, 4, &CarriesBytes4And5},  // DevQueryLoaderVersion
    {0x3A, {0xFE},       1, kExchange,           0x3A, 0xFE, kShort, 4, &AnyReply},           // DevIAPInvalidAppInfo
    {0x3A, {0x04},       1, kExchange,           0x3A, 0x04, kShort, 4, &EraseDone},          // DevIAPEraseFirmware
    {0x3A, {0x01},       1, kExchange,           0x3A, 0x01, kShort, 4, &EchoesBlockSum},     // DevIAPWriteBlock
    {0x3A, {0x05},       1, kExchange,           0x3A, 0x05, kLong,  4, &ImageAccepted},      // DevIAPCheckImage
    {0x3A, {0xFF},       1, Delivery::kWriteOnce, 0,   kAny, 0,      1, nullptr},             // DevMCUReset
    {0x67, {},           0, kExchange,           0x67, kAny, kLong,  3, &AnyReply},           // DevResetController
    {0x34, {0x07, 0xFF}, 2, kExchange,           0x33, kAny, kShort, 3, &CarriesBytes4And5},  // DevSetReportID read
    {0x34, {0x07},       1, kExchange,           0x33, kAny, kShort, 1, &AnyReply},           // DevSetReportID write
}};
// clang-format on

// The command report: the entry's command byte and fixed bytes, then `rest`.
Report Build(const CommandEntry& entry, std::span<const std::uint8_t> rest = {}) {
    // Only the first fixed_count bytes count. The report-ID write has one, so its unused second
    // array element, a zero, must not slip in before `rest`.
    std::vector<std::uint8_t> parameters(entry.fixed.begin(),
                                         entry.fixed.begin() + entry.fixed_count);
    parameters.insert(parameters.end(), rest.begin(), rest.end());
    return BuildCommand(entry.command, parameters);
}

// A reply buffer and how many of its bytes arrived.
struct Reply {
    // Holds nothing meaningful until Run clears it.
    Report bytes;
    std::size_t length = 0;

    std::span<const std::uint8_t> Received() const { return std::span(bytes).first(length); }
};

// The receive callback that Run hands to ExchangeReport, with the Reply as its context. It returns
// 1 for a reply taken and 0 for one that CopyReply turns down, which leaves the length alone.
int CopyAndCount(void* context, std::span<const std::uint8_t> report) {
    auto* reply = static_cast<Reply*>(context);
    if (!CHidTouch::CopyReply(reply->bytes.data(), report)) return 0;
    // Capped at the buffer, since Received() takes that many bytes from it.
    reply->length = std::min(report.size(), reply->bytes.size());
    return 1;
}

// Sends `command` until the entry's judge accepts or rejects a reply, or its attempts
// are spent. The reply ends up in `reply`.
std::int32_t Run(CHidTouch& channel, const CommandEntry& entry, const Report& command,
                 Reply& reply) {
    reply.bytes.fill(0);
    reply.length = 0;
    // Must be settled before the loop: a write-once entry has no judge to call. Its reply stays
    // all zero with length 0.
    if (entry.delivery == Delivery::kWriteOnce) {
        channel.WriteReport(command, static_cast<std::int32_t>(command.size()));
        return 1;
    }
    // The limit applies to each attempt, not to the whole command: the image check, with 4
    // attempts of 10000 ms, can wait about 40 seconds before it fails.
    for (int attempt = 0; attempt < entry.attempts; ++attempt) {
        // Forgets the length of the previous attempt. The old bytes stay in the buffer, so the
        // length alone tells the judge what is valid.
        reply.length = 0;
        if (!channel.ExchangeReport(command, channel.OutputReportLength(), entry.reply_code,
                                    entry.reply_sub_code, &reply, &CopyAndCount, entry.limit)) {
            // An exchange that fails uses up an attempt just as a reply judged kRetry does.
            continue;
        }
        switch (entry.judge(reply.Received(), command)) {
            case Verdict::kAccept:
                return 1;
            case Verdict::kReject:
                return 0;
            case Verdict::kRetry:
                // Leaves only the switch; the loop goes on with the next attempt.
                break;
        }
    }
    return 0;
}

// The whole course of a command that has no variable parameters and hands no reply data back.
std::int32_t Simple(DeviceHandle device, Command which) {
    return transport::WithChannel(device, [which](CHidTouch& channel) {
        const auto& entry = Entry(which);
        Reply reply;
        return Run(channel, entry, Build(entry), reply);
    });
}

// Fetches one identification text. On failure the destination is left as it was.
std::int32_t GetString(DeviceHandle device, Command which, StringBuffer destination) {
    return transport::WithChannel(device, [&](CHidTouch& channel) {
        const auto& entry = Entry(which);
        Reply reply;
        if (!Run(channel, entry, Build(entry), reply)) return 0;
        // The length byte counts the reply code and the text after it; 0 wraps to 255.
        // Only bytes that arrived are text.
        std::size_t n = static_cast<std::uint8_t>(reply.bytes[1] - 1);
        // Three limits apply. A length byte of 9 announces 8 characters, but if 10 bytes arrived
        // only 7 follow the three leading ones, and 7 are copied. A length byte of 0 gives 255,
        // cut to 64 here and to at most 61 by the next line.
        n = std::min<std::size_t>(n, destination.size());
        // Raising the length to at least 3 first keeps the unsigned subtraction from wrapping on a
        // very short reply.
        n = std::min(n, std::max<std::size_t>(reply.length, 3) - 3);
        // No terminator is written. The caller's zero fill ends the text, and with at most 61 of
        // 64 bytes copied some of it remains.
        std::copy_n(reply.bytes.begin() + 3, n, destination.begin());
        return 1;
    });
}

}  // namespace

// The enumerator is the table index, so a new command needs its row at the same position in both.
// kCount is no valid argument.
const CommandEntry& Entry(Command command) {
    return kCatalogue[static_cast<std::size_t>(command)];
}

std::int32_t DevGetStringE(DeviceHandle device, StringBuffer destination) {
    return GetString(device, Command::kGetStringE, destination);
}
std::int32_t DevGetStringF(DeviceHandle device, StringBuffer destination) {
    return GetString(device, Command::kGetStringF, destination);
}
std::int32_t DevGetFirmwareVersion(DeviceHandle device, StringBuffer destination) {
    return GetString(device, Command::kGetFirmwareVersion, destination);
}
// This query and the next two share command byte 39; the parameters 00, 01 and 02 tell them apart,
// and their replies carry sub-codes 01, 02 and 04.
std::int32_t DevQueryLoaderStatus(DeviceHandle device) {
    return Simple(device, Command::kQueryLoaderStatus);
}
std::int32_t DevQueryLoaderReady(DeviceHandle device) {
    return Simple(device, Command::kQueryLoaderReady);
}

std::int32_t DevQueryLoaderVersion(DeviceHandle device, std::uint8_t& first, std::uint8_t& second) {
    return transport::WithChannel(device, [&](CHidTouch& channel) {
        const auto& entry = Entry(Command::kQueryLoaderVersion);
        Reply reply;
        if (!Run(channel, entry, Build(entry), reply)) return 0;
        // The judge accepted at least 6 bytes, so both of these really arrived. On failure the
        // out-parameters keep their values.
        first = reply.bytes[4];
        second = reply.bytes[5];
        return 1;
    });
}

std::int32_t DevIAPInvalidAppInfo(DeviceHandle device) {
    return transport::WithChannel(device, [](CHidTouch& channel) {
        const auto& entry = Entry(Command::kIAPInvalidAppInfo);
        Reply reply;
        // The guard bytes from the settings follow the fixed FE.
        return Run(channel, entry, Build(entry, settings::kInvalidateGuard), reply);
    });
}

std::int32_t DevIAPEraseFirmware(DeviceHandle device) {
    return Simple(device, Command::kIAPEraseFirmware);
}

std::int32_t DevIAPWriteBlock(DeviceHandle device, std::uint8_t page, std::uint8_t block,
                              std::uint8_t length, std::uint8_t block_sum,
                              std::span<const std::uint8_t> data) {
    // 57 is what a 64-byte report leaves after 3 header bytes, the fixed 01, page, block and sum.
    // Checked here because BuildCommand would cut a longer block without an error, and because the
    // insert below reads `length` bytes of `data`.
    if (length > kMaxBlockData || data.size() < length) return 0;
    return transport::WithChannel(device, [&](CHidTouch& channel) {
        const auto& entry = Entry(Command::kIAPWriteBlock);
        // This order puts the sum in byte 6 of the report, where EchoesBlockSum looks for it.
        std::vector<std::uint8_t> rest{page, block, block_sum};
        rest.insert(rest.end(), data.begin(), data.begin() + length);
        Reply reply;
        return Run(channel, entry, Build(entry, rest), reply);
    });
}

std::int32_t DevIAPCheckImage(DeviceHandle device, std::uint16_t byte_count,
                              std::uint16_t check_word) {
    return transport::WithChannel(device, [&](CHidTouch& channel) {
        const auto& entry = Entry(Command::kIAPCheckImage);
        // Both values go low byte first: a count of 0x1234 is sent as 34 12.
        const std::uint8_t rest[] = {static_cast<std::uint8_t>(byte_count & 0xFF),
                                     static_cast<std::uint8_t>(byte_count >> 8),
                                     static_cast<std::uint8_t>(check_word & 0xFF),
                                     static_cast<std::uint8_t>(check_word >> 8)};
        Reply reply;
        return Run(channel, entry, Build(entry, rest), reply);
    });
}

std::int32_t DevMCUReset(DeviceHandle device) {
    return Simple(device, Command::kMCUReset);
}

std::int32_t DevResetController(DeviceHandle device) {
    return Simple(device, Command::kResetController);
}

// Reads the setting, changes the mode and writes it back, both on the same channel. If the read
// fails, nothing is written.
std::int32_t DevSetReportID(DeviceHandle device, std::uint8_t mode) {
    return transport::WithChannel(device, [mode](CHidTouch& channel) {
        const auto& read = Entry(Command::kSetReportIdRead);
        Reply reply;
        if (!Run(channel, read, Build(read), reply)) return 0;
        // Copied out now because the second Run clears the same reply buffer.
        const std::uint8_t kept_flag = reply.bytes[4] & 0x80;
        const std::uint8_t kept_byte = reply.bytes[5];
        const auto& write = Entry(Command::kSetReportIdWrite);
        // With 81 read in byte 4 and a mode of 02, the byte written is 80 | 02 = 82. A mode with
        // bit 7 set would set the kept flag too.
        const std::uint8_t rest[] = {static_cast<std::uint8_t>(kept_flag | mode), kept_byte};
        // The write entry has a single attempt, so a lost reply makes the call fail without a
        // second write.
        return Run(channel, write, Build(write, rest), reply);
    });
}

}  // namespace qtc::protocol
