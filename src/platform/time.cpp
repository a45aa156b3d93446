#include "platform/time.h"

#include <thread>

#include "platform/event.h"
#include "platform/services.h"

namespace qtc::platform {

void Clock::Sleep(Millis ms) const {
    std::this_thread::sleep_for(Real(ms));
}

void Clock::SleepUnless(Millis ms, const Event& wake) const {
    wake.Wait(ms);
}

std::chrono::nanoseconds ScaledClock::Real(Millis ms) const {
    // Nanoseconds keep small limits from vanishing: 5 ms with divisor 10 gives 500,000 ns.
    return std::chrono::nanoseconds(std::chrono::milliseconds(ms)) / divisor_;
}

std::chrono::nanoseconds RealTime(Millis ms) {
    return Current().clock->Real(ms);
}

void Sleep(Millis ms) {
    Current().clock->Sleep(ms);
}

void SleepUnless(Millis ms, const Event& wake) {
    Current().clock->SleepUnless(ms, wake);
}

}  // namespace qtc::platform
