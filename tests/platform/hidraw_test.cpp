/*
 * Runs the Linux hidraw backend against a sysfs tree built for each test, in which a node has a
 * peer end that plays the device. A test adds a node, forms its interface path from node number,
 * IDs and collection, and then lists, queries or opens it. Reports sent on the peer come out of
 * the file's reads, and the file's writes arrive at the peer. Closing the peer or removing the
 * node plays an unplugged device: reads and writes fail, and registered handles get a notice. The
 * completion and stop events belong to the fixture and keep their state from one call to the next.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/linux/event_linux.h"
#include "platform/linux/hidraw_sysfs.h"
#include "platform/linux/hidraw_system.h"
#include "support/sysfs_tree.h"
#include "support/test_services.h"

namespace qtc::test {
namespace {

using platform::HidCaps;
using platform::HidFile;
using platform::LinuxEvent;
using platform::ReadResult;
using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;

// Bus, vendor and product in hex, then the kernel's instance number. The instance is independent
// of the node number and does not appear in interface paths.
constexpr const char* kController = "0003:F1E3:1501.0004";

// Pads `head` with zeros up to `size`, and `head` must not be longer, as the copy does not check.
// With the controller's descriptor byte 0 is the report ID: 1 for the digitizer, 3 for the vendor
// collection.
Bytes Report(std::initializer_list<std::uint8_t> head, std::size_t size = 64) {
    Bytes report(size, 0);
    std::copy(head.begin(), head.end(), report.begin());
    return report;
}

// Reading the directory takes a descriptor of its own, which is counted too. The number is
// therefore one too high each time, and what counts is the comparison of two calls.
std::size_t OpenDescriptorCount() {
    std::size_t count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count;
}

// Compared field by field, so a field added to HidCaps goes unchecked by these tests until it is
// added here.
bool SameCaps(const HidCaps& a, const HidCaps& b) {
    return a.usage_page == b.usage_page && a.usage == b.usage &&
           a.input_report_length == b.input_report_length &&
           a.output_report_length == b.output_report_length &&
           a.feature_report_length == b.feature_report_length && a.report_ids == b.report_ids;
}

class HidrawTest : public ::testing::Test {
  protected:
    HidrawTest() : hid_(tree_.root(), tree_.dev_dir(), tree_.Opener()), services_(&hid_) {}

    // Returns the device's sysfs directory, which some tests go on to alter. The uevent text gives
    // product 0x1501 whatever `name` says. The default descriptor has two collections: 1 is the
    // digitizer, 2 the vendor's.
    std::string AddController(unsigned node = 3, const std::string& name = kController,
                              Bytes descriptor = ControllerDescriptor()) {
        return tree_.Add(node, {name, SysfsTree::Uevent(3, 0xF1E3, 0x1501, "Touch Controller"),
                                std::move(descriptor)});
    }
    // Worked out from the arguments without a look at the tree, so it can also name a node,
    // collection or product that is not there. PathOf(3, 2) gives
    // DEV_DIR/hidraw3#0003:F1E3:1501#col02.
    std::string PathOf(unsigned node, unsigned collection, std::uint16_t product = 0x1501,
                       std::uint16_t vendor = 0xF1E3) const {
        return platform::hidraw::FormatInterfacePath(
            {tree_.dev_dir(), node, {3, vendor, product}, collection});
    }
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value. A failed
    // open is recorded with its reason and null goes back to the caller.
    std::unique_ptr<HidFile> OpenOrFail(const std::string& path) {
        std::string why;
        auto file = hid_.Open(path, &why);
        EXPECT_NE(file, nullptr) << why;
        return file;
    }
    // Three outcomes matter to the callers: a length above 0 is a report, `started` with length 0
    // means that the limit ran out or stop was signalled, and `started` false means that the
    // device has gone.
    ReadResult ReadOnce(HidFile& file, Bytes& buffer, platform::Millis limit = 2000) {
        return file.Read(buffer, *completion_, *stop_, limit);
    }

    // The order of these members matters: `hid_` is built from `tree_` and `services_` from the
    // address of `hid_`, and members are initialised in the order of declaration, whatever the
    // constructor's list says.
    SysfsTree tree_;
    platform::HidrawSystem hid_;
    TestServices services_;
    // Set by a transfer that went through and left alone by one that ran into its limit. It stays
    // set until Reset.
    std::unique_ptr<LinuxEvent> completion_ = LinuxEvent::Make();
    std::unique_ptr<LinuxEvent> stop_ = LinuxEvent::Make();
};

TEST_F(HidrawTest, EachCollectionOfANodeIsAnInterfaceInNodeOrder) {
    // Node numbers sort as numbers: 2, 3, 10.
    tree_.Add(10, {"0003:F1E3:6200.0007", SysfsTree::Uevent(3, 0xF1E3, 0x6200, ""),
                   UnnumberedDescriptor()});
    AddController(3);
    tree_.Add(2, {"0003:046D:C077.0001", SysfsTree::Uevent(3, 0x046D, 0xC077, "Mouse"),
                  UnnumberedDescriptor()});

    // The nodes were added as 10, 3, 2 and a sort by text would give hidraw10, hidraw2, hidraw3,
    // so neither order passes for the numeric one. Node 3 gives two paths, one for each collection
    // of its descriptor.
    const auto paths = hid_.ListInterfaces();
    ASSERT_TRUE(paths.has_value());
    EXPECT_EQ(*paths, (std::vector<std::string>{PathOf(2, 1, 0xC077, 0x046D), PathOf(3, 1),
                                                PathOf(3, 2), PathOf(10, 1, 0x6200)}));
    // Spelled out once, because PathOf uses the backend's own formatter and would follow a change
    // of the format unnoticed.
    EXPECT_EQ((*paths)[2], tree_.dev_dir() + "/hidraw3#0003:F1E3:1501#col02");

    struct Expected {
        std::string path;
        HidCaps caps;
    };
    // Usage page, usage, then input, output and feature lengths, then report IDs. The lengths
    // include the ID byte: the numbered reports are 64 bytes with their ID, while the unnumbered
    // ones are 64 data bytes plus a leading 0, hence 65. A length of 0 means that the collection
    // has no report of that kind.
    const Expected cases[] = {
        {PathOf(3, 1), {0x000D, 0x0004, 64, 0, 0, {1}}},
        {PathOf(3, 2), {0xFF00, 0x0001, 64, 64, 0, {3}}},
        {PathOf(10, 1, 0x6200), {0xFF00, 0x0001, 65, 65, 0, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto query = hid_.OpenQuery(c.path);
        ASSERT_NE(query, nullptr);
        const auto caps = query->Caps();
        ASSERT_TRUE(caps.has_value());
        EXPECT_TRUE(SameCaps(*caps, c.caps))
            << std::hex << caps->usage_page << ' ' << caps->usage << std::dec << ' '
            << caps->input_report_length << ' ' << caps->output_report_length;
    }

    auto query = hid_.OpenQuery(PathOf(3, 2));
    ASSERT_NE(query, nullptr);
    const auto attributes = query->Attributes();
    ASSERT_TRUE(attributes.has_value());
    EXPECT_EQ(attributes->vendor_id, 0xF1E3);
    EXPECT_EQ(attributes->product_id, 0x1501);
    EXPECT_EQ(query->ProductString(), "Touch Controller");

    // No third collection, no such node, other IDs than the node's device has, and a
    // node of another node directory.
    EXPECT_EQ(hid_.OpenQuery(PathOf(3, 3)), nullptr);
    EXPECT_EQ(hid_.OpenQuery(PathOf(4, 1)), nullptr);
    // The node exists, but its device has product 0x1501: the IDs in a path are checked against
    // the device and are not mere decoration.
    EXPECT_EQ(hid_.OpenQuery(PathOf(3, 2, 0x1502)), nullptr);
    EXPECT_EQ(hid_.OpenQuery("/elsewhere/hidraw3#0003:F1E3:1501#col02"), nullptr);
}

TEST_F(HidrawTest, WithoutTheHidrawClassNothingIsListed) {
    std::filesystem::remove_all(tree_.root() + "/class/hidraw");
    const auto paths = hid_.ListInterfaces();
    // A system without the class directory has no hidraw devices. That is a successful listing
    // with nothing in it, not a failed one.
    ASSERT_TRUE(paths.has_value());
    EXPECT_TRUE(paths->empty());
}

TEST_F(HidrawTest, MalformedDescriptorGivesAnInterfaceWithoutCaps) {
    // A collection that never ends.
    AddController(5, kController, {0x05, 0x0D, 0x09, 0x04, 0xA1, 0x01});
    // One opened collection is enough to be listed as collection 1, even though the descriptor as
    // a whole cannot be parsed.
    const auto paths = hid_.ListInterfaces();
    ASSERT_TRUE(paths.has_value());
    ASSERT_EQ(*paths, std::vector<std::string>{PathOf(5, 1)});

    auto query = hid_.OpenQuery((*paths)[0]);
    ASSERT_NE(query, nullptr);
    // The capabilities need a descriptor that parses; the IDs come from the uevent text and are
    // still there.
    EXPECT_FALSE(query->Caps().has_value());
    EXPECT_TRUE(query->Attributes().has_value());

    std::string why;
    // Open is stricter than OpenQuery: it refuses an interface without capabilities, and has to
    // say why.
    EXPECT_EQ(hid_.Open((*paths)[0], &why), nullptr);
    EXPECT_FALSE(why.empty());
}

// What a technician needs to tell the descriptors apart that discovery cannot use.
TEST_F(HidrawTest, DescriptorProblemsAreNamed) {
    struct Case {
        const char* what;
        // Gets the directory that AddController returned and damages the descriptor in it, before
        // the query is opened.
        std::function<void(const std::string& dir)> spoil;
        const char* problem;
    };
    const Case cases[] = {
        {"unreadable",
         [](const std::string& dir) {
             // A directory in the file's place exists but cannot be read as a file, not even by
             // root, whom permission bits would not stop.
             std::filesystem::remove(dir + "/report_descriptor");
             std::filesystem::create_directory(dir + "/report_descriptor");
         },
         "the report descriptor cannot be read"},
        {"oversized",
         [](const std::string& dir) {
             // One byte more than the 4096 that are accepted.
             std::ofstream(dir + "/report_descriptor") << std::string(4097, '\0');
         },
         "the report descriptor is larger than 4096 bytes"},
        {"malformed",
         [](const std::string& dir) {
             // A collection that never ends.
             std::ofstream(dir + "/report_descriptor") << "\x05\x0D\x09\x04\xA1\x01";
         },
         "the report descriptor is malformed"},
    };
    unsigned node = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The instance follows the node, 0001 for node 0, so that each case has a device directory
        // of its own. One digit is enough for these few cases.
        const auto dir = AddController(node, "0003:F1E3:1501.000" + std::to_string(node + 1));
        c.spoil(dir);
        auto query = hid_.OpenQuery(PathOf(node, 1));
        // A descriptor problem does not keep the query from opening; it shows in the empty Caps
        // and in the text of CapsProblem.
        ASSERT_NE(query, nullptr);
        EXPECT_FALSE(query->Caps().has_value());
        EXPECT_EQ(query->CapsProblem(), c.problem);
        ++node;
    }
}

// The descriptor as the kernel keeps it, whether or not it parses, for a recording to carry.
TEST_F(HidrawTest, TheQueryGivesTheDescriptorsBytesAsSysfsHoldsThem) {
    const Bytes malformed{0x05, 0x0D, 0x09, 0x04, 0xA1, 0x01};
    AddController(3);
    AddController(5, "0003:F1E3:1501.0005", malformed);
    const auto unreadable = AddController(6, "0003:F1E3:1501.0006");
    std::filesystem::remove(unreadable + "/report_descriptor");
    // Malformed bytes come back unchanged, while a missing file gives nullopt, which is not the
    // same as an empty descriptor.
    const struct {
        unsigned node;
        std::optional<Bytes> descriptor;
    } cases[] = {{3, ControllerDescriptor()}, {5, malformed}, {6, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        auto query = hid_.OpenQuery(PathOf(c.node, 1));
        ASSERT_NE(query, nullptr);
        EXPECT_EQ(query->ReportDescriptor(), c.descriptor);
    }
}

// The device's own product string: for a USB device its USB parent's, not HID_NAME, which
// adds the maker or makes a name up from the IDs.
TEST_F(HidrawTest, ProductStringIsTheUsbDevicesOwn) {
    // Each case completes this prefix: with "1/1-1:1.0" the path ends in usb1/1-1/1-1:1.0, the USB
    // device's directory and its interface's within it.
    const std::string usb = "devices/pci0000:00/0000:00:14.0/usb1/1-";
    struct Case {
        const char* what;
        std::string parent;  // "" for uhid
        // nullopt leaves the "product" file out altogether, as for a USB device that has no such
        // string.
        std::optional<std::string> usb_product;
        std::string name;
        std::string expected;
    };
    // The second case expects an empty string although HID_NAME is set: a USB device does not fall
    // back to that name. For uhid there is no USB parent, and HID_NAME is what remains.
    const Case cases[] = {
        {"USB device", usb + "1/1-1:1.0", "Touch Panel\n", "Maker Touch Panel", "Touch Panel"},
        {"USB device without a product string", usb + "2/1-2:1.0", std::nullopt, "HID f1e3:1501",
         ""},
        {"uhid device", "", std::nullopt, "Touch Controller", "Touch Controller"},
    };
    unsigned node = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto dir = tree_.Add(
            node, {"0003:F1E3:1501.000" + std::to_string(node + 1),
                   SysfsTree::Uevent(3, 0xF1E3, 0x1501, c.name), ControllerDescriptor(), c.parent});
        if (!c.parent.empty()) {
            // The HID device's directory lies in that of its USB interface, and this in that of
            // the USB device, so one step up gives 1-1:1.0 and two give 1-1. The files written
            // here are the ones sysfs has at those two levels.
            const auto interface_dir = std::filesystem::path(dir).parent_path();
            std::ofstream(interface_dir / "bInterfaceNumber") << "00\n";
            std::ofstream(interface_dir.parent_path() / "idVendor") << "f1e3\n";
            if (c.usb_product)
                std::ofstream(interface_dir.parent_path() / "product") << *c.usb_product;
        }
        // Asked through collection 2; the product string belongs to the device, so the collection
        // makes no difference to it.
        auto query = hid_.OpenQuery(PathOf(node, 2));
        ASSERT_NE(query, nullptr);
        EXPECT_EQ(query->ProductString(), c.expected);
        ++node;
    }
}

// A controller's place: its USB port path behind a hub, else HID_PHYS without the
// interface's "/inputN" and then its HID_UNIQ (devices on one Bluetooth adapter share the
// HID_PHYS), else the device's own directory; the same for both collections, nothing once
// it has gone. Its serial number is its HID_UNIQ.
TEST_F(HidrawTest, ThePlaceIsTheUsbPortPathElseThePhysAndUniqElseTheDevice) {
    struct Case {
        const char* what;
        std::string parent;  // "" for uhid
        std::string phys;
        std::string uniq;
        std::string expected;  // "DIR": the device's own sysfs directory
    };
    // The first case also has a phys and a unique id, yet the port path alone is expected, which
    // settles the precedence. A last part of "/input" and a number is cut, so
    // "qtc-bench/slot2/input0" gives "qtc-bench/slot2", while "bench/inputs" stays whole. Phys and
    // unique id are joined by a slash, and one that is empty leaves no slash behind.
    const Case cases[] = {
        {"USB device behind a hub", "devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.3/1-2.3:1.0",
         "usb-0000:00:14.0-2.3/input0", "SN-0042", "1-2.3"},
        {"uhid device", "", "qtc-bench/slot2/input0", "", "qtc-bench/slot2"},
        {"uhid device, no input part", "", "qtc-bench/slot3", "", "qtc-bench/slot3"},
        {"uhid device, input part not a number", "", "bench/inputs", "", "bench/inputs"},
        {"Bluetooth device", "", "00:1a:7d:da:71:13", "f4:5c:89:aa:bb:cc",
         "00:1a:7d:da:71:13/f4:5c:89:aa:bb:cc"},
        {"a unique id alone", "", "", "SN-7", "SN-7"},
        {"uhid device without a phys", "", "", "", "DIR"},
    };
    unsigned node = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto uevent = SysfsTree::Uevent(3, 0xF1E3, 0x1501, "Touch");
        // 10 is the length of "HID_PHYS=\n", line end included, and "HID_UNIQ=\n" is as long. Both
        // lines must be in the text with empty values: if find came back with npos, replace would
        // throw.
        uevent.replace(uevent.find("HID_PHYS=\n"), 10, "HID_PHYS=" + c.phys + "\n");
        uevent.replace(uevent.find("HID_UNIQ=\n"), 10, "HID_UNIQ=" + c.uniq + "\n");
        const auto dir = tree_.Add(node, {"0003:F1E3:1501.000" + std::to_string(node + 1), uevent,
                                          ControllerDescriptor(), c.parent});
        if (!c.parent.empty()) {
            const auto interface_dir = std::filesystem::path(dir).parent_path();
            std::ofstream(interface_dir / "bInterfaceNumber") << "00\n";
            std::ofstream(interface_dir.parent_path() / "idVendor") << "f1e3\n";
        }
        // The expected directory is resolved as well, since the path that Add returned may lead
        // through symbolic links and would then differ as text.
        const std::string expected =
            c.expected == "DIR" ? std::filesystem::canonical(dir).string() : c.expected;
        EXPECT_EQ(hid_.PlaceOf(PathOf(node, 1)), expected);
        EXPECT_EQ(hid_.PlaceOf(PathOf(node, 2)), expected);
        const auto query = hid_.OpenQuery(PathOf(node, 2));
        ASSERT_TRUE(query);
        // An empty HID_UNIQ line counts as no serial number, not as an empty one.
        EXPECT_EQ(query->SerialNumber(),
                  c.uniq.empty() ? std::nullopt : std::optional<std::string>(c.uniq));
        ++node;
    }
    // Node 0 had the place "1-2.3" above. Once it is removed the answer is an empty string, so the
    // earlier answer is not kept.
    tree_.Remove(0);
    EXPECT_EQ(hid_.PlaceOf(PathOf(0, 2)), "");
}

// What tells two devices of one place apart: the HID device, but for USB the USB device,
// whose interfaces are HID devices of their own.
TEST_F(HidrawTest, TheDeviceOfAnInterfaceIsTheUsbDeviceElseTheHidDevice) {
    const std::string usb = "devices/pci0000:00/0000:00:14.0/usb1/1-2";
    // `replace` returns a reference to the local string, but the lambda's deduced return type is a
    // value, so the caller gets a copy and nothing dangles.
    const auto with_phys = [](const std::string& phys) {
        auto uevent = SysfsTree::Uevent(3, 0xF1E3, 0x1501, "Touch");
        return uevent.replace(uevent.find("HID_PHYS=\n"), 10, "HID_PHYS=" + phys + "\n");
    };
    // Character 6 of "1-2:1.0" is the interface number. Interface 0 becomes node 0 with instance
    // 0001, interface 1 becomes node 1 with instance 0002, and both lie under the same USB device
    // directory.
    for (const char* interface : {"1-2:1.0", "1-2:1.1"}) {
        const auto dir =
            tree_.Add(interface[6] == '0' ? 0 : 1,
                      {std::string("0003:F1E3:1501.000") + (interface[6] == '0' ? "1" : "2"),
                       with_phys("usb-0000:00:14.0-2/input0"), ControllerDescriptor(),
                       usb + "/" + interface});
        const auto interface_dir = std::filesystem::path(dir).parent_path();
        std::ofstream(interface_dir / "bInterfaceNumber") << "00\n";
        std::ofstream(interface_dir.parent_path() / "idVendor") << "f1e3\n";
    }
    // Two uhid devices told to be in one place.
    tree_.Add(2, {"0003:F1E3:1501.0003", with_phys("bench/A"), ControllerDescriptor(), ""});
    tree_.Add(3, {"0003:F1E3:1501.0004", with_phys("bench/A"), ControllerDescriptor(), ""});

    EXPECT_EQ(hid_.PlaceOf(PathOf(0, 2)), "1-2");
    EXPECT_EQ(hid_.PlaceOf(PathOf(1, 2)), "1-2");
    // Compared across both nodes and both collections at once: neither may enter into the key of a
    // USB device.
    EXPECT_EQ(hid_.DeviceKeyOf(PathOf(0, 2)), hid_.DeviceKeyOf(PathOf(1, 1)));
    // Two empty keys would be equal too, so the comparison above proves something only together
    // with this check.
    EXPECT_FALSE(hid_.DeviceKeyOf(PathOf(0, 2)).empty());

    EXPECT_EQ(hid_.PlaceOf(PathOf(2, 2)), "bench/A");
    EXPECT_EQ(hid_.PlaceOf(PathOf(3, 2)), "bench/A");
    EXPECT_EQ(hid_.DeviceKeyOf(PathOf(2, 1)), hid_.DeviceKeyOf(PathOf(2, 2)));
    // The place is the same, "bench/A", but these are two HID devices without a USB parent, and
    // the key has to tell them apart.
    EXPECT_NE(hid_.DeviceKeyOf(PathOf(2, 2)), hid_.DeviceKeyOf(PathOf(3, 2)));
    EXPECT_NE(hid_.DeviceKeyOf(PathOf(2, 2)), hid_.DeviceKeyOf(PathOf(0, 2)));
    tree_.Remove(3);
    EXPECT_EQ(hid_.DeviceKeyOf(PathOf(3, 2)), "");
}

// Nodes that offer no interface are left out of the list, but not silently.
TEST_F(HidrawTest, NodesWithoutAnInterfaceAreSkippedWithTheirReason) {
    const auto controller = AddController(1);
    AddController(2, "0003:F1E3:1501.0002", {0x06, 0x00, 0xFF});  // no collection
    const auto looping = AddController(3, "0003:F1E3:1501.0003");
    // The link is replaced by one whose relative target is its own name, so following it comes
    // back to itself until the system gives up.
    const auto link = looping + "/hidraw/hidraw3/device";
    std::filesystem::remove(link);
    std::filesystem::create_directory_symlink("device", link);

    const auto paths = hid_.ListInterfaces();
    ASSERT_TRUE(paths.has_value());
    EXPECT_EQ(*paths, (std::vector<std::string>{PathOf(1, 1), PathOf(1, 2)}));
    // Asked after ListInterfaces, whose skipped nodes it reports. The size is asserted first, as
    // the lines below index into the result.
    const auto skipped = hid_.SkippedNodes();
    ASSERT_EQ(skipped.size(), 2u);
    EXPECT_EQ(skipped[0].node, "hidraw2");
    EXPECT_EQ(skipped[0].reason, "its report descriptor has no collection");
    EXPECT_EQ(skipped[1].node, "hidraw3");
    EXPECT_EQ(skipped[1].reason, "its device link loops");
}

TEST(HidrawUevent, IdentityFromUevent) {
    using platform::hidraw::ParseUevent;
    struct Case {
        const char* text;
        bool has_attributes;
        std::uint16_t vendor, product;
        std::optional<std::string> name;
    };
    // IDs are 32 bits wide in the text but must fit in 16: 0000F1E3 gives 0xF1E3, 0001F1E3 is
    // refused, and one bad part leaves the attributes empty as a whole. Lines may come in any
    // order, the last may lack its line end, and a value begins after the first "=", so
    // "HID_NAME=A=B" gives "A=B". An empty name is kept apart from a missing one, and a bad HID_ID
    // does not cost the name.
    const Case cases[] = {
        {"HID_ID=0003:0000F1E3:00001501\nHID_NAME=Touch\n", true, 0xF1E3, 0x1501, "Touch"},
        {"HID_ID=0003:0000f1e3:0000abcd\nHID_NAME=Touch\n", true, 0xF1E3, 0xABCD, "Touch"},
        {"DRIVER=hid-generic\nHID_NAME=A=B\nHID_ID=0018:000004F3:00002C05", true, 0x04F3, 0x2C05,
         "A=B"},
        {"HID_ID=0003:0000F1E3:00001501\n", true, 0xF1E3, 0x1501, std::nullopt},
        {"HID_ID=0003:0000F1E3:00001501\nHID_NAME=\n", true, 0xF1E3, 0x1501, ""},
        {"HID_NAME=Touch\n", false, 0, 0, "Touch"},
        {"HID_ID=0003:0001F1E3:00001501\n", false, 0, 0, std::nullopt},  // vendor past 16 bits
        {"HID_ID=0003:0000F1E3\n", false, 0, 0, std::nullopt},
        {"HID_ID=0003:0000G1E3:00001501\n", false, 0, 0, std::nullopt},
        {"HID_ID=0003::00001501\n", false, 0, 0, std::nullopt},
        {"", false, 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto identity = ParseUevent(c.text);
        // Asserted, since the checks below dereference the attributes.
        ASSERT_EQ(identity.attributes.has_value(), c.has_attributes);
        if (c.has_attributes) {
            EXPECT_EQ(identity.attributes->vendor_id, c.vendor);
            EXPECT_EQ(identity.attributes->product_id, c.product);
        }
        EXPECT_EQ(identity.name, c.name);
    }
}

TEST(HidrawPath, ParsesOnlyTheInterfacePathForm) {
    using platform::hidraw::FormatInterfacePath;
    using platform::hidraw::ParseInterfacePath;
    // The four IDs and numbers all differ, so values put into the wrong field would show.
    // Formatting the result again must give back the same text.
    const auto good = ParseInterfacePath("/dev/hidraw12#0018:04F3:2C0A#col02");
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(good->dev_dir, "/dev");
    EXPECT_EQ(good->node, 12u);
    EXPECT_EQ(good->id, (platform::hidraw::HidId{0x0018, 0x04F3, 0x2C0A}));
    EXPECT_EQ(good->collection, 2u);
    EXPECT_EQ(FormatInterfacePath(*good), "/dev/hidraw12#0018:04F3:2C0A#col02");
    EXPECT_EQ(FormatInterfacePath({"/tmp/x/dev", 0, {3, 0xF1E3, 0x1501}, 1}),
              "/tmp/x/dev/hidraw0#0003:F1E3:1501#col01");

    // An interface has one spelling. The collection has two digits and counts from 1, so "col1",
    // "col00" and "col123" fail; hex digits are upper case and exactly four; a node number has no
    // leading zero. "+501" has the right length but holds a sign, which the usual number parsers
    // would accept. The directory must be absolute and not empty, so "/hidraw3#..." fails too.
    for (const char* bad : {
             "/dev/hidraw3#0003:F1E3:1501#col1",
             "/dev/hidraw3#0003:F1E3:1501#col00",
             "/dev/hidraw3#0003:F1E3:1501#col123",
             "/dev/hidraw3#0003:F1E3:1501#colx1",
             "/dev/hidraw3#0003:f1e3:1501#col01",
             "/dev/hidraw3#0003:F1E3:150#col01",
             "/dev/hidraw3#0003:F1E3:15010#col01",
             "/dev/hidraw3#0003-F1E3-1501#col01",
             "/dev/hidraw3:0003:F1E3:1501#col01",
             "/dev/hidraw3#0003:F1E3:+501#col01",
             "/dev/hidraw3#col01",
             "/dev/hidraw3#0003:F1E3:1501",
             "/dev/hidraw03#0003:F1E3:1501#col01",
             "/dev/hidrawx#0003:F1E3:1501#col01",
             "/dev/other3#0003:F1E3:1501#col01",
             "dev/hidraw3#0003:F1E3:1501#col01",
             "/hidraw3#0003:F1E3:1501#col01",
             "/sys/d/0003:F1E3:1501.0004/hidraw/hidraw3#col01",
             "/dev/hidraw3",
             "",
         }) {
        EXPECT_FALSE(ParseInterfacePath(bad).has_value()) << bad;
    }
}

TEST_F(HidrawTest, ReportsReachOnlyTheirCollectionsFile) {
    AddController();
    const int peer = tree_.Peer(3);
    // Both reports have 0x45 in byte 2, which leaves the report ID in byte 0 to tell them apart.
    const auto touch = Report({0x01, 0x05, 0x45});  // would match a reply code 0x45
    const auto reply = Report({0x03, 0x06, 0x45, 0x31});
    Bytes buffer(64);

    {
        auto vendor = OpenOrFail(PathOf(3, 2));
        ASSERT_TRUE(SendReport(peer, touch));
        ASSERT_TRUE(SendReport(peer, reply));
        // The touch report is dropped and the same read goes on to the reply.
        const auto result = ReadOnce(*vendor, buffer);
        EXPECT_TRUE(result.started);
        ASSERT_EQ(result.length, 64u);
        EXPECT_EQ(buffer, reply);
        EXPECT_TRUE(completion_->IsSet());

        // The event is still set from the read before, and the check below that it is not set
        // would fail without this.
        completion_->Reset();
        ASSERT_TRUE(SendReport(peer, touch));
        // A report of another collection is used up without ending the read, which goes on to its
        // limit of 100 ms and returns as started with length 0.
        const auto nothing = ReadOnce(*vendor, buffer, 100);
        EXPECT_TRUE(nothing.started);
        EXPECT_EQ(nothing.length, 0u);
        EXPECT_FALSE(completion_->IsSet());
    }
    {
        auto digitizer = OpenOrFail(PathOf(3, 1));
        // The reverse order of the first block: now the vendor's reply is the one to be passed
        // over.
        ASSERT_TRUE(SendReport(peer, reply));
        ASSERT_TRUE(SendReport(peer, touch));
        const auto result = ReadOnce(*digitizer, buffer);
        ASSERT_EQ(result.length, 64u);
        EXPECT_EQ(buffer, touch);
    }
}

TEST_F(HidrawTest, WriteSendsTheReportAsItStands) {
    AddController();
    auto file = OpenOrFail(PathOf(3, 2));
    const auto command = Report({0x03, 0x01, 0x45});
    // The count returned covers the report ID byte as well, so success is the full length of the
    // report.
    EXPECT_EQ(file->Write(command, *completion_, 2000), 64u);
    EXPECT_TRUE(completion_->IsSet());
    EXPECT_EQ(ReceiveReport(tree_.Peer(3), milliseconds(5000)), command);
}

TEST_F(HidrawTest, WriteGivesUpAtItsLimitWhileTheNodeCannotTakeIt) {
    AddController();
    auto file = OpenOrFail(PathOf(3, 2));
    const auto command = Report({0x03, 0x01, 0x45});
    // Fill the node until it takes no more: the device reads nothing.
    int queued = 0;
    // Sent on the file's own handle, past Write, which works because the tree's nodes are sockets.
    // MSG_DONTWAIT makes the call fail once the buffer is full instead of blocking, and
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
    while (::send(static_cast<int>(file->Handle()), command.data(), command.size(),
                  MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
        ++queued;
    }
    ASSERT_GT(queued, 0);
    // The failed send above did not go through the file, so its last error is still empty and the
    // text checked below can come from Write alone.
    EXPECT_EQ(file->LastError(), "");
    EXPECT_EQ(file->Write(command, *completion_, 2000), 0u);
    EXPECT_FALSE(completion_->IsSet());
    EXPECT_EQ(file->LastError(), "no room for the report within the time limit");

    // Once the device has taken them, the next write goes through.
    for (int i = 0; i < queued; ++i) {
        // Takes out as many reports as were queued, each of which must still be there.
        ASSERT_TRUE(ReceiveReport(tree_.Peer(3), milliseconds(5000)).has_value());
    }
    EXPECT_EQ(file->Write(command, *completion_, 2000), 64u);
    EXPECT_TRUE(completion_->IsSet());
}

TEST_F(HidrawTest, UnnumberedReportsGetALeadingZeroByte) {
    tree_.Add(7, {"0003:F1E3:6200.0002", SysfsTree::Uevent(3, 0xF1E3, 0x6200, "X"),
                  UnnumberedDescriptor()});
    auto file = OpenOrFail(PathOf(7, 1, 0x6200));
    const int peer = tree_.Peer(7);

    // hidraw delivers the 64 data bytes alone; the file presents report ID 0 first.
    Bytes data(64);
    // The data bytes run from 1 to 64, so none is 0 and a shift by one place shows in every
    // position.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i + 1);
    ASSERT_TRUE(SendReport(peer, data));
    // Filled with 0xEE so that a 0 in byte 0 can only have been written by the read.
    Bytes buffer(65, 0xEE);
    const auto result = ReadOnce(*file, buffer);
    ASSERT_EQ(result.length, 65u);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin() + 1));

    // A write takes report ID 0 first, as hidraw itself wants it; the kernel drops the 0
    // before the report goes to the device.
    Bytes report(65, 0);
    report[1] = 0x00;  // a data byte of 0 right after the ID must survive
    report[2] = 0x7A;
    EXPECT_EQ(file->Write(report, *completion_, 2000), 65u);
    // All 65 bytes arrive, the 0 included, because the peer receives what the kernel's hidraw
    // would be given, before the ID is dropped.
    EXPECT_EQ(ReceiveReport(peer, milliseconds(5000)), report);
}

TEST_F(HidrawTest, StopEndsAReadAtOnce) {
    // Real time here: the limit is far beyond the test's patience.
    platform::ScaledClock real;
    // Replaces the fixture's services until the end of the test, with the same `hid_` but a clock
    // of its own.
    platform::ScopedServices scope(platform::Services{&real, nullptr, nullptr, nullptr, &hid_});
    AddController();
    auto file = OpenOrFail(PathOf(3, 2));
    Bytes buffer(64);
    constexpr platform::Millis kHour = 3600 * 1000;

    auto pending = std::async(std::launch::async, [&] { return ReadOnce(*file, buffer, kHour); });
    // Still waiting after 50 ms: the read has blocked on the empty node, so what ends it below is
    // the stop.
    EXPECT_EQ(pending.wait_for(milliseconds(50)), std::future_status::timeout);
    stop_->Set();
    // 60 seconds are generous for a slow machine and still far below the read's limit of an hour,
    // so a read that missed the stop fails here.
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto result = pending.get();
    // A stopped read counts as started with nothing read, unlike one that fails because the device
    // has gone.
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.length, 0u);

    // A stop already signalled wins over a report waiting: the report stays queued.
    const auto reply = Report({0x03, 0x06, 0x45});
    ASSERT_TRUE(SendReport(tree_.Peer(3), reply));
    // `stop_` is still set from above, as the read that it ended did not reset it.
    const auto stopped = ReadOnce(*file, buffer, kHour);
    EXPECT_TRUE(stopped.started);
    EXPECT_EQ(stopped.length, 0u);
    stop_->Reset();
    EXPECT_EQ(ReadOnce(*file, buffer).length, 64u);
    EXPECT_EQ(buffer, reply);
}

TEST_F(HidrawTest, GoneDeviceFailsReadsAfterQueuedReportsAndWritesAtOnce) {
    platform::ScaledClock real;
    platform::ScopedServices scope(platform::Services{&real, nullptr, nullptr, nullptr, &hid_});
    constexpr platform::Millis kHour = 3600 * 1000;
    AddController();
    auto file = OpenOrFail(PathOf(3, 2));
    const int peer = tree_.Peer(3);
    const auto first = Report({0x03, 0x06, 0x45, 1});
    const auto second = Report({0x03, 0x06, 0x45, 2});
    ASSERT_TRUE(SendReport(peer, first));
    ASSERT_TRUE(SendReport(peer, Report({0x01, 0x05})));  // another collection's, last
    ASSERT_TRUE(SendReport(peer, second));
    // Closed with three reports still queued. Those sent before the hang-up remain readable, and
    // the file must hand out its own before it reports the loss.
    tree_.ClosePeer(3);

    Bytes buffer(64);
    EXPECT_EQ(ReadOnce(*file, buffer, kHour).length, 64u);
    EXPECT_EQ(buffer, first);
    // Passes over the digitizer's report between the two, even though the device has hung up by
    // now.
    EXPECT_EQ(ReadOnce(*file, buffer, kHour).length, 64u);
    EXPECT_EQ(buffer, second);
    EXPECT_EQ(file->LastError(), "");
    EXPECT_FALSE(ReadOnce(*file, buffer, kHour).started);
    EXPECT_EQ(file->LastError(), "the device has gone");
    // The failure is lasting: a second read does not wait for a device to come back.
    EXPECT_FALSE(ReadOnce(*file, buffer, kHour).started);
    // The limit is an hour, so a write that waited for room instead of noticing the hang-up would
    // hold up the test.
    EXPECT_EQ(file->Write(Report({0x03, 0x01, 0x45}), *completion_, kHour), 0u);
    EXPECT_EQ(file->LastError(), "the device has gone");
}

TEST_F(HidrawTest, DeviceLeavingDuringAPendingReadFailsIt) {
    platform::ScaledClock real;
    platform::ScopedServices scope(platform::Services{&real, nullptr, nullptr, nullptr, &hid_});
    AddController();
    auto file = OpenOrFail(PathOf(3, 2));
    Bytes buffer(64);
    auto pending =
        std::async(std::launch::async, [&] { return ReadOnce(*file, buffer, 3600 * 1000); });
    EXPECT_EQ(pending.wait_for(milliseconds(50)), std::future_status::timeout);
    // Removed while the other thread waits inside the read, which has to wake up for the hang-up
    // by itself: neither a report nor a stop comes.
    tree_.Remove(3);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(pending.get().started);
}

TEST_F(HidrawTest, ANodeNumberReusedByAnotherDeviceDoesNotOpen) {
    AddController(3, "0003:F1E3:1501.0004");
    const auto path = PathOf(3, 2);
    // The controller restarts into its boot loader, which gets the same node.
    tree_.Remove(3);
    tree_.Add(3, {"0003:F1E3:15FF.0005", SysfsTree::Uevent(3, 0xF1E3, 0x15FF, "Loader"),
                  ControllerDescriptor()});

    std::string why;
    // The path still says 1501, but node 3 now belongs to a device with product 15FF, so it must
    // not open the loader in the controller's place.
    EXPECT_EQ(hid_.Open(path, &why), nullptr);
    EXPECT_EQ(why, "no such device");
    EXPECT_EQ(hid_.OpenQuery(path), nullptr);
    EXPECT_NE(hid_.Open(PathOf(3, 2, 0x15FF)), nullptr);

    // The same device back on the same node has the same path.
    tree_.Remove(3);
    // The instance went from 0004 to 0006. It is not part of the path, so the old path fits again.
    AddController(3, "0003:F1E3:1501.0006");
    EXPECT_NE(hid_.Open(path), nullptr);
}

TEST_F(HidrawTest, ANodeHandedToAnotherDeviceDuringTheOpenDoesNotOpen) {
    AddController(3, "0003:F1E3:1501.0004");
    // Between the check and the open the device restarts, even under the same IDs.
    auto opener = tree_.Opener();
    // The opener is called once the path has been checked, so the swap falls between the check and
    // the open. The new device has the same IDs, and comparing those once more would not reveal
    // it; the instance has changed from 0004 to 0005.
    platform::HidrawSystem hid(tree_.root(), tree_.dev_dir(), [&](const std::string& name) {
        tree_.Remove(3);
        AddController(3, "0003:F1E3:1501.0005");
        return opener(name);
    });
    const std::size_t descriptors = OpenDescriptorCount();
    std::string why;
    EXPECT_EQ(hid.Open(PathOf(3, 2), &why), nullptr);
    EXPECT_EQ(why, "no such device");
    // The opener did deliver a descriptor for the new device, and the refusal must close it again.
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

TEST_F(HidrawTest, OpenFailureGivesTheReason) {
    AddController();
    const auto path = PathOf(3, 2);
    struct Case {
        int error;
        std::string why;
    };
    // Errors with the same meaning for the user share a text; one without a text of its own, such
    // as EIO, gets the system's.
    const Case cases[] = {
        {EACCES, "permission denied"},
        {EPERM, "permission denied"},
        {ENOENT, "no such device"},
        {ENODEV, "no such device"},
        {EBUSY, "busy"},
        {EIO, std::strerror(EIO)},
    };
    for (const auto& c : cases) {
        // Stays in force for the node until it is set to 0, which is done below so that the last
        // open can fail for the form of its path alone.
        tree_.FailOpen(3, c.error);
        std::string why;
        EXPECT_EQ(hid_.Open(path, &why), nullptr);
        EXPECT_EQ(why, c.why) << c.error;
    }
    tree_.FailOpen(3, 0);
    std::string why;
    // A plain node name lacks the ID and collection parts, so it is not an interface path although
    // the node exists.
    EXPECT_EQ(hid_.Open(tree_.dev_dir() + "/hidraw3", &why), nullptr);
    EXPECT_EQ(why, "no such device");
}

TEST_F(HidrawTest, HandlesAreDistinctAboveTwoAndNothingLeaks) {
    AddController();
    const auto path = PathOf(3, 2);
    const std::size_t descriptors = OpenDescriptorCount();
    {
        // With descriptor 0 free, the node's descriptor would be 0, which means "none".
        const int saved_stdin = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
        // Standard input is kept under a number of at least 3, for the lines below close
        // descriptor 0.
        ASSERT_GE(saved_stdin, 0);
        ::close(0);
        // The system gives out the lowest free number, which is now 0.
        auto low = hid_.Open(path);
        // Looked up before standard input is put back: F_GETFD fails on a closed number, so this
        // tells whether the open has left 0 free again.
        const bool zero_free = ::fcntl(0, F_GETFD) < 0;
        ::dup2(saved_stdin, 0);
        ::close(saved_stdin);
        // Checked after the restoring, so that a failed assertion does not leave the process
        // without its standard input.
        ASSERT_NE(low, nullptr);
        EXPECT_GE(low->Handle(), 3);
        EXPECT_TRUE(zero_free);

        auto first = hid_.Open(path);
        auto second = hid_.Open(PathOf(3, 1));
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_NE(first->Handle(), second->Handle());
        EXPECT_NE(first->Handle(), low->Handle());

        tree_.FailOpen(3, EACCES);
        // Fails while three files are open; the count after the block covers this path as well as
        // the closing of the three.
        EXPECT_EQ(hid_.Open(path), nullptr);
    }
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

// Removal notices: what the sinks got, in order, with bounded waits.
class NoticeLog {
  public:
    // The sink holds `this`, so the log must outlive the registrations made with it. The lock is
    // needed because notices come in while the test's own thread waits or reads.
    platform::NoticeSink Sink() {
        return [this](const platform::DeviceNotice& notice) {
            std::lock_guard lock(mutex_);
            notices_.push_back(notice);
            arrived_.notify_all();
        };
    }
    // Whether `count` notices have come within a generous bound.
    bool Await(std::size_t count) {
        // The condition is tested before waiting, so notices that came earlier count. More than
        // `count` also satisfies it; callers that need an exact number check the size themselves.
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return notices_.size() >= count; });
    }
    // Returns a copy made under the lock, which stays as it is while further notices arrive.
    std::vector<platform::DeviceNotice> Notices() const {
        std::lock_guard lock(mutex_);
        return notices_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<platform::DeviceNotice> notices_;
};

class HidrawNoticeTest : public HidrawTest {
  protected:
    // Every node but `node` gets a device of its own for the notices.
    std::unique_ptr<HidFile> OpenNode(unsigned node) {
        // Node 3 gets instance 0013. Adding 10 keeps the number at two digits for the small node
        // numbers used here.
        AddController(node, "0003:F1E3:1501.00" + std::to_string(10 + node));
        return OpenOrFail(PathOf(node, 2));
    }
    platform::NoticeRegistration Register(const HidFile& file) {
        // 0 is what a refused registration returns.
        const auto registration = hid_.RegisterHandleNotice(file.Handle(), log_.Sink());
        EXPECT_NE(registration, 0u);
        return registration;
    }
    // The hang-up of a device of its own, and its notice: once it is there, every notice
    // of an earlier hang-up has been delivered.
    platform::NoticeRegistration Flush(unsigned node, std::size_t expected) {
        // `expected` is the total in the log including this call's own notice. One notice too many
        // from earlier makes the size differ, which is how tests prove that something was not
        // reported. The node must be one that the test does not use otherwise.
        auto file = OpenNode(node);
        const auto registration = Register(*file);
        tree_.ClosePeer(node);
        EXPECT_TRUE(log_.Await(expected));
        const auto notices = log_.Notices();
        EXPECT_EQ(notices.size(), expected);
        if (!notices.empty()) {
            EXPECT_EQ(notices.back().registration, registration);
        }
        // Still registered although its notice has been delivered: a hang-up does not end a
        // registration.
        EXPECT_TRUE(hid_.UnregisterNotice(registration));
        return registration;
    }
    static void ExpectRemoval(const platform::DeviceNotice& notice, platform::PlatformHandle handle,
                              platform::NoticeRegistration registration) {
        EXPECT_EQ(notice.event, 0x8004u);
        EXPECT_EQ(notice.device_type, 6u);
        // The handle is the one given at registration, not the duplicate that the watch holds.
        EXPECT_EQ(notice.handle, handle);
        EXPECT_EQ(notice.registration, registration);
    }

    // Belongs to the derived fixture and is destroyed before `hid_` in the base. The tests take
    // back the registrations they make on `hid_` before they end, so no sink is left pointing at
    // it.
    NoticeLog log_;
};

TEST_F(HidrawNoticeTest, HangUpGivesOneNoticeForItsRegistration) {
    auto file = OpenNode(3);
    const auto registration = Register(*file);
    // Reports on the file are no hang-up.
    ASSERT_TRUE(SendReport(tree_.Peer(3), Report({0x03, 0x06, 0x45})));
    tree_.ClosePeer(3);
    ASSERT_TRUE(log_.Await(1));
    // Await has made sure that the entry exists before it is indexed.
    ExpectRemoval(log_.Notices()[0], file->Handle(), registration);

    // A file that has already hung up when it is registered gets its notice too.
    auto late = OpenNode(4);
    tree_.ClosePeer(4);
    const auto late_registration = Register(*late);
    ASSERT_TRUE(log_.Await(2));
    ExpectRemoval(log_.Notices()[1], late->Handle(), late_registration);

    // Two notices so far and one of its own make 3, so neither hang-up was reported twice.
    Flush(5, 3);
    EXPECT_TRUE(hid_.UnregisterNotice(registration));
    // The second attempt finds nothing to take back, which shows that the first one did remove it.
    EXPECT_FALSE(hid_.UnregisterNotice(registration));
    EXPECT_TRUE(hid_.UnregisterNotice(late_registration));
}

TEST_F(HidrawNoticeTest, NoNoticeOnceUnregisteredAndTheDuplicateIsClosed) {
    Flush(5, 1);  // the watch runs from here on
    auto file = OpenNode(3);
    // Taken after the Flush, so that descriptors the watch opens on starting are already in the
    // count and the one more below is the duplicate alone.
    const std::size_t descriptors = OpenDescriptorCount();
    const auto registration = Register(*file);
    EXPECT_EQ(OpenDescriptorCount(), descriptors + 1);
    EXPECT_TRUE(hid_.UnregisterNotice(registration));
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
    tree_.ClosePeer(3);
    // The Flush at the start and this one make 2; a notice for node 3 would make it 3.
    Flush(6, 2);

    // Nor once the system that holds the registration has gone.
    auto other = OpenNode(4);
    {
        // A second system with a registration of its own, for a file that the first one opened. It
        // is destroyed at the end of the block with the registration still standing.
        platform::HidrawSystem hid(tree_.root(), tree_.dev_dir(), tree_.Opener());
        EXPECT_NE(hid.RegisterHandleNotice(other->Handle(), log_.Sink()), 0u);
    }
    tree_.ClosePeer(4);
    Flush(7, 3);

    // No handle, no sink, or no open file.
    EXPECT_EQ(hid_.RegisterHandleNotice(0, log_.Sink()), 0u);
    // The handle is valid here, so the empty sink is the reason for the refusal.
    EXPECT_EQ(hid_.RegisterHandleNotice(file->Handle(), {}), 0u);
    EXPECT_EQ(hid_.RegisterHandleNotice(1'000'000, log_.Sink()), 0u);
}

TEST_F(HidrawNoticeTest, ANoticeFollowsTheOpenFileNotTheReusedNumber) {
    // Added ahead of time, so that below nothing but the open itself comes between the release of
    // the old handle and the reuse of its number.
    AddController(4, "0003:F1E3:1501.0020");
    auto old_file = OpenNode(3);
    const auto handle = old_file->Handle();
    // The duplicate is made while the old handle is still open and so has another number. It keeps
    // the old open file alive after the reset.
    const auto old_registration = Register(*old_file);
    old_file.reset();  // released, and its registration left standing
    auto new_file = OpenOrFail(PathOf(4, 2));
    // Without the reuse of the number the rest would prove nothing, so the test stops here if it
    // did not happen.
    ASSERT_EQ(new_file->Handle(), handle) << "the new open was not given the old number";
    const auto new_registration = Register(*new_file);

    tree_.ClosePeer(3);
    ASSERT_TRUE(log_.Await(1));
    // By now this number belongs to `new_file`, which has not hung up. The registration is what
    // tells whose notice it is.
    ExpectRemoval(log_.Notices()[0], handle, old_registration);
    // Still no notice for the new file: the old one's and this call's own make 2.
    Flush(5, 2);

    tree_.ClosePeer(4);
    ASSERT_TRUE(log_.Await(3));
    // Entry 1 is the notice of the Flush, so the new file's is entry 2.
    ExpectRemoval(log_.Notices()[2], handle, new_registration);
    EXPECT_TRUE(hid_.UnregisterNotice(old_registration));
    EXPECT_TRUE(hid_.UnregisterNotice(new_registration));
}

}  // namespace
}  // namespace qtc::test
