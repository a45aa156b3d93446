// Discovery, the device API and the listing program over the real hidraw backend, on
// sysfs trees built by the fixture.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/linux/hidraw_sysfs.h"
#include "platform/linux/hidraw_system.h"
#include "protocol/commands.h"
#include "support/json.h"
#include "support/sysfs_tree.h"
#include "support/test_services.h"
#include "transport/device_api.h"

namespace qtc::test {
namespace {

using transport::DeviceRecord;
using Bytes = std::vector<std::uint8_t>;

// What one enumeration delivered. The record is overwritten by each callback and so ends as the
// last match, while paths keeps each match in the order it was reported.
struct Found {
    DeviceRecord record;
    std::vector<std::string> paths;
};
// Enumeration callback; context must point to a Found that outlives the enumeration. Returning 1
// lets the enumeration go on, which is why a test can receive several paths.
int Keep(void* context, const char* path, const char*, std::int32_t in, std::int32_t out) {
    auto* found = static_cast<Found*>(context);
    // strncpy fills the rest of the copied range with zeros, so a short path leaves no tail of a
    // longer one from an earlier call.
    std::strncpy(found->record.DevicePath, path, sizeof found->record.DevicePath - 1);
    found->record.InputReportLength = in;
    found->record.OutputReportLength = out;
    found->paths.emplace_back(path);
    return 1;
}

// Builds a report of fixed size: the head first, zeros after it. Five head bytes with the default
// size give 5 set bytes and 59 zeros. The head must not be longer than size, because the copy does
// not check.
Bytes Report(std::initializer_list<std::uint8_t> head, std::size_t size = 64) {
    Bytes report(size, 0);
    std::copy(head.begin(), head.end(), report.begin());
    return report;
}

// Four upper-case digits with leading zeros, as in HID sysfs names: 4 becomes "0004". A 16-bit
// value needs at most four digits and the terminator, which fits the buffer.
std::string Hex4(std::uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", v);
    return buf;
}

// Joins a sysfs tree, the real hidraw backend reading that tree, and the services that the
// transport functions work with. A test adds devices to the tree first and then enumerates, opens
// or lists them.
class HidrawDiscoveryTest : public ::testing::Test {
  protected:
    HidrawDiscoveryTest() : hid_(tree_.root(), tree_.dev_dir(), tree_.Opener()), services_(&hid_) {}

    // A controller (digitizer + vendor collection) as hidraw<node>; returns the path of
    // its vendor collection.
    std::string Add(unsigned node, std::uint16_t vendor, std::uint16_t product,
                    const std::string& phys = "", const std::string& uniq = "") {
        // Has the form bus:vendor:product.count, where the count is node + 1: node 0 with
        // F1E3:1501 becomes "0003:F1E3:1501.0001". The bus, 3, must agree with the one in the
        // uevent text and in the path below.
        const std::string name = "0003:" + Hex4(vendor) + ":" + Hex4(product) + "." +
                                 Hex4(static_cast<std::uint16_t>(node + 1));
        auto uevent = SysfsTree::Uevent(3, vendor, product, "Touch");
        // The 10 replaced characters are the key, the equals sign and the newline, so the key has
        // to be there with an empty value. If it is not, find gives npos and replace throws, which
        // fails the test instead of leaving the value out silently.
        uevent.replace(uevent.find("HID_PHYS=\n"), 10, "HID_PHYS=" + phys + "\n");
        uevent.replace(uevent.find("HID_UNIQ=\n"), 10, "HID_UNIQ=" + uniq + "\n");
        tree_.Add(node, {name, uevent, ControllerDescriptor()});
        // The final 2 is the collection number, printed as "#col02": the digitizer is the first
        // collection of the descriptor and the vendor collection the second.
        return platform::hidraw::FormatInterfacePath(
            {tree_.dev_dir(), node, {3, vendor, product}, 2});
    }
    // Starts from a new Found each time, so results of an earlier call cannot leak in. The record
    // means something only when paths is not empty.
    Found Discover() {
        Found found;
        transport::EnumerateHidDevices(&found, &Keep);
        return found;
    }

