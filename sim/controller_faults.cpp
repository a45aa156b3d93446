#include <mutex>

#include "sim/controller.h"
#include "sim/controller_codes.h"
#include "sim/controller_timer.h"

namespace qtc::sim {

using namespace codes;

namespace {

// The time limit the host gives the reply; a late reply comes after it.
platform::Millis ReplyLimit(std::uint8_t command, std::uint8_t sub) {
    const bool long_running =
        command == kCommandReset || (command == kCommandIap && sub == kIapCheck);
    return long_running ? 10000 : 3000;
}

// A sub-code of another reply of the same command family, so that a waiter for the right
// one never takes it.
std::uint8_t WrongSub(std::uint8_t code, std::uint8_t sub) {
    if (code == kCommandLoader) return sub == 1 ? 2 : sub == 2 ? 4 : 1;
    return sub == kIapWriteBlock ? kIapErase : kIapWriteBlock;
}

}  // namespace

// An unplug or a restart that the scenario ties to this command; true when one was taken.
bool Controller::TakeBusFault(const Report& command) {
    if (AnyHits(scenario_.unplug, command)) {
        UnplugLocked();
        const auto unplug = unplugs_;
        timer_->After(scenario_.replug_ms, [this, unplug] {
            std::lock_guard later(mutex_);
            // A test's own Replug (and Unplug) in the meantime takes over.
            if (!stopped_ && unplug == unplugs_) ReplugLocked();
        });
        return true;
    }
    if (AnyHits(scenario_.leave, command)) {
        LeaveAndRestart();
        return true;
    }
    return false;
}

// Sends the reply to `command` as the scenario has it: lost, of the wrong sub-code, late or
// slow.
void Controller::SendReply(const Report& command, Report reply) {
    if (AnyHits(scenario_.drop, command)) return;
    if (AnyHits(scenario_.wrong_sub, command)) reply[3] = WrongSub(reply[2], reply[3]);
    platform::Millis delay = 0;
    if (AnyHits(scenario_.late, command)) {
        delay = ReplyLimit(command[2], command[3]) + scenario_.late_by_ms;
    } else if (AnyHits(scenario_.slow_reply, command)) {
        delay = scenario_.slow_by_ms;
    }
    if (delay > 0) {
        const auto generation = generation_;
        timer_->After(delay, [this, generation, reply] {
            std::lock_guard later(mutex_);
            if (!stopped_ && generation == generation_) Emit(Collection::kVendor, reply);
        });
        return;
    }
    Emit(Collection::kVendor, reply);
}

bool Controller::AnyHits(const std::vector<CommandFault>& faults, const Report& command) const {
    for (const auto& fault : faults) {
        if (fault.key.command != command[2]) continue;
        if (fault.key.sub && *fault.key.sub != command[3]) continue;
        const auto occurrence =
            fault.key.sub ? by_command_sub_[command[2] << 8 | command[3]] : by_command_[command[2]];
        if (fault.when.Hits(occurrence)) return true;
    }
    return false;
}

}  // namespace qtc::sim
