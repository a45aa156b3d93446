#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "firmware/firmware_image.h"
#include "transport/device_api.h"

namespace qtc::firmware {

// Control ids of the page's progress bars and of the texts the stages write.
inline constexpr int kEraseBar = 1007;
inline constexpr int kDownloadBar = 1008;
inline constexpr int kWaitBar = 1015;

// The download wait: timer 2, one tick a second.
inline constexpr unsigned kDownloadWaitTimer = 2;
inline constexpr std::uint32_t kTimerPeriodMs = 1000;

// Message box flags, as the platform's message boxes take them.
inline constexpr std::uint32_t kBoxOk = 0x0;
inline constexpr std::uint32_t kBoxIconError = 0x10;
inline constexpr std::uint32_t kBoxIconQuestion = 0x20;
inline constexpr std::uint32_t kBoxIconWarning = 0x30;
inline constexpr std::uint32_t kBoxTopmost = 0x40000;

// What the erase and download stages need of the page that runs them. Every call runs on
// the page's thread; a text set here shows at the next Refresh.
class StageHost {
  public:
    virtual ~StageHost() = default;

    virtual transport::DeviceHandle HeldHandle() const = 0;
    virtual const transport::DeviceRecord& HeldRecord() const = 0;
    virtual const FirmwareImage& Image() const = 0;

    // Progress bars by control id; every position is set explicitly.
    virtual void SetBarRange(int bar, std::uint16_t low, std::uint16_t high) = 0;
    virtual void SetBarPos(int bar, int position) = 0;
    virtual void SetBarStep(int bar, int step) = 0;

    virtual void SetErasePercentText(std::string text) = 0;
    virtual void SetDownloadPercentText(std::string text) = 0;
    virtual void SetStatusLine(std::string text) = 0;
    virtual void AppendErrorLog(std::string_view entry) = 0;

    // Pushes every text into its label.
    virtual void Refresh() = 0;
    // Repaints the page at once.
    virtual void RepaintNow() = 0;
    virtual void BeginWaitCursor() = 0;
    virtual void EndWaitCursor() = 0;
    // Modal; returns when dismissed.
    virtual int MessageBox(std::string_view text, std::string_view caption,
                           std::uint32_t flags) = 0;

    // Closes the held handle if any, forgets it, zeroes the held record and refreshes.
    virtual void ReleaseController() = 0;
    virtual void SetWaitSeconds(int seconds) = 0;
    virtual void SetTimer(unsigned timer, std::uint32_t period_ms) = 0;
};

// " %d %c" with the percent sign: " 25 %".
std::string PercentText(int percent);

}  // namespace qtc::firmware
