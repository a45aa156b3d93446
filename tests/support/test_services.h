#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/native_event.h"
#include "platform/records.h"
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

// Holds on sleep kept in the test process: whether one is held, what it was asked for, and
// a hook at each hold and release (on the thread that makes them). A non-empty `refuse`
// makes every hold fail with that reason.
class TestSleepInhibitor : public platform::SleepInhibitor {
  public:
    std::unique_ptr<platform::SleepHold> HoldOff(std::string_view who, std::string_view why,
                                                 std::string& why_not) override;
    bool Held() const { return held_ > 0; }
    int Holds() const { return holds_; }
    std::string refuse;
    std::function<void(bool held)> on_change;
    // The machine's sleeps during every hold, as a hold would have noted them.
    std::atomic<unsigned> suspends{0};
    std::string who;
    std::string why;

  private:
    friend class TestSleepHold;
    std::mutex mutex_;  // who and why
    std::atomic<int> held_{0};
    std::atomic<int> holds_{0};
};

// The record folder of a test: none until `folder` is set, so that no test writes into the
// machine's own; then that folder, made and checked as the real one is.
class TestRecordFolder : public platform::RecordFolder {
  public:
    std::optional<std::string> Prepare(std::string* why = nullptr) override;
    std::optional<std::string> Path() const override;
    std::optional<std::string> folder;
};

// The entries sent to the journal, in order, each with its message, priority and fields.
class TestJournal : public platform::Journal {
  public:
    struct Entry {
        std::string message;
        int priority = 0;
        std::vector<platform::JournalField> fields;
        // The value of field `name`; empty when it has none.
        std::string Field(std::string_view name) const;
        bool Has(std::string_view name) const;
    };
    void Send(std::string_view message, int priority,
              const std::vector<platform::JournalField>& fields) override;
    std::vector<Entry> Entries() const;

  private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// Installs a clock scaled down by `divisor` (100: a 3000 ms limit takes 30 ms), the test
// events, threads, trace, single-instance guard, power source (a desktop on mains until
// scripted), a sleep inhibitor of the test process, record folder and journal, and `hid`, for
// the lifetime of the object.
class TestServices {
  public:
    explicit TestServices(platform::HidSystem* hid, std::uint32_t divisor = 100);
    platform::ScaledClock clock;
    TestEvents events;
    TestThreads threads;
    CaptureTrace trace;
    TestInstanceGuard instances;
    TestPower power;
    TestSleepInhibitor sleep;
    TestRecordFolder records;
    TestJournal journal;

  private:
    platform::ScopedServices scope_;
};

}  // namespace qtc::test
