/*
 * Stands in, within the test process, for the single-instance guard and the power source. Create
 * records the name, reports whether a handle on it was open, and takes a new one through Hold;
 * destroying that handle calls Close, which lowers the count. Handles keep a reference to their
 * guard, so it must outlive them.
 */
#include "support/startup_doubles.h"

#include <algorithm>

namespace qtc::test {

class TestInstanceHandle : public platform::InstanceHandle {
  public:
    TestInstanceHandle(TestInstanceGuard& owner, std::string name)
        : owner_(owner), name_(std::move(name)) {}
    ~TestInstanceHandle() override { owner_.Close(name_); }
    TestInstanceHandle(const TestInstanceHandle&) = delete;
    TestInstanceHandle& operator=(const TestInstanceHandle&) = delete;

  private:
    TestInstanceGuard& owner_;
    std::string name_;
};

std::unique_ptr<platform::InstanceHandle> TestInstanceGuard::Create(std::string_view name,
                                                                    bool& already_existed) {
    {
        std::lock_guard lock(mutex_);
        created_.emplace_back(name);
        already_existed = false;
        if (fail) return nullptr;
        const auto it = open_.find(name);
        // Close leaves a name in the map with a count of 0, so finding an entry does not yet mean
        // that a handle is open.
        already_existed = it != open_.end() && it->second > 0;
    }
    // Hold locks the same non-recursive mutex, so the block above must have released it.
    return Hold(name);
}

std::unique_ptr<platform::InstanceHandle> TestInstanceGuard::Hold(std::string_view name) {
    std::lock_guard lock(mutex_);
    ++open_[std::string(name)];
    return std::make_unique<TestInstanceHandle>(*this, std::string(name));
}

int TestInstanceGuard::OpenHandles(std::string_view name) const {
    std::lock_guard lock(mutex_);
    const auto it = open_.find(name);
    return it == open_.end() ? 0 : it->second;
}

std::vector<std::string> TestInstanceGuard::Created() const {
    std::lock_guard lock(mutex_);
    return created_;
}

void TestInstanceGuard::Close(const std::string& name) {
    std::lock_guard lock(mutex_);
    --open_[name];
}

platform::PowerStatus TestPower::Read() const {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (readings_.empty()) {
        return {platform::PowerStatus::kOnline, platform::PowerStatus::kNoBattery};
    }
    // With two readings, the third call has next_ at 2 and min(2, 1) gives the last one again.
    const platform::PowerStatus reading = readings_[std::min(next_, readings_.size() - 1)];
    ++next_;
    return reading;
}

void TestPower::Script(std::vector<platform::PowerStatus> readings) {
    std::lock_guard lock(mutex_);
    readings_ = std::move(readings);
    next_ = 0;
}

int TestPower::Reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

}  // namespace qtc::test
