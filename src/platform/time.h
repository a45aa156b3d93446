#pragma once

#include <chrono>
#include <cstdint>

namespace qtc::platform {

// Every time limit and every sleep of the system is given here in the protocol's own
// milliseconds and turned into real time by the installed clock, so that tests can run
// the 3 s, 10 s and 60 s limits scaled down without touching the constants.
using Millis = std::uint32_t;

class Event;

class Clock {
  public:
    virtual ~Clock() = default;
    // Real duration that a limit of `ms` protocol milliseconds stands for.
    virtual std::chrono::nanoseconds Real(Millis ms) const = 0;
    virtual void Sleep(Millis ms) const;
    // A sleep that `wake` ends as soon as it is set (at once when it already is).
    virtual void SleepUnless(Millis ms, const Event& wake) const;
};

// Real time, optionally divided by a factor (1 = real time).
class ScaledClock : public Clock {
  public:
    explicit ScaledClock(std::uint32_t divisor = 1) : divisor_(divisor == 0 ? 1 : divisor) {}
    std::chrono::nanoseconds Real(Millis ms) const override;

  private:
    std::uint32_t divisor_;
};

// Shorthands on the installed clock.
std::chrono::nanoseconds RealTime(Millis ms);
void Sleep(Millis ms);
void SleepUnless(Millis ms, const Event& wake);

}  // namespace qtc::platform
