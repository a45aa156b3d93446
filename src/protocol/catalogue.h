#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/time.h"
#include "transport/report.h"

namespace qtc::protocol {

// What a reply that arrived means for the command.
enum class Verdict {
    kAccept,  // success
    kRetry,   // counts as a failed attempt; the same report goes out again
    kReject,  // failure, without a further attempt
};

// `reply` holds the bytes of the reply that arrived, report ID first, `command` the report
// that was sent. A reply too short to hold a byte the judge reads counts as no reply: the
// zero fill of the buffer behind it is no answer.
using Judge = Verdict (*)(std::span<const std::uint8_t> reply, const transport::Report& command);

// How a command goes out.
enum class Delivery {
    // The output report length of the buffer, then the reply below, up to `attempts` times.
    kExchange,
    // All 64 bytes, once, awaiting nothing: the controller restarts instead of answering
    // and may be gone already, so the outcome of the write does not count.
    kWriteOnce,
};

// One command of the catalogue: its fixed bytes, how it goes out, the reply it awaits,
// how long and how often it tries, and how it judges a reply.
struct CommandEntry {
    std::uint8_t command;
    std::array<std::uint8_t, 2> fixed;  // sub-command / parameter bytes that never change
    std::uint8_t fixed_count;
    Delivery delivery;
    std::uint8_t reply_code;
    std::uint8_t reply_sub_code;  // 0xFF: any
    platform::Millis limit;
    int attempts;
    Judge judge;
};

enum class Command {
    kGetStringE,
    kGetStringF,
    kGetFirmwareVersion,
    kQueryLoaderStatus,
    kQueryLoaderReady,
    kQueryLoaderVersion,
    kIAPInvalidAppInfo,
    kIAPEraseFirmware,
    kIAPWriteBlock,
    kIAPCheckImage,
    kMCUReset,
    kResetController,
    kSetReportIdRead,
    kSetReportIdWrite,
    kCount,
};

const CommandEntry& Entry(Command command);

}  // namespace qtc::protocol
