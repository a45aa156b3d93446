/*
 * Feeds the page's handlers from one locked queue and a set of timers. Posts from other threads go
 * in through Shared::Push, which wakes the loop. Step does the work for Run, RunUntil, RunPending
 * and RunOne: it looks for the quit request first, then the queue, then the earliest due timer,
 * and otherwise waits.
 */
#include "app/message_loop.h"

#include <utility>

namespace qtc::app {

bool MessageLoop::Shared::Push(Item item) {
    {
        std::lock_guard lock(mutex);
        if (closed || queue.size() >= kQueueLimit) return false;
        queue.push_back(std::move(item));
    }
    wake.notify_all();
    return true;
}

MessageLoop::MessageLoop() : shared_(std::make_shared<Shared>()) {}

MessageLoop::~MessageLoop() {
    // A sink on another thread may hold Shared at this moment, so closing takes the lock; its
    // later Push finds closed set and returns false.
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    shared_->queue.clear();
}

bool MessageLoop::Post(std::uint32_t message) {
    return shared_->Push(Item{Item::Kind::kMessage, message, {}, {}});
}

bool MessageLoop::PostNotice(const platform::DeviceNotice& notice) {
    return shared_->Push(Item{Item::Kind::kNotice, 0, notice, {}});
}

bool MessageLoop::PostTask(std::function<void()> task) {
    return shared_->Push(Item{Item::Kind::kTask, 0, {}, std::move(task)});
}

platform::NoticeSink MessageLoop::NoticeSink() {
    // A weak pointer, so a kept sink neither keeps the queue alive nor touches a loop that has
    // gone.
    std::weak_ptr<Shared> weak = shared_;
    return [weak](const platform::DeviceNotice& notice) {
        if (auto shared = weak.lock()) shared->Push(Item{Item::Kind::kNotice, 0, notice, {}});
    };
}

void MessageLoop::PostQuit(int exit_code) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->quit = true;
        shared_->exit_code = exit_code;
    }
    shared_->wake.notify_all();
}

bool MessageLoop::SetTimer(unsigned id, platform::Millis period) {
    const auto real = platform::RealTime(period);
    timers_[id] = Timer{real, Clock::now() + real};
    return true;
}

bool MessageLoop::KillTimer(unsigned id) {
    return timers_.erase(id) > 0;
}

bool MessageLoop::TimerRunning(unsigned id) const {
    return timers_.contains(id);
}

bool MessageLoop::QuitPending() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->quit;
}

int MessageLoop::ExitCode() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->exit_code;
}

std::size_t MessageLoop::Queued() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->queue.size();
}

void MessageLoop::Dispatch(Item& item) {
    switch (item.kind) {
        case Item::Kind::kMessage:
            if (handlers_) handlers_->OnPageMessage(item.message);
            break;
        case Item::Kind::kNotice:
            if (handlers_) handlers_->OnDeviceChange(item.notice.event, &item.notice);
            break;
        case Item::Kind::kTask:
            if (item.task) item.task();
            break;
    }
}

bool MessageLoop::Step(Clock::time_point deadline) {
    std::unique_lock lock(shared_->mutex);
    for (;;) {
        if (shared_->quit) return false;
        if (!shared_->queue.empty()) {
            Item item = std::move(shared_->queue.front());
            shared_->queue.pop_front();
            // Released before the handler runs, since the handler may post or run the loop again,
            // and both take this mutex.
            lock.unlock();
            Dispatch(item);
            return true;
        }

        const auto now = Clock::now();
        auto next = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (next == timers_.end() || it->second.due < next->second.due) next = it;
        }
        if (next != timers_.end() && next->second.due <= now) {
            const unsigned id = next->first;
            // Counted from now, not from the old due time, so missed ticks merge: with a period of
            // 100 ms, a tick due at 100 but reached at 350 comes once and is next due at 450. Set
            // before OnTimer, so the handler can still kill or restart the timer.
            next->second.due = now + next->second.period;
            lock.unlock();
            if (handlers_) handlers_->OnTimer(id);
            return true;
        }
        auto until = deadline;
        if (next != timers_.end() && next->second.due < until) until = next->second.due;
        // Checked after the queue and the timers, so a deadline of now still handles what is
        // already due, which RunPending relies on.
        if (now >= deadline) return false;
        if (until == Clock::time_point::max()) {
            shared_->wake.wait(lock);
        } else {
            shared_->wake.wait_until(lock, until);
        }
    }
}

int MessageLoop::Run() {
    while (!QuitPending()) Step(Clock::time_point::max());
    return ExitCode();
}

bool MessageLoop::RunUntil(const std::function<bool()>& done) {
    while (!done()) {
        if (QuitPending()) return false;
        // The result is not needed: after a quit request Step returns false and the check above
        // ends the run.
        Step(Clock::time_point::max());
    }
    return true;
}

std::size_t MessageLoop::RunPending() {
    std::size_t handled = 0;
    while (Step(Clock::now())) ++handled;
    return handled;
}

bool MessageLoop::RunOne(std::chrono::nanoseconds limit) {
    return Step(Clock::now() + limit);
}

}  // namespace qtc::app
