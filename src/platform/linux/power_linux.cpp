/*
 * Turns a folder of power supplies, each a subfolder of one-line text files, into the two fields
 * of a PowerStatus. Read walks the folder and passes each entry to ReadSupply, which gathers what
 * counts in a Supplies. LineStatus and BatteryFlag judge only after the walk, because both need
 * the whole set. A value that cannot be read travels as nullopt, so it is never mistaken for zero.
 */
#include "platform/linux/power_linux.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace qtc::platform {
namespace {

namespace fs = std::filesystem;

// One attribute's first line without trailing white space; nullopt when it cannot be read.
std::optional<std::string> Attribute(const fs::path& supply, const char* name) {
    std::ifstream in(supply / name);
    std::string text;
    if (!in || !std::getline(in, text)) return std::nullopt;
    // For a blank line find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole text is
    // erased.
    text.erase(text.find_last_not_of(" \t\r\n") + 1);
    return text;
}

std::optional<long> Number(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    long value = 0;
    const char* end = text->data() + text->size();
    const auto result = std::from_chars(text->data(), end, value);
    // The whole text must be the number: "85" passes, while "85%" or a value too large for long
    // gives nullopt.
    if (result.ec != std::errc() || result.ptr != end) return std::nullopt;
    return value;
}

bool IsExternal(std::string_view type) {
    static constexpr std::array<std::string_view, 10> kExternal = {
        "Mains", "USB",    "USB_DCP",    "USB_CDP", "USB_ACA",
        "USB_C", "USB_PD", "USB_PD_DRP", "BrickID", "Wireless"};
    return std::find(kExternal.begin(), kExternal.end(), type) != kExternal.end();
}

// A battery's charge in percent from capacity_level, for batteries without capacity.
std::optional<long> LevelPercent(const std::optional<std::string>& level) {
    if (!level) return std::nullopt;
    if (*level == "Full") return 100;
    if (*level == "High") return 80;
    if (*level == "Normal") return 50;
    if (*level == "Low") return 20;
    if (*level == "Critical") return 2;
    return std::nullopt;
}

struct Battery {
    std::optional<long> percent;
    std::optional<std::string> status;
};

// What the supplies of the power_supply folder say, system batteries and external
// supplies alike.
struct Supplies {
    bool external = false;
    bool external_online = false;
    bool external_unknown = false;
    std::vector<Battery> batteries;

    // A battery without a readable status matches nothing, as an empty optional equals no text.
    bool AnyStatus(std::string_view status) const {
        return std::any_of(batteries.begin(), batteries.end(),
                           [&](const Battery& b) { return b.status == status; });
    }
};

void ReadSupply(const fs::path& supply, Supplies& supplies) {
    const auto type = Attribute(supply, "type");
    if (!type) return;
    // A supply without a scope file compares unequal here and so counts as the system's.
    if (Attribute(supply, "scope") == "Device") return;
    if (IsExternal(*type)) {
        supplies.external = true;
        const auto online = Number(Attribute(supply, "online"));
        if (!online) {
            // Kept apart from offline, so that another supply found online still decides the
            // result.
            supplies.external_unknown = true;
        } else if (*online != 0) {
            supplies.external_online = true;
        }
    } else if (*type == "Battery") {
        // Only an explicit 0 drops the battery; without the file it counts as present.
        if (Attribute(supply, "present") == "0") return;
        Battery battery;
        battery.percent = Number(Attribute(supply, "capacity"));
        if (!battery.percent) battery.percent = LevelPercent(Attribute(supply, "capacity_level"));
        battery.status = Attribute(supply, "status");
        supplies.batteries.push_back(std::move(battery));
    }
}

std::uint8_t LineStatus(const Supplies& supplies) {
    if (supplies.external) {
        return supplies.external_online    ? PowerStatus::kOnline
               : supplies.external_unknown ? PowerStatus::kUnknown
                                           : PowerStatus::kOffline;
    }
    // Charging is asked before Discharging: with one battery doing each, the line counts as
    // online.
    if (supplies.batteries.empty() || supplies.AnyStatus("Charging")) return PowerStatus::kOnline;
    if (supplies.AnyStatus("Discharging")) return PowerStatus::kOffline;
    if (supplies.AnyStatus("Full") || supplies.AnyStatus("Not charging")) {
        return PowerStatus::kOnline;
    }
    return PowerStatus::kUnknown;
}

std::uint8_t BatteryFlag(const Supplies& supplies) {
    const auto& batteries = supplies.batteries;
    if (batteries.empty()) return PowerStatus::kNoBattery;
    long sum = 0;
    for (const Battery& battery : batteries) {
        // One battery without a figure makes the whole flag unknown, even while another charges.
        if (!battery.percent) return PowerStatus::kUnknown;
        sum += std::clamp(*battery.percent, 0L, 100L);
    }
    // Not a division by zero, as the empty case has returned above. The mean is cut to a whole
    // number: 66 and 67 give 133 / 2 = 66, which is not yet kHigh.
    const long percent = sum / static_cast<long>(batteries.size());
    std::uint8_t flag = 0;
    if (percent > 66) flag |= PowerStatus::kHigh;
    if (percent < 33) flag |= PowerStatus::kLow;
    // Adds to kLow rather than replacing it: 4 sets both bits.
    if (percent < 5) flag |= PowerStatus::kCritical;
    if (supplies.AnyStatus("Charging")) flag |= PowerStatus::kCharging;
    return flag;
}

}  // namespace

PowerStatus LinuxPowerSource::Read() const {
    std::error_code error;
    fs::directory_iterator it(root_, error);
    if (error) {
        if (error == std::errc::no_such_file_or_directory) {
            return {PowerStatus::kOnline, PowerStatus::kNoBattery};
        }
        return {};
    }
    Supplies supplies;
    // A failed increment also turns the iterator into the end iterator, so the loop stops either
    // way; the check after it keeps a partial list from passing as a full one.
    for (; it != fs::directory_iterator(); it.increment(error)) ReadSupply(it->path(), supplies);
    if (error) return {};
    PowerStatus status;
    status.ACLineStatus = LineStatus(supplies);
    status.BatteryFlag = BatteryFlag(supplies);
    return status;
}

}  // namespace qtc::platform
