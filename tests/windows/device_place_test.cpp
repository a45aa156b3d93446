#include "platform/windows/device_place.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <ostream>
#include <vector>

#include "platform/windows/hid_windows.h"
#include "platform/windows/wide.h"
#include "registered_interface.h"

namespace qtc::platform {
namespace {

using Node = DeviceNodeTree::Node;

// The cases fill this by position, so the order of the fields matters. A node without a parent is
// the top of its tree.
struct FakeNode {
    std::string id;
    std::vector<std::string> paths;
    std::string info;
    std::optional<Node> parent;
};

// A machine's device node tree, node by node.
class FakeTree : public DeviceNodeTree {
  public:
    // Numbers the nodes from 1 in the order they are added. A parent has to be added first, since
    // its number goes into the child.
    Node Add(FakeNode node) {
        const Node id = next_++;
        nodes_[id] = std::move(node);
        return id;
    }
    std::optional<Node> Parent(Node node) override { return At(node).parent; }
    std::string InstanceId(Node node) override { return At(node).id; }
    std::vector<std::string> LocationPaths(Node node) override { return At(node).paths; }
    std::string LocationInfo(Node node) override { return At(node).info; }

  private:
    // An unknown number gives an empty node, with no parent, path or ID, so a walk that strays
    // ends there. The empty node is static because a reference to it is returned.
    const FakeNode& At(Node node) {
        static const FakeNode none;
        const auto found = nodes_.find(node);
        return found == nodes_.end() ? none : found->second;
    }
    std::map<Node, FakeNode> nodes_;
    Node next_ = 1;
};

constexpr const char* kRootHub = "PCIROOT(0)#PCI(1400)#USBROOT(0)";
// Begins with the whole of kRootHub, so only a comparison of the full string tells the port from
// the hub.
constexpr const char* kPort3 = "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)";
constexpr const char* kPort3Info = "Port_#0003.Hub_#0002";

// One chain from a HID collection up, the collection first.
struct ChainCase {
    const char* name;
    // The parent fields are left empty here; the test links each node to the one listed after it.
    std::vector<FakeNode> chain;
    std::string place;
};

void PrintTo(const ChainCase& c, std::ostream* out) {
    *out << c.name;
}

class DevicePlaceWalk : public ::testing::TestWithParam<ChainCase> {};

// Adds the chain in reverse, since it is listed from the collection up. With a collection, a USB
// device and a hub, the hub becomes node 1, the device node 2 under it and the collection node 3
// under that; parent then holds 3, where the search starts.
TEST_P(DevicePlaceWalk, FindsThePlaceOfTheUsbDevice) {
    FakeTree tree;
    std::optional<Node> parent;
    const auto& chain = GetParam().chain;
    for (auto level = chain.rbegin(); level != chain.rend(); ++level) {
        FakeNode node = *level;
        node.parent = parent;
        parent = tree.Add(std::move(node));
    }
    // The chain must hold at least one node, or parent would be empty here.
    EXPECT_EQ(PlaceOfNode(tree, *parent), GetParam().place);
}

// Neither collection has a location of its own, so the expected place has to come from a node
// above or from an instance ID.
const FakeNode kCollection{"HID\\VID_1A2B&PID_0101\\7&1&0&0000", {}, "", {}};
const FakeNode kCompositeCollection{"HID\\VID_1A2B&PID_0101&MI_00&COL01\\8&2&0&0000", {}, "", {}};
// Carries a path on purpose: a search that climbs too far returns kRootHub, a wrong answer that
// shows, instead of finding nothing.
const FakeNode kHub{"USB\\ROOT_HUB30\\4&1&0&0", {kRootHub}, "", {}};

// The expected strings set an order of choice: a location path of the USB device, then its port,
// then the instance ID of the node above the collection, and the collection's own ID when that one
// is empty. A path ending in "#USBMI(0)" loses that ending, so it equals kPort3. An interface's
// "0000.0014..." text is not taken as a port; the composite device above it supplies the path or
// port.
INSTANTIATE_TEST_SUITE_P(
    Chains, DevicePlaceWalk,
    ::testing::Values(
        ChainCase{"TheUsbDevicesFirstPath",
                  {kCollection,
                   {"USB\\VID_1A2B&PID_0101\\6&1", {kPort3, "ACPI(_SB_)#ACPI(PCI0)"}, kPort3Info},
                   kHub},
                  kPort3},
        ChainCase{
            "ACompositeInterfaceWithoutItsInterfacePart",
            {kCompositeCollection,
             {"USB\\VID_1A2B&PID_0101&MI_00\\7&1", {std::string(kPort3) + "#USBMI(0)"}, "", {}},
             {"USB\\VID_1A2B&PID_0101\\6&1", {kPort3}, kPort3Info, {}},
             kHub},
            kPort3},
        ChainCase{"ACompositeInterfaceWithoutAPath",
                  {kCompositeCollection,
                   {"USB\\VID_1A2B&PID_0101&MI_00\\7&1",
                    {},
                    "0000.0014.0000.002.003.000.000.000.000",
                    {}},
                   {"USB\\VID_1A2B&PID_0101\\6&1", {kPort3}, "", {}},
                   kHub},
                  kPort3},
        ChainCase{"OnlyThePort",
                  {kCollection, {"USB\\VID_1A2B&PID_0101\\6&1", {}, kPort3Info, {}}, kHub},
                  kPort3Info},
        ChainCase{"OnlyTheCompositeDevicesPort",
                  {kCompositeCollection,
                   {"USB\\VID_1A2B&PID_0101&MI_00\\7&1",
                    {},
                    "0000.0014.0000.002.003.000.000.000.000",
                    {}},
                   {"USB\\VID_1A2B&PID_0101\\6&1", {}, kPort3Info, {}},
                   kHub},
                  kPort3Info},
        // The hub's path is every device's on it: two controllers would be one.
        ChainCase{"NeverTheHubAbove",
                  {kCollection,
                   {"USB\\VID_1A2B&PID_0101\\6&1", {}, "", {}},
                   {"USB\\VID_05E3&PID_0610\\5&1", {kPort3}, "Port_#0002.Hub_#0001", {}},
                   kHub},
                  "USB\\VID_1A2B&PID_0101\\6&1"},
        // Never empty: an empty place would be every such device's.
        ChainCase{
            "NoneAnywhere",
            {kCollection, {"ROOT\\HIDCLASS\\0000", {}, "", {}}, {"HTREE\\ROOT\\0", {}, "", {}}},
            "ROOT\\HIDCLASS\\0000"},
        ChainCase{"NoInstanceIdAboveTheCollection",
                  {kCollection, {"", {}, "", {}}},
                  "HID\\VID_1A2B&PID_0101\\7&1&0&0000"},
        // The radio's path is every Bluetooth device's on it.
        ChainCase{
            "ABluetoothDeviceNotItsRadio",
            {{"HID\\{00001124-0000-1000-8000-00805F9B34FB}_VID&0002F1E3_PID&1501\\9&1", {}, "", {}},
             {"BTHENUM\\{00001124-0000-1000-8000-00805F9B34FB}_VID&0002F1E3_PID&1501\\8&2&0&"
              "001122334455_C00000000",
              {},
              "",
              {}},
             {"USB\\VID_8087&PID_0AAA\\5&1", {kPort3}, kPort3Info, {}},
             kHub},
            "BTHENUM\\{00001124-0000-1000-8000-00805F9B34FB}_VID&0002F1E3_PID&1501\\8&2&0&"
            "001122334455_C00000000"},
        ChainCase{"AnI2cDeviceNotItsBus",
                  {kCollection,
                   {"ACPI\\PNP0C50\\1", {}, "", {}},
                   {"ACPI\\INT33C3\\1", {"ACPI(_SB_)#ACPI(PCI0)#ACPI(I2C1)"}, "", {}}},
                  "ACPI\\PNP0C50\\1"},
        ChainCase{"ADeviceOnAnotherBus",
                  {kCollection, {"ACPI\\PNP0C50\\1", {"ACPI(_SB_)#ACPI(PCI0)#ACPI(I2C1)"}, "", {}}},
                  "ACPI(_SB_)#ACPI(PCI0)#ACPI(I2C1)"}),
    [](const auto& info) { return std::string(info.param.name); });

// One machine: a controller in its application (two interfaces, four collections) and one
// in its boot loader on another port of the hub; then the first restarted into its boot
// loader, a device of another product ID with nodes of its own, on the same port.
TEST(DevicePlace, EveryCollectionAndTheBootLoaderShareTheControllersPlace) {
    FakeTree tree;
    const Node hub = tree.Add({"USB\\ROOT_HUB30\\4&1&0&0", {kRootHub}, "", {}});
    const Node app = tree.Add({"USB\\VID_1A2B&PID_0101\\6&1", {kPort3}, kPort3Info, hub});
    std::vector<Node> app_collections;
    for (const char* mi : {"00", "01"}) {
        // mi[1] is the digit that differs, so the two interfaces get paths ending in "#USBMI(0)"
        // and "#USBMI(1)". Their collections can share a place only if that ending is dropped.
        const Node function = tree.Add({std::string("USB\\VID_1A2B&PID_0101&MI_") + mi + "\\7&1",
                                        {std::string(kPort3) + "#USBMI(" + mi[1] + ")"},
                                        "0000.0014.0000.002.003.000.000.000.000",
                                        app});
        for (const char* col : {"COL01", "COL02"}) {
            app_collections.push_back(
                tree.Add({std::string("HID\\VID_1A2B&PID_0101&MI_") + mi + "&" + col + "\\8&1",
                          {},
                          "",
                          function}));
        }
    }
    // Sits directly on the root hub: "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)".
    const std::string port4 = std::string(kRootHub) + "#USB(4)";
    const Node other =
        tree.Add({"USB\\VID_1A2B&PID_0202\\6&2", {port4}, "Port_#0004.Hub_#0002", hub});
    const Node other_collection = tree.Add({"HID\\VID_1A2B&PID_0202\\7&2", {}, "", other});
    // Has the product ID of the device on the other port but the location of the first controller,
    // so a place built from IDs would fail one of the comparisons below.
    const Node loader = tree.Add({"USB\\VID_1A2B&PID_0202\\6&3", {kPort3}, kPort3Info, hub});
    const Node loader_collection = tree.Add({"HID\\VID_1A2B&PID_0202\\7&3", {}, "", loader});

    for (const Node collection : app_collections) EXPECT_EQ(PlaceOfNode(tree, collection), kPort3);
    EXPECT_EQ(PlaceOfNode(tree, loader_collection), kPort3);
    EXPECT_EQ(PlaceOfNode(tree, other_collection), port4);
}

// The system's own tree, on a device registered with the properties a USB device has.
struct RegisteredCase {
    const char* name;
    std::wstring paths;  // a StringList
    // An empty string here or in paths leaves that property unset on the device.
    std::wstring info;
    std::string place;
};

void PrintTo(const RegisteredCase& c, std::ostream* out) {
    *out << c.name;
}

// A string list as the property holds it: each entry ended by a terminator (the list's
// own last one is added when it is set).
std::wstring StringList(std::initializer_list<const wchar_t*> entries) {
    std::wstring list;
    for (const wchar_t* entry : entries) {
        list += entry;
        // Appending a C string stops before its terminator, so the terminator is added by hand:
        // {L"A", L"BC"} gives five characters. The result holds embedded nulls and must be passed
        // on as a std::wstring, never through c_str().
        list.push_back(L'\0');
    }
    return list;
}

class DevicePlaceOfInterface : public ::testing::TestWithParam<RegisteredCase> {};

TEST_P(DevicePlaceOfInterface, ComesFromTheDeviceNodesProperties) {
    const auto& param = GetParam();
    RegisteredInterface device;
    ASSERT_FALSE(device.Path().empty()) << "no interface could be registered";
    // Setting nothing, rather than an empty list, makes the case one of a missing property.
    if (!param.paths.empty()) {
        ASSERT_TRUE(
            device.SetProperty(kDeviceLocationPaths, DEVPROP_TYPE_STRING_LIST, param.paths));
    }
    if (!param.info.empty()) {
        ASSERT_TRUE(device.SetProperty(kDeviceLocationInfo, DEVPROP_TYPE_STRING, param.info));
    }
    WindowsHidSystem hid;
    // Only the interface path is passed, so the result covers finding the device node, reading its
    // properties and converting them to UTF-8.
    EXPECT_EQ(hid.PlaceOf(device.Path()), param.place);
}

// The first case sets both properties and expects the first path of the list, not the port. In the
// second, the one wide character U+00E9 has to come out as the two bytes C3 A9.
INSTANTIATE_TEST_SUITE_P(
    Properties, DevicePlaceOfInterface,
    ::testing::Values(RegisteredCase{"TheFirstLocationPath",
                                     StringList({L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)",
                                                 L"ACPI(_SB_)"}),
                                     L"Port_#0003.Hub_#0002", kPort3},
                      // Names are UTF-8 inside the program.
                      RegisteredCase{"ThePortWithoutAPath", L"", L"Port_#0003.Hub_#0002 \u00e9",
                                     "Port_#0003.Hub_#0002 \xc3\xa9"}),
    [](const auto& info) { return std::string(info.param.name); });

// The interface opened by its path, as Windows does it, stood in for: the device of the
// registered interface, whatever path it is asked for; or the opening fails, as on Wine.
struct ByPath {
    // Not owned; it has to stay alive while OpenByPath can be called.
    const RegisteredInterface* device = nullptr;
    bool opens = false;
    std::wstring asked;
};
ByPath by_path;

// On success the entry describes the registered interface inside the caller's own set, so the
// caller can go on to its device node from there.
BOOL WINAPI OpenByPath(HDEVINFO set, PCWSTR path, DWORD, PSP_DEVICE_INTERFACE_DATA entry) {
    // Recorded before the refusal, so the test can check the path in the failing cases too.
    by_path.asked = path;
    if (!by_path.opens || !by_path.device) return FALSE;
    // The class's interfaces added to the caller's set, and the registered one taken.
    GUID hid_class{};
    ::HidD_GetHidGuid(&hid_class);
    // Given an existing set, the call adds to it and makes no new one, so there is nothing to free
    // here. Without DIGCF_PRESENT, interfaces of devices that are not present are listed as well.
    if (::SetupDiGetClassDevsExW(&hid_class, nullptr, nullptr, DIGCF_DEVICEINTERFACE, set, nullptr,
                                 nullptr) == INVALID_HANDLE_VALUE)
        return FALSE;
    const std::wstring wanted = WideText(by_path.device->Path());
    // Has no end condition of its own: it stops at the match, or with FALSE once the index is past
    // the last interface.
    for (DWORD index = 0;; ++index) {
        // SetupAPI refuses a structure whose cbSize is not set.
        entry->cbSize = sizeof *entry;
        if (!::SetupDiEnumDeviceInterfaces(set, nullptr, &hid_class, index, entry)) return FALSE;
        // The call without a buffer fails by design and only reports the bytes needed.
        DWORD size = 0;
        ::SetupDiGetDeviceInterfaceDetailW(set, entry, nullptr, 0, &size, nullptr);
        // DWORD elements give the structure its alignment. The bytes are rounded up to whole
        // elements plus one spare: 170 bytes give 43 + 1 = 44 elements. A size of 0 still gives
        // one element, enough for the write to cbSize.
        std::vector<DWORD> storage((size + sizeof(DWORD) - 1) / sizeof(DWORD) + 1);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
        // The size of the fixed structure, not of the buffer, which is longer by the path.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        // An entry whose details cannot be read is passed over. The paths are compared without
        // regard to case.
        if (::SetupDiGetDeviceInterfaceDetailW(set, entry, detail, size, nullptr, nullptr) &&
            ::CompareStringOrdinal(detail->DevicePath, -1, wanted.c_str(), -1, TRUE) == CSTR_EQUAL)
            return TRUE;
    }
}

struct ByPathCase {
    const char* name;
    bool registered_path;  // else a path the class list does not hold
    bool opens;
    bool found;
};

void PrintTo(const ByPathCase& c, std::ostream* out) {
    *out << c.name;
}

class InterfaceNodeByPath : public ::testing::TestWithParam<ByPathCase> {};

// Whatever the outcome, the opener must have been asked first, with the full path. A node that is
// found is compared by instance ID with the registered device.
TEST_P(InterfaceNodeByPath, TakesTheOpenedInterfaceElseSearchesTheClass) {
    const auto& param = GetParam();
    RegisteredInterface device;
    ASSERT_FALSE(device.Path().empty()) << "no interface could be registered";
    by_path = {&device, param.opens, {}};
    const std::string path =
        param.registered_path ? device.Path()
                              : "\\\\?\\hid#by-path-only#0#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    const InterfaceNode node(path, &OpenByPath);
    EXPECT_EQ(Utf8Text(by_path.asked), path);
    if (param.found) {
        ASSERT_TRUE(node.Node().has_value());
        wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
        ASSERT_EQ(::CM_Get_Device_IDW(*node.Node(), id, MAX_DEVICE_ID_LEN, 0), CR_SUCCESS);
        EXPECT_EQ(std::wstring(id), device.InstanceId());
    } else {
        EXPECT_FALSE(node.Node().has_value());
    }
    // Drops the pointer to the device, which ends with this test.
    by_path = {};
}

// The first case passes a path the class list lacks, so only the opener can lead to the device.
// The second refuses the opening but passes the real path, so only the search can. The third
// leaves neither way.
INSTANTIATE_TEST_SUITE_P(Openings, InterfaceNodeByPath,
                         ::testing::Values(ByPathCase{"OpenedByItsPath", false, true, true},
                                           ByPathCase{"SearchedWhereOpeningFails", true, false,
                                                      true},
                                           ByPathCase{"UnknownEitherWay", false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two such interfaces never share the empty place.
TEST(DevicePlace, AnUnknownInterfaceIsAPlaceOfItsOwn) {
    WindowsHidSystem hid;
    const std::string unknown =
        "\\\\?\\hid#no-such-device#0#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    // With no node to ask, the interface path itself is the place; an empty path can therefore
    // only give an empty place.
    EXPECT_EQ(hid.PlaceOf(unknown), unknown);
    EXPECT_EQ(hid.PlaceOf(""), "");
}

// Sets no location property, which leaves the instance ID as the answer. The expected value is
// read from the system through ConfigManagerTree.
TEST(DevicePlace, ADeviceWithoutALocationIsPlacedByItsInstanceId) {
    RegisteredInterface device;
    ASSERT_FALSE(device.Path().empty()) << "no interface could be registered";
    const InterfaceNode node(device.Path());
    ASSERT_TRUE(node.Node());
    ConfigManagerTree tree;
    const auto id = tree.InstanceId(*node.Node());
    // Two empty strings would compare equal below and prove nothing.
    ASSERT_FALSE(id.empty());
    WindowsHidSystem hid;
    EXPECT_EQ(hid.PlaceOf(device.Path()), id);
}

}  // namespace
}  // namespace qtc::platform
