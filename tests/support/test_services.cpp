#include "support/test_services.h"

#include <sys/eventfd.h>

namespace qtc::test {
namespace {

class HookedEvent : public platform::EventFd {
  public:
    static std::unique_ptr<HookedEvent> Make(const TestEvents& owner) {
        const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) return nullptr;
        return std::unique_ptr<HookedEvent>(new HookedEvent(fd, owner));
    }
    platform::WaitResult Wait(platform::Millis limit) const override {
        owner_.RecordWait(limit);
        const auto result = platform::EventFd::Wait(limit);
        if (result == platform::WaitResult::kTimeout && owner_.on_timeout) owner_.on_timeout(*this);
        return result;
    }

  private:
    HookedEvent(int fd, const TestEvents& owner) : EventFd(fd), owner_(owner) {}
    const TestEvents& owner_;
};

}  // namespace

std::unique_ptr<platform::Event> TestEvents::Create() {
    const int n = ++created_;
    const int from = fail_from_.load();
    if (from > 0 && n >= from) return nullptr;
    return HookedEvent::Make(*this);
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

TestServices::TestServices(platform::HidSystem* hid, std::uint32_t divisor)
    : clock(divisor), scope_(platform::Services{&clock, &events, &threads, &trace, hid}) {}

}  // namespace qtc::test
