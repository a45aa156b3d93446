#include "transport/discovery.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/scripted_device.h"
#include "support/test_services.h"
#include "transport/device_api.h"

namespace qtc {
namespace {

using test::ScriptedDevice;
using transport::DeviceRecord;

// The callback of the tool: keeps the last controller reported.
struct Found {
    DeviceRecord record;
    std::vector<std::string> paths;
    std::vector<std::string> names;
};
int Keep(void* context, const char* path, const char* name, std::int32_t in, std::int32_t out) {
    auto* found = static_cast<Found*>(context);
    // strncpy fills the rest of the range with zeros, so a shorter path leaves nothing behind of a
    // longer one reported before it.
    std::strncpy(found->record.DevicePath, path, sizeof found->record.DevicePath - 1);
    found->record.InputReportLength = in;
    found->record.OutputReportLength = out;
    found->paths.emplace_back(path);
    found->names.emplace_back(name);
    return 1;
}

// The number n goes in twice, padded and plain: 0xF1E3, 0x1501 and 7 give a path ending in
// 0003:F1E3:1501.0007/hidraw/hidraw7#col01.
std::string PathFor(std::uint16_t vid, std::uint16_t pid, int n) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "/sys/devices/test/0003:%04X:%04X.%04d/hidraw/hidraw%d#col01",
                  vid, pid, n, n);
    return buf;
}

class DiscoveryTest : public ::testing::Test {
  protected:
    std::string Add(std::uint16_t vid, std::uint16_t pid, ScriptedDevice::Info info = {}) {
        info.vendor_id = vid;
        info.product_id = pid;
        auto path = PathFor(vid, pid, next_++);
        hid_.Add(path, info);
        return path;
    }
    Found Discover() {
        Found found;
        transport::EnumerateHidDevices(&found, &Keep);
        return found;
    }

    // Must stay above services_, which takes its address and has to be destroyed first.
    test::ScriptedHid hid_;
    test::TestServices services_{&hid_};
    int next_ = 0;
};

TEST_F(DiscoveryTest, NothingSupportedLeavesTheRecordEmpty) {
    Add(0x1234, 0x1501);  // another vendor
    Add(0xF1E3, 0x1580);  // the excluded product ID, inside the 0x15xx range
    Add(0xF1E3, 0x33FE);  // near an exact entry, not in it
    Add(0xF1E3, 0x1501,
        {.caps = platform::HidCaps{0x0D, 0x04, 8, 0, 0, {1}}});  // no output reports
    Add(0xF1E3, 0x1502, {.caps = std::nullopt});                 // capabilities cannot be read
    const auto found = Discover();
    EXPECT_TRUE(found.paths.empty());
    EXPECT_EQ(found.record.DevicePath[0], '\0');
}

TEST_F(DiscoveryTest, RangeAndExactEntriesAndTheirOrder) {
    // Listed first by the platform, but its entry (exact 0x33FF) comes after the range
    // entry 0x1500 in the table: the record describes it, the one reported second.
    const auto loader33 = Add(0xF1E3, 0x33FF, {.product_string = "Loader"});
    const auto app15 = Add(0xF1E3, 0x15AB, {.product_string = std::nullopt});
    const auto found = Discover();
    EXPECT_EQ(found.paths, (std::vector<std::string>{app15, loader33}));
    EXPECT_EQ(found.names, (std::vector<std::string>{"", "Loader"}));  // unreadable: empty
    EXPECT_EQ(std::string(found.record.DevicePath), loader33);
    EXPECT_EQ(found.record.InputReportLength, 64);
    EXPECT_EQ(found.record.OutputReportLength, 64);

    // Neither callback nor context is needed to count. An ID ending in 00 takes in its whole
    // range: 0x1500 matches 0x15AB and 0x3300 matches 0x33FF, one device each.
    EXPECT_EQ(transport::EnumerateProduct(nullptr, 0xF1E3, 0x1500, nullptr), 1);  // counted only
    EXPECT_EQ(transport::EnumerateProduct(nullptr, 0xF1E3, 0x33FF, nullptr), 1);
    EXPECT_EQ(transport::EnumerateProduct(nullptr, 0xF1E3, 0x15AB, nullptr), 1);
    EXPECT_EQ(transport::EnumerateProduct(nullptr, 0xF1E3, 0x3300, nullptr), 1);  // a range
}