    // The order of these members matters: hid_ is built from tree_, and services_ takes the
    // address of hid_. Destruction runs the other way, so neither loses what it refers to.
    SysfsTree tree_;
    platform::HidrawSystem hid_;
    TestServices services_;
};

TEST_F(HidrawDiscoveryTest, ApplicationAndBootLoaderAreFoundTheSecondIsKept) {
    const auto app = Add(0, 0xF1E3, 0x1501);
    const auto loader = Add(1, 0xF1E3, 0x15FF);
    const auto found = Discover();
    // Only the vendor collections: the digitizer has no output reports.
    EXPECT_EQ(found.paths, (std::vector<std::string>{app, loader}));
    // Both matches were reported, but the record holds the one from the last callback.
    EXPECT_EQ(std::string(found.record.DevicePath), loader);
    EXPECT_NE(loader.find(":15FF#"), std::string::npos);
    // The length counts the report ID byte: 63 data bytes and the ID make 64.
    EXPECT_EQ(found.record.InputReportLength, 64);
    EXPECT_EQ(found.record.OutputReportLength, 64);
}

// The boot-loader test searches the whole path, upper-cased, for the loader product IDs.
bool NamesALoader(std::string path) {
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, and a plain char may be negative.
    for (auto& c : path) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A hit anywhere counts, not just in the product field. A path must therefore not carry other
    // hexadecimal numbers that can take these values, such as the kernel's running count.
    for (const char* id : {"15FF", "62FF", "33FF"}) {
        if (path.find(id) != std::string::npos) return true;
    }
    return false;
}

// The kernel names HID devices with a running count in hexadecimal: after enough of them
// an application-mode controller's sysfs name ends in a loader product ID.
TEST(HidrawLoaderPath, OnlyTheProductIdCanMakeAPathLookLikeALoader) {
    struct Case {
        const char* sysfs_name;
        std::uint16_t product;
        const char* path;
        bool loader;
    };
    // In the first three rows the loader ID stands in the running count and the product is an
    // ordinary one; the expected path leaves the count out. The last row is the reverse: a real
    // loader product with a harmless count.
    const Case cases[] = {
        {"0003:F1E3:1501.15FF", 0x1501, "/dev/hidraw3#0003:F1E3:1501#col02", false},
        {"0003:F1E3:1501.62FF", 0x1501, "/dev/hidraw3#0003:F1E3:1501#col02", false},
        {"0003:F1E3:6201.33FF", 0x6201, "/dev/hidraw3#0003:F1E3:6201#col02", false},
        {"0003:F1E3:15FF.0004", 0x15FF, "/dev/hidraw3#0003:F1E3:15FF#col02", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sysfs_name);
        // A new tree for each case, since each one uses node 3.
        SysfsTree tree;
        // The device directory is given as "/dev" so that the paths in the table can be fixed
        // text.
        platform::HidrawSystem hid(tree.root(), "/dev", tree.Opener());
        TestServices services(&hid);
        tree.Add(3, {c.sysfs_name, SysfsTree::Uevent(3, 0xF1E3, c.product, "Touch"),
                     ControllerDescriptor()});
        Found found;
        transport::EnumerateHidDevices(&found, &Keep);
        // Must stop the test here on failure, because paths[0] is read next.
        ASSERT_EQ(found.paths.size(), 1u);
        EXPECT_EQ(NamesALoader(found.paths[0]), c.loader) << found.paths[0];
        EXPECT_EQ(found.paths[0], c.path);
        // Opening by the record shows that the shortened path is still enough to find the node
        // again.
        const auto device = transport::OpenHIDDevice(found.record);
        EXPECT_NE(device, 0);
        EXPECT_EQ(transport::CloseHIDDevice(device), 1);
    }
}

// The two matching devices are added in the opposite of table order, node 3 before node 4 in the
// result's reverse. This shows that the order of results comes from the table and not from the
// node numbers.
TEST_F(HidrawDiscoveryTest, TableDecidesWhatIsFound) {
    Add(0, 0x1234, 0x1501);  // another vendor
    Add(1, 0xF1E3, 0x1580);  // the excluded product ID
    Add(2, 0xF1E3, 0x33FE);  // beside the exact entry 33FF
    const auto exact = Add(3, 0xF1E3, 0x33FF);
    const auto ranged = Add(4, 0xF1E3, 0x62A0);  // inside the 62xx range
    const auto found = Discover();
    // In table order: the 6200 range is entry 2, the exact 33FF entry 3.
    EXPECT_EQ(found.paths, (std::vector<std::string>{ranged, exact}));
}

TEST_F(HidrawDiscoveryTest, NodeThatCannotBeOpenedIsSkippedAndTraced) {
    const auto path = Add(0, 0xF1E3, 0x1501);
    // The device stays listed in the tree; just opening its node fails, with EACCES.
    tree_.FailOpen(0, EACCES);
    EXPECT_TRUE(Discover().paths.empty());
    bool traced = false;
    for (const auto& line : services_.trace.Lines()) {
        // Path and cause have to be in the same trace line; two lines with one of them each would
        // not do.
        traced = traced || (line.find(path) != std::string::npos &&
                            line.find("permission denied") != std::string::npos);
    }
    EXPECT_TRUE(traced);
}

TEST_F(HidrawDiscoveryTest, TouchReportsOnEitherCollectionNeverAnswer) {
    Add(0, 0xF1E3, 0x1501);
    const auto found = Discover();
    const auto device = transport::OpenHIDDevice(found.record);
    ASSERT_NE(device, 0);
    const int peer = tree_.Peer(0);
    // Atomic because the test body changes it while the peer's callback, which may run on another
    // thread, reads it.
    std::atomic<bool> answer{false};
    AnsweringPeer controller(peer, [&](std::span<const std::uint8_t> command) {
        // Touch reports first, each carrying the awaited code in byte 2.
        Bytes digitizer = Report({0x01, 0x00, 0x44}, 64);
        SendReport(peer, digitizer);
        // This one has the same report ID, 3, and the same code, 0x44, as the real answer. Byte 1
        // tells them apart: 0x85 here, 0x03 in the answer. The digitizer report before it already
        // differs in its ID.
        SendReport(peer, Report({0x03, 0x85, 0x44, 0x01}));
        // The touch reports have been sent by now, so in the first call they are the only thing
        // the command gets to see.
        if (!answer || command[2] != 0x44) return Bytes{};
        return Report({0x03, 0x03, 0x44, 0x4F, 0x4B});
    });
    std::array<std::uint8_t, 64> text{};
    EXPECT_EQ(protocol::DevGetFirmwareVersion(device, text), 0);
    // A command without an answer must leave the caller's buffer as it was, not copy touch data
    // into it.
    EXPECT_EQ(text, (std::array<std::uint8_t, 64>{}));
    answer = true;
    EXPECT_EQ(protocol::DevGetFirmwareVersion(device, text), 1);
    // The text starts at byte 3 of the answer: 0x4F 0x4B is "OK", and the zero fill from Report
    // ends the string.
    EXPECT_STREQ(reinterpret_cast<const char*>(text.data()), "OK");
    EXPECT_EQ(transport::CloseHIDDevice(device), 1);
}

TEST_F(HidrawDiscoveryTest, DeviceThatDisappearsEndsThePortThreadButStaysRegistered) {
    Add(0, 0xF1E3, 0x1501);
    const auto device = transport::OpenHIDDevice(Discover().record);
    ASSERT_NE(device, 0);
    auto* channel = transport::Registry().FindChannel(device);
    ASSERT_NE(channel, nullptr);
    // One deadline covers both waiting loops, so together they take about 5 seconds at most before
    // the expectations below fail.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Wait for the thread to start before removing the device. Otherwise the second loop could see
    // a thread that has not started yet and take it for one that has ended.
    while (!channel->PortThreadRunning() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    tree_.Remove(0);
    while (channel->PortThreadRunning() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(channel->PortThreadRunning());
    // The handle still leads to the same channel after its thread ended; it is CloseHIDDevice that
    // takes it out of the registry. Until then commands on the handle can be called.
    EXPECT_EQ(transport::Registry().FindChannel(device), channel);
    EXPECT_EQ(protocol::DevMCUReset(device), 1);  // the write fails, the command does not
    EXPECT_TRUE(Discover().paths.empty());
    EXPECT_EQ(transport::CloseHIDDevice(device), 1);
    EXPECT_EQ(transport::Registry().FindChannel(device), nullptr);
}

// The listing program against a tree: plain files stand in for the nodes it probes.
TEST_F(HidrawDiscoveryTest, ListingProgramTellsWhatItAcceptsAndDrops) {
    // The two devices differ in what identifies their place: this one has a physical path, the
    // next one just a serial number.
    const auto app = Add(0, 0xF1E3, 0x1501, "1-3/input0");
    const auto other = Add(1, 0xF1E3, 0x9999, "", "SN-9");
    Add(2, 0xF1E3, 0x1502);  // its node is missing from the device directory
    // The three bytes are one complete Usage Page item, so the descriptor parses without error and
    // yields an empty list of collections. The node is then reported as skipped, not as a dropped
    // interface.
    tree_.Add(3, {"0003:F1E3:1503.0004",
                  SysfsTree::Uevent(3, 0xF1E3, 0x1503, "Touch"),
                  {0x06, 0x00, 0xFF}});  // a descriptor without any collection
    ::mkdir(tree_.dev_dir().c_str(), 0755);
    // Nodes 0 and 1 get a file that can be opened; node 2 gets none, which leads to the "cannot be
    // opened" line expected below.
    std::ofstream(tree_.dev_dir() + "/hidraw0").put('\0');
    std::ofstream(tree_.dev_dir() + "/hidraw1").put('\0');

    const std::string command =
        std::string(QTC_HIDLIST) + " --sysfs " + tree_.root() + " --dev " + tree_.dev_dir();
    for (const bool json : {false, true}) {
        FILE* pipe = ::popen((command + (json ? " --json" : "")).c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string out;
        char buf[4096];
        while (const auto n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
        // The loop has read to the end of the output before this, so the program cannot be stuck
        // on a full pipe while pclose waits for it. Zero means it exited normally with status 0.
        EXPECT_EQ(::pclose(pipe), 0);
        std::printf("%s", out.c_str());
        if (json) {
            EXPECT_NE(
                out.find("{\"path\":\"" + app + "\",\"vendor\":\"F1E3\",\"product\":\"1501\""),
                std::string::npos);
            EXPECT_NE(out.find("\"usage_page\":\"FF00\",\"usage\":\"0001\",\"input_length\":64,"
                               "\"output_length\":64,\"feature_length\":0,\"report_ids\":[3],"
                               "\"accepted\":true"),
                      std::string::npos);
            // An unsupported device shows what it is, and why it is refused.
            EXPECT_NE(
                out.find("{\"path\":\"" + other +
                         "\",\"vendor\":\"F1E3\",\"product\":\"9999\",\"product_string\":"
                         "\"Touch\",\"usage_page\":\"FF00\",\"usage\":\"0001\",\"input_"
                         "length\":64,\"output_length\":64,\"feature_length\":0,\"report_"
                         "ids\":[3],\"accepted\":false,\"step\":4,\"reason\":\"vendor:product "
                         "F1E3:9999 is not in the supported-device table (build setting "
                         "QTC_SUPPORTED_DEVICES)\",\"place\":\"SN-9\",\"serial\":\"SN-9\"}"),
                std::string::npos);
            // The place is the physical path without its "/input0" part, and an empty HID_UNIQ
            // gives null rather than an empty string.
            EXPECT_NE(out.find("\"accepted\":true,\"step\":0,\"reason\":\"\",\"place\":\"1-3\","
                               "\"serial\":null}"),
                      std::string::npos);
            EXPECT_NE(out.find("{\"node\":\"hidraw3\",\"skipped\":true,\"reason\":\"its report "
                               "descriptor has no collection\"}"),
                      std::string::npos);
        } else {
            // Nodes 0, 1 and 2 have two collections each, which makes 6 interfaces. Node 3 has
            // none and is counted separately.
            EXPECT_NE(out.find("6 interface(s), 1 accepted by discovery, 1 node(s) without any"),
                      std::string::npos);
            EXPECT_NE(out.find("dropped: no output reports: this collection cannot take commands"),
                      std::string::npos);
            EXPECT_NE(out.find(other + "\n  device      F1E3:9999 \"Touch\"\n"
                                       "  serial      \"SN-9\"\n  collection  usage "
                                       "page FF00 usage 0001, report IDs 3\n  reports     input "
                                       "64, output 64, feature 0 bytes\n  discovery   dropped: "
                                       "vendor:product F1E3:9999 is not in the supported-device "
                                       "table (build setting QTC_SUPPORTED_DEVICES)\n"
                                       "  place       SN-9\n"),
                      std::string::npos);
            EXPECT_NE(out.find("  discovery   accepted\n  place       1-3\n"), std::string::npos);
            EXPECT_NE(out.find("dropped: cannot be opened for reading and writing"),
                      std::string::npos);
            EXPECT_NE(out.find("hidraw3\n  skipped     its report descriptor has no collection\n"),
                      std::string::npos);
            // The step number belongs to the JSON form; the plain text gives the reason alone.
            EXPECT_EQ(out.find("step"), std::string::npos);
        }
    }
}

// Gives the output alone and drops the exit status. A pipe that cannot be opened gives an empty
// string, which the callers' checks on the content then catch.
std::string RunListing(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string out;
    char buf[4096];
    while (const auto n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

// Every interface's line read as a script reads it: only the one that discovery takes says
// accepted, and every other one gives the same reason as the plain listing.
TEST_F(HidrawDiscoveryTest, ListingProgramsJsonSaysAcceptedOnlyForWhatDiscoveryTakes) {
    const auto app = Add(0, 0xF1E3, 0x1501);
    Add(1, 0xF1E3, 0x9999);  // not in the table
    Add(2, 0xF1E3, 0x1502);  // its node is missing from the device directory
    Add(4, 0xF1E3, 0x1580);  // the excluded product ID
    ::mkdir(tree_.dev_dir().c_str(), 0755);
    // Node 2 is left out on purpose, so its interfaces are dropped because they cannot be opened.
    for (const char* node : {"/hidraw0", "/hidraw1", "/hidraw4"}) {
        std::ofstream(tree_.dev_dir() + node).put('\0');
    }
    const std::string command =
        std::string(QTC_HIDLIST) + " --sysfs " + tree_.root() + " --dev " + tree_.dev_dir();
    // Two separate runs over an unchanged tree, so their reasons can be compared word for word.
    const std::string plain = RunListing(command);
    std::istringstream json(RunListing(command + " --json"));
    std::size_t interfaces = 0;
    std::vector<std::string> accepted;
    // The JSON form is one object per line. This tree has no skipped nodes, so each line must
    // carry a path.
    for (std::string line; std::getline(json, line);) {
        const auto parsed = ParseJson(line);
        ASSERT_TRUE(parsed && parsed->AsObject()) << line;
        const std::string path = parsed->StringOf("path");
        ASSERT_FALSE(path.empty()) << line;
        ++interfaces;
        const Json* verdict = parsed->Get("accepted");
        // Checks that the field is there and is a boolean, whichever value it has; the value
        // itself is read with * below.
        ASSERT_TRUE(verdict && verdict->Bool()) << line;
        const std::string reason = parsed->StringOf("reason");
        if (*verdict->Bool()) {
            accepted.push_back(path);
            EXPECT_EQ(reason, "") << line;
            EXPECT_EQ(*parsed->Get("step")->Number(), 0) << line;
            continue;
        }
        EXPECT_FALSE(reason.empty()) << line;
        EXPECT_NE(*parsed->Get("step")->Number(), 0) << line;
        // The newline makes sure the whole path matches. The first discovery line after it then
        // belongs to the same interface.
        const auto at = plain.find(path + "\n");
        ASSERT_NE(at, std::string::npos) << path;
        const auto dropped = plain.find("  discovery   ", at);
        ASSERT_NE(dropped, std::string::npos) << path;
        EXPECT_EQ(plain.substr(dropped, plain.find('\n', dropped) - dropped),
                  "  discovery   dropped: " + reason)
            << path;
    }
    // Four devices with two collections each.
    EXPECT_EQ(interfaces, 8u);
    EXPECT_EQ(accepted, std::vector<std::string>{app});
}

// What the listing program prints, and its exit status; `dir` is where it runs.
std::pair<std::string, int> RunListing(const std::string& dir, const std::string& args) {
    // The && keeps the program from running in the wrong folder when cd fails. The folder stands
    // in single quotes, so its name must not contain one.
    FILE* pipe = ::popen(("cd '" + dir + "' && " + QTC_HIDLIST + " " + args).c_str(), "r");
    // The status -1 keeps a pipe that could not be opened apart from a run that ended with 0.
    if (pipe == nullptr) return {"", -1};
    std::string out;
    char buf[4096];
    while (const auto n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    return {out, ::pclose(pipe)};
}

// A device names itself: its product string must not reach the terminal as control
// sequences, whether the program is given absolute or relative folders.
TEST_F(HidrawDiscoveryTest, ListingProgramEscapesDeviceTextsAndTakesRelativeFolders) {
    // ESC [2J clears the screen, BEL rings, C2 9B is the 8-bit CSI, FF is no UTF-8;
    // the umlaut is UTF-8 and stays as it is.
    const std::string name =
        "Pan\xC3\x9C\x1B[2J\x07\xC2\x9B"
        "1m\xFF";
    const std::string path =
        platform::hidraw::FormatInterfacePath({tree_.dev_dir(), 0, {3, 0xF1E3, 0x1501}, 2});
    tree_.Add(0, {"0003:F1E3:1501.0001", SysfsTree::Uevent(3, 0xF1E3, 0x1501, name),
                  ControllerDescriptor()});
    ::mkdir(tree_.dev_dir().c_str(), 0755);
    std::ofstream(tree_.dev_dir() + "/hidraw0").put('\0');

    // Splits the root at its last slash: "/tmp/abc" gives the parent "/tmp" and the base "abc",
    // from which the relative arguments are built.
    const auto slash = tree_.root().rfind('/');
    const std::string parent = tree_.root().substr(0, slash);
    const std::string base = tree_.root().substr(slash + 1);
    // The same two folders named in three ways: absolute, relative from the parent with "./" and a
    // trailing slash, and relative from inside the tree. Each run must print the same absolute
    // interface path.
    const struct {
        std::string dir;
        std::string args;
    } runs[] = {
        {"/", "--sysfs " + tree_.root() + " --dev " + tree_.dev_dir()},
        {parent, "--sysfs " + base + " --dev ./" + base + "/dev/"},
        {tree_.root(), "--sysfs . --dev dev"},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.dir + ": " + run.args);
        const auto [text, text_status] = RunListing(run.dir, run.args);
        EXPECT_EQ(text_status, 0);
        // In plain text each refused byte becomes \xHH with upper-case digits, so the pair C2 9B
        // turns into two escapes, while the umlaut's two bytes pass through.
        EXPECT_NE(text.find(path + "\n  device      F1E3:1501 "
                                   "\"Pan\xC3\x9C\\x1B[2J\\x07\\xC2\\x9B1m\\xFF\"\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("2 interface(s), 1 accepted by discovery"), std::string::npos) << text;
        const auto [json, json_status] = RunListing(run.dir, run.args + " --json");
        EXPECT_EQ(json_status, 0);
        EXPECT_NE(json.find("\"product_string\":\"Pan\xC3\x9C\\u001b[2J\\u0007\\u00c2\\u009b1m"
                            "\\u00ff\",\"usage_page\""),
                  std::string::npos)
            << json;
        EXPECT_NE(json.find("\"accepted\":true"), std::string::npos) << json;
        // Searches the complete output, so a raw byte printed in some other field is found as
        // well. The umlaut's bytes C3 9C are not in the list because they are meant to appear.
        for (const std::string& out : {text, json}) {
            for (const char c : {'\x1B', '\x07', '\x9B', '\xFF'}) {
                EXPECT_EQ(out.find(c), std::string::npos) << static_cast<int>(c);
            }
        }
    }
}

}  // namespace
}  // namespace qtc::test
