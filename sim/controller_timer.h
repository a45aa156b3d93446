// The emulated controller's timer, shared by its sources.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/time.h"
#include "sim/controller.h"

namespace qtc::sim {

// Runs actions on a thread of its own after delays in protocol time.
class Controller::Timer {
  public:
    Timer() : thread_([this] { Run(); }) {}
    ~Timer() { Stop(); }

    void After(platform::Millis ms, std::function<void()> action) {
        const auto due =
            std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(platform::RealTime(ms));
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        due_.emplace(due, std::move(action));
        wake_.notify_one();
    }

    // Drops what is pending and waits for a running action. Not from the timer's thread.
    void Stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            due_.clear();
            wake_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
    }

  private:
    void Run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (due_.empty()) {
                wake_.wait(lock);
                continue;
            }
            const auto first = due_.begin();
            // A copy: the entry may be gone by the time the wait returns.
            const auto when = first->first;
            if (when > std::chrono::steady_clock::now()) {
                wake_.wait_until(lock, when);
                continue;
            }
            auto action = std::move(first->second);
            due_.erase(first);
            lock.unlock();
            action();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due_;
    bool stopping_ = false;
    std::thread thread_;  // last: runs once the members above exist
};

}  // namespace qtc::sim
