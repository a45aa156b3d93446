#include <algorithm>
#include <string>

#include "sim/controller.h"
#include "sim/controller_codes.h"
#include "sim/controller_timer.h"

namespace qtc::sim {

using namespace codes;

bool Controller::Take(std::span<const std::uint8_t> report) {
    // A controller that took a restart command takes nothing more.
    if (stopped_ || !on_bus_ || resetting_ || report.size() < 3 || report[0] != kVendorReportId) {
        return true;
    }
    if (scenario_.replay) {
        ++commands_;
        return TakeReplayed(report);
    }
    Report command{};
    std::copy_n(report.begin(), std::min(report.size(), command.size()), command.begin());
    // A failed write counts as an occurrence, so that `writefail=45@1` fails only the
    // first attempt and its resend gets through.
    ++by_command_[command[2]];
    ++by_command_sub_[command[2] << 8 | command[3]];
    if (AnyHits(scenario_.write_fail, command)) return false;
    ++commands_;
    last_command_ = command[2];
    last_sub_ = command[3];
    if (lingering_) lingering_commands_.push_back(command[2]);
    if (TakeBusFault(command)) return true;
    if (command[2] == kCommandIap && command[3] == kIapRestart) {
        TakeRestart(command);
        return true;
    }
    // The command takes effect even when its reply is lost or late.
    Report reply{};
    if (Answer(command, reply)) SendReply(command, reply);
    return true;
}

bool Controller::Answer(const Report& command, Report& reply) {
    const std::uint8_t code = command[2];
    reply[0] = kVendorReportId;
    reply[2] = code;
    switch (code) {
        case kCommandE:
        case kCommandF:
        case kCommandVersion:
            AnswerText(code, reply);
            return true;
        case kCommandLoader:
            return AnswerLoader(command[3], reply);
        case kCommandParameter:
            return AnswerParameter(command, reply);
        case kCommandReset:
            setting_ = scenario_.setting;
            reply = {kVendorReportId, 2, code, 0};
            return true;
        case kCommandIap:
            return AnswerIap(command, reply);
        default:
            return false;
    }
}

void Controller::AnswerText(std::uint8_t code, Report& reply) const {
    const std::string& text = code == kCommandE   ? scenario_.string_e
                              : code == kCommandF ? scenario_.string_f
                                                  : version_;
    const auto length = std::min(text.size(), kMaxTextLength);
    reply[1] = static_cast<std::uint8_t>(1 + length);
    std::copy_n(text.begin(), length, reply.begin() + 3);
}

bool Controller::AnswerLoader(std::uint8_t sub, Report& reply) const {
    const std::uint8_t code = kCommandLoader;
    if (sub == 0) {
        reply = {kVendorReportId, 3, code, 0x01,
                 mode_ == Mode::kLoader ? std::uint8_t{1} : std::uint8_t{0}};
    } else if (sub == 1) {
        reply = {kVendorReportId, 3, code, 0x02, 1};
    } else if (sub == 2) {
        reply = {kVendorReportId, 5, code, 0x04, scenario_.loader_major, scenario_.loader_minor};
    } else {
        return false;
    }
    return true;
}

bool Controller::AnswerParameter(const Report& command, Report& reply) {
    const std::uint8_t sub = command[3];
    if (sub != kReportIdParameter) return false;
    if (command[4] != 0xFF) setting_ = {command[4], command[5]};
    reply = {kVendorReportId, 4, kReplyParameter, sub, setting_[0], setting_[1]};
    return true;
}

bool Controller::AnswerIap(const Report& command, Report& reply) {
    const std::uint8_t sub = command[3];
    reply[3] = sub;
    switch (sub) {
        case kIapInvalidate:
            return AnswerInvalidate(command, reply);
        case kIapErase:
            AnswerErase(reply);
            return true;
        case kIapWriteBlock:
            AnswerWriteBlock(command, reply);
            return true;
        case kIapCheck:
            AnswerCheck(command, reply);
            return true;
        default:
            return false;
    }
}

bool Controller::AnswerInvalidate(const Report& command, Report& reply) {
    if (!std::equal(scenario_.guard.begin(), scenario_.guard.end(), command.begin() + 4)) {
        return false;
    }
    app_valid_ = false;
    image_accepted_ = false;
    reply[1] = 2;
    return true;
}

void Controller::AnswerErase(Report& reply) {
    ++erases_;
    const bool fail = scenario_.erase_fail && scenario_.erase_fail->Hits(erases_);
    // The application cannot erase itself.
    const bool erase = mode_ == Mode::kLoader && !fail;
    if (erase) {
        erased_ = true;
        app_valid_ = false;
        image_accepted_ = false;
        stored_.clear();
        blocks_written_ = 0;
        has_last_block_ = false;
    }
    reply[1] = 3;
    reply[4] = erase ? 1 : 0;
}

void Controller::AnswerWriteBlock(const Report& command, Report& reply) {
    ++block_writes_;
    std::uint8_t sum = 0;
    const bool stored = StoreBlock(command, sum);
    if (scenario_.bad_echo && scenario_.bad_echo->Hits(block_writes_)) sum ^= 0x01;
    reply[1] = 6;
    reply[4] = command[4];
    reply[5] = command[5];
    reply[6] = sum;
    reply[7] = stored ? 1 : 0;
}

void Controller::AnswerCheck(const Report& command, Report& reply) {
    ++checks_;
    const auto byte_count = static_cast<std::uint16_t>(command[4] | command[5] << 8);
    const auto check_word = static_cast<std::uint16_t>(command[6] | command[7] << 8);
    bool accept = CheckImage(byte_count, check_word);
    if (scenario_.check_fail && scenario_.check_fail->Hits(checks_)) accept = false;
    if (accept) image_accepted_ = true;
    reply[1] = 3;
    reply[4] = accept ? 1 : 0;
}

bool Controller::StoreBlock(const Report& command, std::uint8_t& sum) {
    // The length byte counts sub-command, page, block and sum before the data; whatever
    // it claims, only the bytes inside the report are taken.
    const std::size_t n = command[1] < 5 ? 0 : std::min<std::size_t>(command[1] - 5, kMaxBlockData);
    const auto data = std::span<const std::uint8_t>(command).subspan(7, n);
    unsigned total = 0x55;
    for (auto b : data) total += b;
    sum = static_cast<std::uint8_t>(total);
    if (!erased_) return false;

    const std::uint8_t page = command[4];
    const std::uint8_t block = command[5];
    if (has_last_block_ && page == last_page_ && block == last_block_) {
        // The host sends a block again when its echo was lost or wrong.
        stored_.resize(stored_.size() - last_block_length_);
    } else {
        ++blocks_written_;
    }
    const auto room = kMaxStored - stored_.size();
    const auto kept = std::min(room, data.size());
    stored_.insert(stored_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(kept));
    has_last_block_ = true;
    last_page_ = page;
    last_block_ = block;
    last_block_length_ = kept;
    return true;
}

bool Controller::CheckImage(std::uint16_t byte_count, std::uint16_t check_word) const {
    if (!erased_ || stored_.size() < byte_count) return false;
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < byte_count; ++i) sum = static_cast<std::uint16_t>(sum + stored_[i]);
    return sum == check_word;
}

}  // namespace qtc::sim
