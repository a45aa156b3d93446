// The Linux power status on power_supply trees built in a temporary directory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/linux/power_linux.h"

namespace qtc::test {
namespace {

namespace fs = std::filesystem;
using platform::PowerStatus;

// A file given this value is made a directory: it exists, and reading it fails.
const std::string kUnreadable = "<unreadable>";

// One entry folder under the root. The keys of files are attribute names and the values their
// text; an attribute left out of the map is never created, which is a different case from one that
// exists and cannot be read.
struct Supply {
    std::string name;
    std::map<std::string, std::string> files;
};

class PowerTree {
  public:
    // mkdtemp replaces the X's in the buffer it is given, so pattern holds the real folder name
    // once the call succeeds. An empty root_ is the sign that it failed, since a constructor
    // returns nothing.
    PowerTree() {
        std::string pattern = (fs::temp_directory_path() / "qtc-power-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data()) ? pattern : "";
    }
    // The error_code overload reports through its argument, so a failed clean-up neither throws
    // out of the destructor nor fails the test.
    ~PowerTree() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    // Two copies would share one folder, and the first to go would delete it under the other.
    PowerTree(const PowerTree&) = delete;
    PowerTree& operator=(const PowerTree&) = delete;

    void Add(const Supply& supply) {
        const fs::path dir = fs::path(root_) / supply.name;
        fs::create_directories(dir);
        for (const auto& [file, value] : supply.files) {
            // Opening a folder for reading succeeds and the read then fails. That holds for root
            // too, where taking the read permission away from a file would change nothing.
            if (value == kUnreadable) {
                fs::create_directory(dir / file);
            } else {
                // The line end is there because sysfs attributes end with one, so the reader has
                // to cope with it. The temporary stream closes at the end of the statement, which
                // puts the text in the file before anything reads it.
                std::ofstream(dir / file) << value << "\n";
            }
        }
    }
    const std::string& root() const { return root_; }

  private:
    std::string root_;
};

// The folder name comes from the type, so Mains("0") and Mains("1", "USB") become ACMains and
// ACUSB side by side. Two supplies of one type in a case would write into the same folder.
Supply Mains(const std::string& online, const std::string& type = "Mains") {
    return {"AC" + type, {{"type", type}, {"online", online}}};
}
// A second battery in one tree needs its own name, or its files would overwrite the first one's.
// Cases with an absent battery or missing attributes spell out a Supply instead, because this
// helper always writes all four files.
Supply Battery(const std::string& capacity, const std::string& status,
               const std::string& name = "BAT0") {
    return {name,
            {{"type", "Battery"}, {"present", "1"}, {"capacity", capacity}, {"status", status}}};
}

struct Case {
    const char* what;
    std::vector<Supply> supplies;
    PowerStatus expected;
};

// The battery flags are bits that combine, and medium has no bit of its own: a battery flag of 0
// means neither high nor low, not charging.
constexpr std::uint8_t kHigh = PowerStatus::kHigh;
constexpr std::uint8_t kLow = PowerStatus::kLow;
constexpr std::uint8_t kCritical = PowerStatus::kCritical;
constexpr std::uint8_t kCharging = PowerStatus::kCharging;
constexpr std::uint8_t kNone = PowerStatus::kNoBattery;
constexpr std::uint8_t kUnknown = PowerStatus::kUnknown;

// The level cases sit on both sides of each limit: 67 is high, 66 and 33 medium, 32 and 5 low, and
// 4 is low with the critical bit added. Two batteries at 90 and 10 average 50, hence medium. Any
// online charger makes the line status 1. With no charger entry the battery's status decides:
// discharging gives 0, charging, full or not charging give 1, and an unknown status gives
// kUnknown. A battery of scope Device does not count as the machine's.
const std::vector<Case> kCases = {
    {"no supply entries: a desktop on mains", {}, {1, kNone}},
    {"mains only, online", {Mains("1")}, {1, kNone}},
    {"mains only, offline", {Mains("0")}, {0, kNone}},
    {"battery high, discharging", {Mains("0"), Battery("80", "Discharging")}, {0, kHigh}},
    {"battery at 67 %", {Mains("0"), Battery("67", "Discharging")}, {0, kHigh}},
    {"battery at 66 %: medium", {Mains("0"), Battery("66", "Discharging")}, {0, 0}},
    {"battery medium", {Mains("0"), Battery("50", "Discharging")}, {0, 0}},
    {"battery at 33 %: medium", {Mains("0"), Battery("33", "Discharging")}, {0, 0}},
    {"battery at 32 %: low", {Mains("0"), Battery("32", "Discharging")}, {0, kLow}},
    {"battery at 5 %: low", {Mains("0"), Battery("5", "Discharging")}, {0, kLow}},
    {"battery critical", {Mains("0"), Battery("4", "Discharging")}, {0, kLow | kCritical}},
    {"battery charging on mains", {Mains("1"), Battery("50", "Charging")}, {1, kCharging}},
    {"battery high and charging", {Mains("1"), Battery("90", "Charging")}, {1, kHigh | kCharging}},
    {"battery full on mains", {Mains("1"), Battery("100", "Full")}, {1, kHigh}},
    {"battery absent, mains online",
     {Mains("1"), {"BAT0", {{"type", "Battery"}, {"present", "0"}}}},
     {1, kNone}},
    {"battery capacity unreadable",
     {Mains("0"), Battery(kUnreadable, "Discharging")},
     {0, kUnknown}},
    {"battery without capacity or level",
     {Mains("0"), {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}}},
     {0, kUnknown}},
    {"battery with only a capacity level",
     {Mains("0"),
      {"BAT0", {{"type", "Battery"}, {"capacity_level", "Low"}, {"status", "Discharging"}}}},
     {0, kLow}},
    {"two batteries: their mean",
     {Mains("0"), Battery("90", "Discharging", "BAT0"), Battery("10", "Discharging", "BAT1")},
     {0, 0}},
    {"mains offline, USB online", {Mains("0"), Mains("1", "USB")}, {1, kNone}},
    {"mains offline, USB-C online", {Mains("0"), Mains("1", "USB_C")}, {1, kNone}},
    {"USB only, offline", {Mains("0", "USB")}, {0, kNone}},
    {"USB online as a programmable supply (2)", {Mains("2", "USB")}, {1, kNone}},
    {"mains online unreadable", {Mains(kUnreadable)}, {kUnknown, kNone}},
    {"a mouse's battery on a desktop",
     {{"hid-mouse-battery",
       {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "3"}, {"status", "Discharging"}}}},
     {1, kNone}},
    {"battery only, discharging", {Battery("50", "Discharging")}, {0, 0}},
    {"battery only, charging", {Battery("20", "Charging")}, {1, kLow | kCharging}},
    {"battery only, full", {Battery("100", "Full")}, {1, kHigh}},
    {"battery only, held at not charging", {Battery("80", "Not charging")}, {1, kHigh}},
    {"battery only, status unknown", {Battery("80", "Unknown")}, {kUnknown, kHigh}},
    {"entry whose type is unreadable", {{"odd", {{"type", kUnreadable}}}}, {1, kNone}},
};

TEST(PowerTest, StatusFromPowerSupplyTrees) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        PowerTree tree;
        // With an empty root, Add would build relative paths and write into the current folder, so
        // the test stops here.
        ASSERT_FALSE(tree.root().empty());
        for (const Supply& s : c.supplies) tree.Add(s);
        const PowerStatus got = platform::LinuxPowerSource(tree.root()).Read();
        // Unary plus promotes a narrow integer to int, so that a failure prints a number and not a
        // character.
        EXPECT_EQ(+got.ACLineStatus, +c.expected.ACLineStatus);
        EXPECT_EQ(+got.BatteryFlag, +c.expected.BatteryFlag);
    }
}

// A root that does not exist reads like a desktop on mains without a battery. A root that exists
// but cannot be listed says nothing about the machine, so both fields are unknown.
TEST(PowerTest, MissingOrUnlistableRoot) {
    PowerTree tree;
    const PowerStatus missing = platform::LinuxPowerSource(tree.root() + "/none").Read();
    EXPECT_EQ(missing, (PowerStatus{1, PowerStatus::kNoBattery}));

    std::ofstream(tree.root() + "/file") << "x";
    const PowerStatus unlistable = platform::LinuxPowerSource(tree.root() + "/file").Read();
    EXPECT_EQ(unlistable, (PowerStatus{kUnknown, kUnknown}));
}

}  // namespace
}  // namespace qtc::test
