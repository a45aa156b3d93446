#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time.h"

namespace qtc::sim {

struct Recording;

// Which occurrences of an event a fault hits, counted from 1 over the controller's life
// (restarts included): all of them, or `count` of them from the `first` on.
struct Trigger {
    std::uint64_t first = 1;
    std::uint64_t count = 0;  // 0: no end

    bool Hits(std::uint64_t occurrence) const {
        return occurrence >= first && (count == 0 || occurrence - first < count);
    }
};

// A command the controller receives: its command byte and, when given, byte 3 (the
// sub-command or parameter number).
struct CommandKey {
    std::uint8_t command = 0;
    std::optional<std::uint8_t> sub;
};

struct CommandFault {
    CommandKey key;
    Trigger when;
};

struct SlowRestart {
    platform::Millis delay_ms = 0;
    Trigger when;  // counted over restarts
};

// Everything one emulated controller is configured with. The defaults describe a healthy
// controller running application firmware "1.100".
struct Scenario {
    std::uint16_t vendor_id = 0xF1E3;
    std::uint16_t app_product_id = 0x1501;
    std::uint16_t loader_product_id = 0x15FF;
    bool start_in_loader = false;  // the application is invalid from the start

    std::string name = "QTC3300 Touch Controller (emulated)";
    // Its serial number (HID_UNIQ through uhid); empty: none.
    std::string unique_id;
    // Where it is attached (HID_PHYS through uhid); empty: the attachment picks one.
    std::string place;
    // It may share its place with other controllers that allow it too, as two devices
    // that the HID system cannot tell apart by where they are.
    bool shared_place = false;
    std::string string_e = "QTC3300";
    std::string string_f = "TC-A2 SIM";
    std::string version = "1.100";
    std::string new_version = "1.213";  // reported after an accepted image and a restart
    std::uint8_t loader_major = 1;
    std::uint8_t loader_minor = 7;
    std::array<std::uint8_t, 2> setting{0x81, 0x02};  // parameter 7: setting byte, second byte
    std::array<std::uint8_t, 3> guard;                // defaults to the build's guard bytes

    platform::Millis restart_ms = 500;
    platform::Millis late_by_ms = 500;   // how far past the command's time limit a late reply comes
    platform::Millis slow_by_ms = 5000;  // how long after the command a slow reply comes
    platform::Millis reset_leave_ms = 0;   // from the restart command to leaving the bus
    platform::Millis replug_ms = 1000;     // how long an unplug fault keeps it off the bus
    platform::Millis touch_period_ms = 0;  // 0: no touch stream
    std::uint32_t touch_count = 0;         // 0: endless
    // Touch reports on the digitizer alone, bit 7 of byte 1 clear, shaped like a reply
    // header to the last command.
    platform::Millis digitizer_touch_period_ms = 0;  // 0: none
    std::uint32_t digitizer_touch_count = 0;         // 0: endless
    platform::Millis linger_ms = 0;  // a boot loader's stay on the bus after a restart command

    std::vector<CommandFault> drop;        // no reply; for the restart command: ignored
    std::vector<CommandFault> wrong_sub;   // reply with another sub-code
    std::vector<CommandFault> late;        // reply after the command's time limit
    std::vector<CommandFault> leave;       // leave the bus on receiving it, no reply
    std::vector<CommandFault> unplug;      // unplugged as it arrives, back after replug_ms
    std::vector<CommandFault> write_fail;  // the host's write fails; the controller never sees it
    std::vector<CommandFault> slow_reply;  // the reply comes slow_by_ms after the command
    std::optional<Trigger> bad_echo;       // over block writes
    std::optional<Trigger> erase_fail;     // over erase commands
    std::optional<Trigger> check_fail;     // over image checks
    std::optional<Trigger> no_return;      // over restarts
    std::optional<Trigger> wrong_mode;     // over restarts
    std::vector<SlowRestart> slow;
    // A recorded controller instead of the emulated protocol: its replies, departures and
    // returns as recorded, each after the command recorded before it. The first command
    // that differs ends the replay: the controller leaves the bus for good and
    // `on_replay_end` gets the report (called with the controller's lock held).
    std::shared_ptr<const Recording> replay;
    std::function<void(const std::string&)> on_replay_end;

    Scenario();
};

// Longest identification text that fits a reply report after its three header bytes.
inline constexpr std::size_t kMaxTextLength = 61;

struct ParsedScenario {
    std::optional<Scenario> scenario;
    std::string error;  // set when `scenario` is not
};

// Reads the scenario text form, items separated by commas, for example
// "version=1.100,restart=800ms,drop=3A01@17"; docs/EMULATOR.md lists every item. Empty
// text gives the defaults. A bad item makes the whole text fail, with an error naming it.
ParsedScenario ParseScenario(std::string_view text);

}  // namespace qtc::sim
