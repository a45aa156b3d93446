#pragma once

#include <cstdint>

namespace qtc::platform {

// The machine's power source, with the values and bits of the Windows power status.
struct PowerStatus {
    static constexpr std::uint8_t kOffline = 0;
    static constexpr std::uint8_t kOnline = 1;
    static constexpr std::uint8_t kUnknown = 255;

    static constexpr std::uint8_t kHigh = 1;         // above 66 %
    static constexpr std::uint8_t kLow = 2;          // below 33 %
    static constexpr std::uint8_t kCritical = 4;     // below 5 % (always with kLow)
    static constexpr std::uint8_t kCharging = 8;     // any battery charging
    static constexpr std::uint8_t kNoBattery = 128;  // no system battery

    // kOffline, kOnline or kUnknown.
    std::uint8_t ACLineStatus = kUnknown;
    // An OR of the bits above (0: between 33 % and 66 %, not charging), or kUnknown alone.
    std::uint8_t BatteryFlag = kUnknown;

    bool operator==(const PowerStatus&) const = default;
};

class PowerSource {
  public:
    virtual ~PowerSource() = default;
    // The status now; fields that cannot be determined are kUnknown.
    virtual PowerStatus Read() const = 0;
};

}  // namespace qtc::platform