TEST_F(DiscoveryTest, NodeThatCannotBeOpenedReadWriteIsSkippedWithItsReason) {
    const auto locked = Add(0xF1E3, 0x1501, {.opens_read_write = false});
    EXPECT_TRUE(Discover().paths.empty());
    bool traced = false;
    for (const auto& line : services_.trace.Lines()) {
        // Path and reason must stand in the same trace line; two separate lines would not tell
        // which node was refused.
        traced = traced || (line.find(locked) != std::string::npos &&
                            line.find("permission denied") != std::string::npos);
    }
    EXPECT_TRUE(traced);
    const auto verdict = transport::ExamineInterface(hid_, locked);
    EXPECT_EQ(verdict.step, transport::DiscoveryStep::kReadWriteOpen);
}

TEST_F(DiscoveryTest, ExamineTellsTheStepOfEachDrop) {
    struct Case {
        std::string path;
        transport::DiscoveryStep step;
    };
    // The entries are evaluated in order, so the devices get numbers 0 to 4. The last path is
    // never added, which makes its first open fail.
    const Case cases[] = {
        {Add(0xF1E3, 0x62FF), transport::DiscoveryStep::kAccepted},
        {Add(0xF1E3, 0x1580), transport::DiscoveryStep::kNotSupported},
        {Add(0x0001, 0x0001), transport::DiscoveryStep::kNotSupported},
        {Add(0xF1E3, 0x1501, {.caps = platform::HidCaps{0x0D, 0x04, 8, 0, 0, {1}}}),
         transport::DiscoveryStep::kNoOutputReports},
        {Add(0xF1E3, 0x1502, {.caps = std::nullopt}), transport::DiscoveryStep::kDescriptor},
        {"/sys/devices/gone", transport::DiscoveryStep::kQueryOpen},
    };
    for (const auto& c : cases) {
        // Names the path in a failure message, as all cases share one check.
        SCOPED_TRACE(c.path);
        EXPECT_EQ(transport::ExamineInterface(hid_, c.path).step, c.step);
    }
}

// Per place one controller, described by the interface reported last of its device; a
// place that two devices give yields none, and names the last interface of each. Where
// the system cannot tell devices apart, one place is one device, as before.
TEST_F(DiscoveryTest, OnePerPlaceItsLastInterfaceAndNoneWhereTwoDevicesShareIt) {
    const auto a1 = Add(0xF1E3, 0x1501, {.place = "1-1", .device = "usb-a", .serial = "SN-A"});
    const auto b1 = Add(0xF1E3, 0x1501, {.place = "bt", .device = "bt-1"});
    const auto a2 = Add(0xF1E3, 0x1501, {.place = "1-1", .device = "usb-a", .serial = "SN-A"});
    const auto c1 = Add(0xF1E3, 0x1501, {.place = "bt", .device = "bt-2"});
    const auto b2 = Add(0xF1E3, 0x1501, {.place = "bt", .device = "bt-1"});
    Add(0xF1E3, 0x1501, {.place = "uhid"});
    const auto e = Add(0xF1E3, 0x1501, {.place = "uhid"});

    std::vector<transport::SharedPlace> shared;
    const auto found = transport::FindControllers(nullptr, &shared);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].place, "1-1");
    EXPECT_EQ(found[0].path, a2);
    EXPECT_EQ(found[0].serial, "SN-A");
    EXPECT_EQ(found[1].place, "uhid");
    EXPECT_EQ(found[1].path, e);
    EXPECT_EQ(found[1].serial, std::nullopt);
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0].place, "bt");
    EXPECT_EQ(shared[0].paths, (std::vector<std::string>{b2, c1}));
    EXPECT_EQ(transport::SharedPlacesText(shared), "  bt: " + b2 + ", " + c1 + "\n");

    // Named, the place is refused just the same.
    const std::string bt = "bt";
    shared.clear();
    EXPECT_TRUE(transport::FindControllers(&bt, &shared).empty());
    EXPECT_EQ(shared.size(), 1u);
    (void)a1;
    (void)b1;
}

// With a place, discovery opens no interface elsewhere, not even for its checks.
TEST_F(DiscoveryTest, APlaceOpensNothingElsewhere) {
    Add(0xF1E3, 0x1501, {.place = "1-1", .device = "a"});
    const auto chosen = Add(0xF1E3, 0x1501, {.place = "1-2", .device = "b"});
    Add(0xF1E3, 0x1501, {.place = "1-3", .device = "c"});
    const std::string place = "1-2";
    hid_.open_calls = 0;
    const auto found = transport::FindControllers(&place);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, chosen);
    EXPECT_EQ(hid_.open_calls, 1);
}

}  // namespace
}  // namespace qtc
