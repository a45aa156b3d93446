#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/native_event.h"
#include "platform/services.h"
#include "support/startup_doubles.h"

namespace qtc::test {

// Events that can be made to fail from the N-th creation on, and that can run a hook
// when a single-event wait times out (to act in the gap before the waiter reacts) and one
// as an event is set.
class TestEvents : public platform::EventFactory {
  public:
    std::unique_ptr<platform::Event> Create() override;
    // Creation number `n` (1-based, counted from now) and every later one fail; 0: never.
    void FailFrom(int n) {
        created_ = 0;
        fail_from_ = n;
    }
    std::function<void(const platform::Event&)> on_timeout;
    // Runs as any of the events is set, on the setting thread, before it is set. Assign it
    // before the threads that set events start.
    std::function<void(const platform::Event&)> on_set;
    // Limits of the single-event waits made so far (the exchanges' reply waits).
    std::vector<platform::Millis> WaitLimits() const;
    void RecordWait(platform::Millis limit) const;
    void ClearWaits();

  private:
    std::atomic<int> created_{0};
    std::atomic<int> fail_from_{0};
    mutable std::mutex waits_mutex_;
    mutable std::vector<platform::Millis> waits_;
};

// Threads that can be made to fail.
class TestThreads : public platform::ThreadFactory {
  public:
    std::unique_ptr<platform::Thread> CreateSuspended(std::function<void()> body) override;
    std::atomic<bool> fail{false};
    std::atomic<int> created{0};

  private:
    platform::StdThreadFactory real_;
};

class CaptureTrace : public platform::TraceSink {
  public:
    void Write(std::string_view line) override;
    std::vector<std::string> Lines() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Installs a clock scaled down by `divisor` (100: a 3000 ms limit takes 30 ms), the test
// events, threads, trace, single-instance guard and power source (a desktop on mains until
// scripted), and `hid`, for the lifetime of the object.
class TestServices {
  public:
    explicit TestServices(platform::HidSystem* hid, std::uint32_t divisor = 100);
    platform::ScaledClock clock;
    TestEvents events;
    TestThreads threads;
    CaptureTrace trace;
    TestInstanceGuard instances;
    TestPower power;

  private:
    platform::ScopedServices scope_;
};

}  // namespace qtc::test
