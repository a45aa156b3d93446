#include "sim/controller.h"
#include "sim/controller_codes.h"
#include "sim/controller_timer.h"

namespace qtc::sim {

using namespace codes;

// The restart command has no reply to lose: a dropped one is a restart the controller
// never got.
void Controller::TakeRestart(const Report& command) {
    if (AnyHits(scenario_.drop, command) || lingering_) return;
    if (mode_ == Mode::kLoader && scenario_.linger_ms > 0) {
        Linger();
    } else {
        Reset();
    }
}

void Controller::Reset() {
    if (scenario_.reset_leave_ms == 0) {
        LeaveAndRestart();
        return;
    }
    resetting_ = true;
    const auto generation = generation_;
    timer_->After(scenario_.reset_leave_ms, [this, generation] {
        std::lock_guard lock(mutex_);
        if (!stopped_ && generation == generation_ && resetting_) LeaveAndRestart();
    });
}

void Controller::Linger() {
    lingering_ = true;
    const auto generation = generation_;
    timer_->After(scenario_.linger_ms, [this, generation] {
        std::lock_guard lock(mutex_);
        if (stopped_ || generation != generation_ || !lingering_) return;
        lingering_ = false;
        Reset();
    });
}

void Controller::LeaveAndRestart() {
    ++generation_;
    ++restarts_;
    resetting_ = false;
    lingering_ = false;
    if (on_bus_) {
        on_bus_ = false;
        sink_->OnLeave();
    }
    erased_ = false;
    has_last_block_ = false;
    if (image_accepted_) {
        app_valid_ = true;
        version_ = scenario_.new_version;
        image_accepted_ = false;
    }
    if (scenario_.no_return && scenario_.no_return->Hits(restarts_)) {
        hung_ = true;
        return;
    }
    platform::Millis delay = scenario_.restart_ms;
    for (const auto& slow : scenario_.slow) {
        if (slow.when.Hits(restarts_)) delay = slow.delay_ms;
    }
    restarting_ = true;
    const auto restart = restarts_;
    timer_->After(delay, [this, restart] {
        std::lock_guard lock(mutex_);
        if (stopped_ || restart != restarts_) return;
        restarting_ = false;
        Mode mode = app_valid_ ? Mode::kApplication : Mode::kLoader;
        if (scenario_.wrong_mode && scenario_.wrong_mode->Hits(restarts_)) {
            mode = mode == Mode::kApplication ? Mode::kLoader : Mode::kApplication;
        }
        mode_ = mode;
        if (!unplugged_) Join();
    });
}

void Controller::UnplugLocked() {
    if (unplugged_) return;
    unplugged_ = true;
    ++unplugs_;
    if (resetting_ || lingering_) {
        // Pulled between the restart command and its leaving: the restart goes on.
        LeaveAndRestart();
    } else if (on_bus_) {
        on_bus_ = false;
        ++generation_;
        sink_->OnLeave();
    }
}

void Controller::ReplugLocked() {
    if (!unplugged_) return;
    unplugged_ = false;
    if (sink_ && !on_bus_ && !restarting_ && !hung_) Join();
}

void Controller::Join() {
    product_id_ =
        mode_ == Mode::kApplication ? scenario_.app_product_id : scenario_.loader_product_id;
    on_bus_ = true;
    sink_->OnJoin(product_id_);
}

}  // namespace qtc::sim
