/*
 * Stands in for the platform services during a test, recording what the code under test does and
 * failing on request. A TestServices object owns the doubles and installs pointers to them through
 * its scope, so they take effect together. The doubles that create objects return ones that refer
 * back to them: events report their sets and waits to TestEvents, and sleep holds keep their
 * counts in TestSleepInhibitor. Such a double must therefore outlive whatever it created. The
 * recorded lists are returned as copies made under a lock, so a test can inspect them while other
 * threads still add entries.
 */
#include "support/test_services.h"

namespace qtc::test {
namespace {

class HookedEvent : public platform::NativeEvent {
  public:
    explicit HookedEvent(const TestEvents& owner) : owner_(owner) {}
    void Set() override {
        // The hook comes first, so what it does happens before this call can wake a waiter.
        if (owner_.on_set) owner_.on_set(*this);
        platform::NativeEvent::Set();
    }
    platform::WaitResult Wait(platform::Millis limit) const override {
        // Recorded before blocking, so a limit is listed even while its wait is still running.
        owner_.RecordWait(limit);
        const auto result = platform::NativeEvent::Wait(limit);
        // The result is already fixed here: if the hook sets the event, this wait still reports a
        // timeout and only a later wait can see the set.
        if (result == platform::WaitResult::kTimeout && owner_.on_timeout) owner_.on_timeout(*this);
        return result;
    }

  private:
    const TestEvents& owner_;
};

}  // namespace

std::unique_ptr<platform::Event> TestEvents::Create() {
    // Failed creations count too. After FailFrom(2), the first call gets n = 1 and succeeds; the
    // second gets n = 2 and returns null, as do those after it.
    const int n = ++created_;
    const int from = fail_from_.load();
    if (from > 0 && n >= from) return nullptr;
    return std::make_unique<HookedEvent>(*this);
}

std::vector<platform::Millis> TestEvents::WaitLimits() const {
    std::lock_guard lock(waits_mutex_);
    return waits_;
}

void TestEvents::RecordWait(platform::Millis limit) const {
    std::lock_guard lock(waits_mutex_);
    waits_.push_back(limit);
}

void TestEvents::ClearWaits() {
    std::lock_guard lock(waits_mutex_);
    waits_.clear();
}

std::unique_ptr<platform::Thread> TestThreads::CreateSuspended(std::function<void()> body) {
    if (fail) return nullptr;
    ++created;
    return real_.CreateSuspended(std::move(body));
}

void CaptureTrace::Write(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
}

std::vector<std::string> CaptureTrace::Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

// One hold, lasting as long as the object. Both counts change before the hook runs, so a hook that
// asks Held() sees the new state; on release that is still true if another hold remains.
class TestSleepHold : public platform::SleepHold {
  public:
    explicit TestSleepHold(TestSleepInhibitor& owner) : owner_(owner) {
        ++owner_.held_;
        ++owner_.holds_;
        if (owner_.on_change) owner_.on_change(true);
    }
    ~TestSleepHold() override {
        --owner_.held_;
        if (owner_.on_change) owner_.on_change(false);
    }
    TestSleepHold(const TestSleepHold&) = delete;
    TestSleepHold& operator=(const TestSleepHold&) = delete;
    unsigned Suspends() const override { return owner_.suspends.load(); }

  private:
    TestSleepInhibitor& owner_;
};

std::unique_ptr<platform::SleepHold> TestSleepInhibitor::HoldOff(std::string_view who_text,
                                                                 std::string_view why_text,
                                                                 std::string& why_not) {
    {
        // Several pages may hold at once, each on its own thread.
        std::lock_guard lock(mutex_);
        // Stored before the refusal check, so a refused request leaves its texts as well; the
        // latest request overwrites earlier ones.
        who = who_text;
        why = why_text;
    }
    if (!refuse.empty()) {
        why_not = refuse;
        return nullptr;
    }
    return std::make_unique<TestSleepHold>(*this);
}

TestServices::TestServices(platform::HidSystem* hid, std::uint32_t divisor)
    : clock(divisor),
      scope_(platform::Services{.clock = &clock,
                                .events = &events,
                                .threads = &threads,
                                .trace = &trace,
                                .hid = hid,
                                .instances = &instances,
                                .power = &power,
                                .sleep = &sleep,
                                .records = &records,
                                .journal = &journal}) {}

// The first field of that name wins. An empty result can also be a field with an empty value; Has
// tells the two apart.
std::string TestJournal::Entry::Field(std::string_view name) const {
    for (const auto& field : fields)
        if (field.name == name) return field.value;
    return {};
}

bool TestJournal::Entry::Has(std::string_view name) const {
    for (const auto& field : fields)
        if (field.name == name) return true;
    return false;
}

void TestJournal::Send(std::string_view message, int priority,
                       const std::vector<platform::JournalField>& fields) {
    std::lock_guard lock(mutex_);
    entries_.push_back({std::string(message), priority, fields});
}

std::vector<TestJournal::Entry> TestJournal::Entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::optional<std::string> TestRecordFolder::Prepare(std::string* why) {
    if (!folder) {
        if (why) *why = "this test has no record folder";
        return std::nullopt;
    }
    // Built anew on each call, so a change to `folder` applies from the next call.
    return platform::FixedRecordFolder(*folder).Prepare(why);
}

std::optional<std::string> TestRecordFolder::Path() const {
    if (!folder) return std::nullopt;
    return platform::FixedRecordFolder(*folder).Path();
}

}  // namespace qtc::test
