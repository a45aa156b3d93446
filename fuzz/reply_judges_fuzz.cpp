// libFuzzer target for the commands' reply judges, fed arbitrary replies through the real
// channel, port thread and exchange, over a scripted device. The input picks a command, the
// report lengths and the parameters, then the replies the device gives to each report it
// gets (none, one or several, of any length). Properties:
// - no success without a reply the command may accept (judged here from the bytes that
//   reached the channel, truncated to the input report length);
// - what a command hands back comes from such a reply, and nothing past it is written;
// - every report that goes out is the command's frame, at the output report length, and no
//   more of them than the command's attempts.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/services.h"
#include "protocol/commands.h"
#include "protocol/frame.h"
#include "qtc/settings.h"
#include "support/scripted_device.h"
#include "transport/device_api.h"

using namespace qtc;
using test::Bytes;

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    bool Empty() const { return pos_ >= size_; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

enum Which : std::uint8_t {
    kStringE,
    kStringF,
    kVersion,
    kLoaderStatus,
    kLoaderReady,
    kLoaderVersion,
    kInvalidate,
    kErase,
    kWriteBlock,
    kCheckImage,
    kMcuReset,
    kResetController,
    kSetReportId,
    kWhichCount,
};

// The reply a command awaits, and whether the bytes it reads arrived and say yes.
struct Awaited {
    std::uint8_t code = 0;
    int sub = -1;           // -1: any
    std::size_t needs = 3;  // bytes the command reads, report ID included
    std::function<bool(const Bytes&)> says_yes = nullptr;
};

bool Routed(const Bytes& r, const Awaited& a) {
    // What the port thread hands to a waiter at all: a reply report with the code and, when
    // awaited, the sub-code.
    if (r.size() < 3 || (r[1] & 0x80) != 0 || r[2] != a.code) return false;
    return a.sub < 0 || (r.size() > 3 && r[3] == a.sub);
}

bool Acceptable(const Bytes& r, const Awaited& a) {
    return Routed(r, a) && r.size() >= a.needs && (!a.says_yes || a.says_yes(r));
}

struct Parameters {
    std::uint8_t page, block, length, sum, mode;
    std::uint16_t byte_count, check_word;
};

Bytes Frame(Which which, const Parameters& p, std::span<const std::uint8_t> data) {
    switch (which) {
        case kStringE:
            return {0x03, 0x01, 0x45};
        case kStringF:
            return {0x03, 0x01, 0x46};
        case kVersion:
            return {0x03, 0x01, 0x44};
        case kLoaderStatus:
            return {0x03, 0x02, 0x39, 0x00};
        case kLoaderReady:
            return {0x03, 0x02, 0x39, 0x01};
        case kLoaderVersion:
            return {0x03, 0x02, 0x39, 0x02};
        case kInvalidate: {
            Bytes f{0x03, 0x05, 0x3A, 0xFE};
            f.insert(f.end(), settings::kInvalidateGuard.begin(), settings::kInvalidateGuard.end());
            return f;
        }
        case kErase:
            return {0x03, 0x02, 0x3A, 0x04};
        case kWriteBlock: {
            Bytes f{0x03, static_cast<std::uint8_t>(p.length + 5), 0x3A, 0x01, p.page, p.block,
                    p.sum};
            f.insert(f.end(), data.begin(),
                     data.begin() + std::min<std::size_t>(p.length, data.size()));
            return f;
        }
        case kCheckImage:
            return {0x03,
                    0x06,
                    0x3A,
                    0x05,
                    static_cast<std::uint8_t>(p.byte_count),
                    static_cast<std::uint8_t>(p.byte_count >> 8),
                    static_cast<std::uint8_t>(p.check_word),
                    static_cast<std::uint8_t>(p.check_word >> 8)};
        case kMcuReset:
            return {0x03, 0x02, 0x3A, 0xFF};
        case kResetController:
            return {0x03, 0x01, 0x67};
        case kSetReportId:
            return {0x03, 0x03, 0x34, 0x07, 0xFF};
        default:
            std::abort();
    }
}

Awaited AwaitedBy(Which which, const Parameters& p) {
    switch (which) {
        case kStringE:
            return {0x45, -1, 3};
        case kStringF:
            return {0x46, -1, 3};
        case kVersion:
            return {0x44, -1, 3};
        case kLoaderStatus:
            return {0x39, 0x01, 4};
        case kLoaderReady:
            return {0x39, 0x02, 4};
        case kLoaderVersion:
            return {0x39, 0x04, 6};
        case kInvalidate:
            return {0x3A, 0xFE, 4};
        case kErase:
            return {0x3A, 0x04, 5, [](const Bytes& r) { return r[4] == 1; }};
        case kWriteBlock:
            return {0x3A, 0x01, 7, [sum = p.sum](const Bytes& r) { return r[6] == sum; }};
        case kCheckImage:
            return {0x3A, 0x05, 5, [](const Bytes& r) { return r[4] != 0; }};
        case kResetController:
            return {0x67, -1, 3};
        case kSetReportId:
            return {0x33, -1, 6};
        default:
            std::abort();
    }
}

std::size_t Attempts(Which which) {
    switch (which) {
        case kStringE:
        case kStringF:
        case kVersion:
        case kResetController:
            return 3;
        case kMcuReset:
            return 1;
        case kSetReportId:
            return 3 + 1;
        default:
            return 4;
    }
}

// Scaled far down, so that an attempt without a reply costs 0.3 or 1 ms: a reply that comes
// later than that is only a late reply, which the properties allow for.
platform::ScaledClock fuzz_clock(10000);
test::ScriptedHid* Hid() {
    static test::ScriptedHid hid;
    static platform::ScopedServices services(platform::Services{.clock = &fuzz_clock, .hid = &hid});
    return &hid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::atomic<unsigned> serial{0};
    test::ScriptedHid& hid = *Hid();
    Input in(data, size);

    const auto which = static_cast<Which>(in.Byte() % kWhichCount);
    // Mostly the usual 64 bytes; any other length now and then.
    const std::uint8_t input_choice = in.Byte();
    const std::int32_t input_length = input_choice < 128 ? 64 : 2 + input_choice % 65;
    const std::uint8_t output_choice = in.Byte();
    const std::int32_t output_length = output_choice < 128 ? 64 : 1 + output_choice % 72;
    Parameters p{};
    p.page = in.Byte();
    p.block = in.Byte();
    p.length = static_cast<std::uint8_t>(in.Byte() % 60);  // above 57 sends nothing
    p.sum = in.Byte();
    p.mode = in.Byte();
    p.byte_count = static_cast<std::uint16_t>(in.Byte() | in.Byte() << 8);
    p.check_word = static_cast<std::uint16_t>(in.Byte() | in.Byte() << 8);
    std::array<std::uint8_t, 57> block_data{};
    for (std::size_t i = 0; i < block_data.size(); ++i)
        block_data[i] = static_cast<std::uint8_t>(i * 37 + 11);

    // The replies to each report the device gets, in the order of the input; once the input
    // is spent the device stays silent.
    std::vector<std::vector<Bytes>> script;
    while (!in.Empty() && script.size() < 8) {
        std::vector<Bytes> replies(in.Byte() % 4);
        for (Bytes& reply : replies) {
            reply.resize(in.Byte() % 65);
            for (auto& b : reply) b = in.Byte();
        }
        script.push_back(std::move(replies));
    }

    const std::string path = "/fuzz/hidraw" + std::to_string(serial++);
    auto device = hid.Add(path, {0xF1E3, 0x1501, "Touch"});
    std::mutex mutex;
    std::vector<Bytes> delivered;  // as the port thread reads them
    std::size_t written = 0;
    device->SetRule([&](test::ScriptedDevice& d, std::span<const std::uint8_t>) {
        std::lock_guard lock(mutex);
        if (written < script.size()) {
            for (const Bytes& reply : script[written]) {
                if (input_length >= 4 && input_length <= 64) {
                    delivered.emplace_back(
                        reply.begin(),
                        reply.begin() + std::min<std::size_t>(reply.size(), input_length));
                }
                d.PushInput(reply);
            }
        }
        ++written;
    });

    transport::DeviceRecord record;
    std::strncpy(record.DevicePath, path.c_str(), sizeof record.DevicePath - 1);
    record.InputReportLength = input_length;
    record.OutputReportLength = output_length;
    const transport::DeviceHandle handle = transport::OpenHIDDevice(record);
    Check(handle != 0);

    constexpr std::uint8_t kUntouched = 0xA5;
    std::array<std::uint8_t, 64> text;
    text.fill(kUntouched);
    std::uint8_t first = kUntouched, second = kUntouched;
    std::int32_t result = 0;
    switch (which) {
        case kStringE:
            result = protocol::DevGetStringE(handle, text);
            break;
        case kStringF:
            result = protocol::DevGetStringF(handle, text);
            break;
        case kVersion:
            result = protocol::DevGetFirmwareVersion(handle, text);
            break;
        case kLoaderStatus:
            result = protocol::DevQueryLoaderStatus(handle);
            break;
        case kLoaderReady:
            result = protocol::DevQueryLoaderReady(handle);
            break;
        case kLoaderVersion:
            result = protocol::DevQueryLoaderVersion(handle, first, second);
            break;
        case kInvalidate:
            result = protocol::DevIAPInvalidAppInfo(handle);
            break;
        case kErase:
            result = protocol::DevIAPEraseFirmware(handle);
            break;
        case kWriteBlock:
            result =
                protocol::DevIAPWriteBlock(handle, p.page, p.block, p.length, p.sum, block_data);
            break;
        case kCheckImage:
            result = protocol::DevIAPCheckImage(handle, p.byte_count, p.check_word);
            break;
        case kMcuReset:
            result = protocol::DevMCUReset(handle);
            break;
        case kResetController:
            result = protocol::DevResetController(handle);
            break;
        case kSetReportId:
            result = protocol::DevSetReportID(handle, p.mode);
            break;
        default:
            std::abort();
    }
    Check(transport::CloseHIDDevice(handle) == 1);
    hid.Remove(path);
    const std::vector<Bytes> sent = device->Written();
    device->SetRule(nullptr);
    Check(result == 0 || result == 1);

    // What went out.
    const bool too_long = which == kWriteBlock && p.length > protocol::kMaxBlockData;
    Check(sent.size() <= (too_long ? 0 : Attempts(which)));
    const Awaited awaited = which == kMcuReset ? Awaited{} : AwaitedBy(which, p);
    std::vector<const Bytes*> acceptable;
    for (const Bytes& reply : delivered) {
        if (Acceptable(reply, awaited)) acceptable.push_back(&reply);
    }
    const auto Matches = [](const Bytes& report, Bytes frame) {
        frame.resize(64, 0);
        frame.resize(report.size(), 0);
        return std::equal(report.begin(), report.end(), frame.begin());
    };
    bool wrote_setting = false;
    for (const Bytes& report : sent) {
        Check(report.size() == static_cast<std::size_t>(which == kMcuReset ? 64 : output_length));
        if (Matches(report, Frame(which, p, block_data))) continue;
        // Only the report-ID setting's write step differs, once, last, and with the kept
        // bits of a read reply it may accept.
        Check(which == kSetReportId && !wrote_setting && &report == &sent.back());
        wrote_setting = true;
        Check(std::any_of(acceptable.begin(), acceptable.end(), [&](auto r) {
            return Matches(report, {0x03, 0x04, 0x34, 0x07,
                                    static_cast<std::uint8_t>(((*r)[4] & 0x80) | p.mode), (*r)[5]});
        }));
    }

    if (which == kMcuReset) {
        Check(result == 1 && sent.size() == 1);
        return 0;
    }
    if (result == 0) {
        Check(std::all_of(text.begin(), text.end(), [](auto b) { return b == kUntouched; }));
        Check(first == kUntouched && second == kUntouched);
        return 0;
    }
    Check(!acceptable.empty());
    switch (which) {
        case kStringE:
        case kStringF:
        case kVersion: {
            // The text of one acceptable reply, within what arrived of it, and nothing more.
            const bool from_one = std::any_of(acceptable.begin(), acceptable.end(), [&](auto r) {
                std::size_t n = static_cast<std::uint8_t>((*r)[1] - 1);
                n = std::min({n, text.size(), r->size() - 3});
                return std::equal(text.begin(), text.begin() + n, r->begin() + 3) &&
                       std::all_of(text.begin() + n, text.end(),
                                   [](auto b) { return b == kUntouched; });
            });
            Check(from_one);
            break;
        }
        case kLoaderVersion:
            Check(std::any_of(acceptable.begin(), acceptable.end(),
                              [&](auto r) { return (*r)[4] == first && (*r)[5] == second; }));
            break;
        case kSetReportId: {
            // The write step went out, and a reply besides the read step's answered it.
            Check(wrote_setting || output_length < 2);  // one byte: both steps look alike
            const auto answers = std::count_if(delivered.begin(), delivered.end(), [&](auto& r) {
                return Routed(r, Awaited{0x33, -1, 3});
            });
            Check(answers >= 2);
            break;
        }
        default:
            break;
    }
    return 0;
}
