// The reference of the benchmarks: the commands of one download written and their replies
// read on one thread, straight on the emulator's device file, with no channel, port
// thread, waiter or event hand-over between them.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "firmware/firmware_image.h"
#include "platform/hid.h"
#include "platform/native_event.h"
#include "protocol/frame.h"
#include "transport/device_api.h"
#include "transport/discovery.h"

namespace qtc::bench {

inline constexpr std::uint8_t kIapCode = 0x3A;
inline constexpr std::uint8_t kIapWrite = 0x01;
inline constexpr std::uint8_t kIapErase = 0x04;
inline constexpr std::uint8_t kIapCheck = 0x05;
inline constexpr platform::Millis kReplyLimitMs = 3000;
inline constexpr platform::Millis kCheckLimitMs = 10000;

// Every main and valid extended block, then the image check, as the device API builds
// them.
inline std::vector<protocol::Report> DownloadCommands(const firmware::FirmwareImage& image) {
    std::vector<protocol::Report> commands;
    auto add = [&](const firmware::Block& block) {
        std::vector<std::uint8_t> p{kIapWrite, block.Page(), block.Number(), block.ComputedSum()};
        p.insert(p.end(), block.Data().begin(), block.Data().begin() + block.DataLength());
        commands.push_back(protocol::BuildCommand(kIapCode, p));
    };
    for (const auto& block : image.MainBlocks()) add(block);
    for (const auto& group : image.Groups()) {
        if (!group.valid) continue;
        for (const auto& block : group.Blocks()) add(block);
    }
    const auto length =
        static_cast<std::uint16_t>(image.MainBlocks().size() * firmware::kBlockDataSize);
    const auto check = image.CheckWord();
    commands.push_back(protocol::BuildCommand(
        kIapCode, {kIapCheck, static_cast<std::uint8_t>(length & 0xFF),
                   static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(check & 0xFF),
                   static_cast<std::uint8_t>(check >> 8)}));
    return commands;
}

// The path of the first controller discovery finds; empty when none.
inline std::string FirstControllerPath() {
    transport::DeviceRecord record;
    transport::EnumerateHidDevices(
        &record, [](void* context, const char* path, const char*, std::int32_t, std::int32_t) {
            auto* r = static_cast<transport::DeviceRecord*>(context);
            std::strncpy(r->DevicePath, path, sizeof r->DevicePath - 1);
            return 1;
        });
    return record.DevicePath;
}

// Writes each command and reads input reports on the same thread until its reply comes,
// checking the echo of each block. False when a reply does not come or is wrong.
inline bool BareLoop(platform::HidFile& file, const std::vector<protocol::Report>& commands) {
    auto completion = platform::NativeEvent::Make();
    auto stop = platform::NativeEvent::Make();
    if (!completion || !stop) return false;
    std::array<std::uint8_t, 64> in{};
    for (const auto& command : commands) {
        completion->Reset();
        if (file.Write(command, *completion, kReplyLimitMs) != command.size()) return false;
        const auto limit = command[3] == kIapCheck ? kCheckLimitMs : kReplyLimitMs;
        for (;;) {
            completion->Reset();
            const auto read = file.Read(in, *completion, *stop, limit);
            if (!read.started || read.length < 8) return false;
            if (in[0] == protocol::kCommandReportId && !(in[1] & 0x80) && in[2] == kIapCode &&
                in[3] == command[3])
                break;
        }
        if (command[3] == kIapWrite ? in[6] != command[6] : in[4] != 1) return false;
    }
    return true;
}

}  // namespace qtc::bench
