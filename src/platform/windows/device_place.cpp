#include "platform/windows/device_place.h"

#include <cctype>
#include <string_view>

#include "platform/windows/wide.h"

namespace qtc::platform {
namespace {

// A tree is never this deep; the bound only keeps a broken one from holding the caller.
constexpr int kMaxDepth = 64;
// Reads of the interface list when the interface is not in it.
constexpr int kSearchPasses = 3;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(text[i])) !=
            std::toupper(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

// A USB device's own node (USB\VID_..&PID_..\...), not one of a composite device's
// interfaces (&MI_nn).
bool IsUsbDevice(std::string_view instance_id) {
    if (!StartsWithNoCase(instance_id, "USB\\")) return false;
    const auto end = instance_id.find('\\', 4);
    const auto hardware = instance_id.substr(4, end == std::string_view::npos ? end : end - 4);
    for (std::size_t i = 0; i + 4 <= hardware.size(); ++i) {
        if (StartsWithNoCase(hardware.substr(i), "&MI_")) return false;
    }
    return true;
}

// The path of the device itself: an interface of a composite device adds "#USBMI(n)",
// and the boot loader of the same device may be no composite device at all.
std::string DevicePart(std::string path) {
    const auto hash = path.rfind('#');
    if (hash != std::string::npos &&
        StartsWithNoCase(std::string_view(path).substr(hash + 1), "USBMI(")) {
        path.resize(hash);
    }
    return path;
}

// A HID collection's node or a composite USB device's interface: a part of a device,
// whose place is the device's.
bool IsPartOfDevice(std::string_view instance_id) {
    if (StartsWithNoCase(instance_id, "HID\\")) return true;
    return StartsWithNoCase(instance_id, "USB\\") && !IsUsbDevice(instance_id);
}

bool IsUsbPort(std::string_view info) {
    return StartsWithNoCase(info, "Port_#") && info.find(".Hub_#") != std::string_view::npos;
}

// One string or string-list property of `node` as wide text with its terminators; empty
// when the node has none of that type.
std::wstring ReadProperty(DEVINST node, const DEVPROPKEY& key, DEVPROPTYPE expected) {
    DEVPROPTYPE type = 0;
    ULONG size = 0;
    if (::CM_Get_DevNode_PropertyW(node, &key, &type, nullptr, &size, 0) != CR_BUFFER_SMALL ||
        type != expected || size == 0) {
        return {};
    }
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (::CM_Get_DevNode_PropertyW(node, &key, &type, reinterpret_cast<PBYTE>(text.data()), &size,
                                   0) != CR_SUCCESS ||
        type != expected) {
        return {};
    }
    text.resize(size / sizeof(wchar_t));
    text.push_back(L'\0');
    return text;
}

// The device node of one interface of `set`, and its path when asked.
std::optional<DeviceNodeTree::Node> DeviceOfEntry(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& entry,
                                                  std::wstring* path = nullptr) {
    DWORD size = 0;
    ::SetupDiGetDeviceInterfaceDetailW(set, &entry, nullptr, 0, &size, nullptr);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return std::nullopt;
    // The detail record is variable-sized; kept in storage aligned for its header.
    std::vector<DWORD> storage((size + sizeof(DWORD) - 1) / sizeof(DWORD) + 1);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (!::SetupDiGetDeviceInterfaceDetailW(set, &entry, detail, size, nullptr, &device)) {
        return std::nullopt;
    }
    if (path) *path = detail->DevicePath;
    return device.DevInst;
}

}  // namespace

const DEVPROPKEY kDeviceLocationInfo = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 15};
const DEVPROPKEY kDeviceLocationPaths = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 37};

std::string PlaceOfNode(DeviceNodeTree& tree, DeviceNodeTree::Node node) {
    std::optional<DeviceNodeTree::Node> at = node;
    std::string device;
    for (int depth = 0; at && depth < kMaxDepth; ++depth, at = tree.Parent(*at)) {
        const auto paths = tree.LocationPaths(*at);
        if (!paths.empty() && !paths.front().empty()) return DevicePart(paths.front());
        auto info = tree.LocationInfo(*at);
        if (IsUsbPort(info)) return info;
        // Above the device itself (a USB device, a Bluetooth or I2C one) the nodes are
        // shared: a hub, or the radio that every Bluetooth device of the machine is on.
        device = tree.InstanceId(*at);
        if (!IsPartOfDevice(device)) break;
    }
    // No location: the device's own instance ID, which no other device has.
    if (!device.empty()) return device;
    return tree.InstanceId(node);
}

std::optional<DeviceNodeTree::Node> ConfigManagerTree::Parent(Node node) {
    DEVINST parent = 0;
    if (::CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) return std::nullopt;
    return parent;
}

std::string ConfigManagerTree::InstanceId(Node node) {
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    if (::CM_Get_Device_IDW(node, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return {};
    return Utf8Text(id);
}

std::vector<std::string> ConfigManagerTree::LocationPaths(Node node) {
    const std::wstring list = ReadProperty(node, kDeviceLocationPaths, DEVPROP_TYPE_STRING_LIST);
    std::vector<std::string> paths;
    for (std::size_t at = 0; at < list.size() && list[at] != L'\0';) {
        const auto end = list.find(L'\0', at);
        paths.push_back(Utf8Text(list.substr(at, end - at)));
        at = end + 1;
    }
    return paths;
}

std::string ConfigManagerTree::LocationInfo(Node node) {
    const std::wstring text = ReadProperty(node, kDeviceLocationInfo, DEVPROP_TYPE_STRING);
    return Utf8Text(text.substr(0, text.find(L'\0')));
}

InterfaceNode::InterfaceNode(const std::string& path, OpenByPath open) {
    GUID hid_class{};
    ::HidD_GetHidGuid(&hid_class);
    const std::wstring wide = WideText(path);
    // No setup class: the list takes the device of whatever class the interface has.
    set_ = ::SetupDiCreateDeviceInfoList(nullptr, nullptr);
    if (set_ == INVALID_HANDLE_VALUE) return;
    SP_DEVICE_INTERFACE_DATA entry{};
    entry.cbSize = sizeof entry;
    if (open(set_, wide.c_str(), 0, &entry)) {
        node_ = DeviceOfEntry(set_, entry);
        if (node_) return;
    }
    ::SetupDiDestroyDeviceInfoList(set_);
    set_ = INVALID_HANDLE_VALUE;

    // Where opening by path is not implemented (Wine), the class's interfaces are searched;
    // absent ones too, as a path may outlive its device's presence. A list read while
    // another device is being registered or removed may miss entries, so it is read again.
    for (int pass = 0; pass < kSearchPasses && !node_; ++pass) {
        set_ = ::SetupDiGetClassDevsW(&hid_class, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
        if (set_ == INVALID_HANDLE_VALUE) return;
        for (DWORD index = 0; !node_; ++index) {
            entry = {};
            entry.cbSize = sizeof entry;
            if (!::SetupDiEnumDeviceInterfaces(set_, nullptr, &hid_class, index, &entry)) break;
            std::wstring found;
            const auto device = DeviceOfEntry(set_, entry, &found);
            if (device &&
                ::CompareStringOrdinal(found.c_str(), -1, wide.c_str(), -1, TRUE) == CSTR_EQUAL) {
                node_ = device;
            }
        }
        if (!node_) {
            ::SetupDiDestroyDeviceInfoList(set_);
            set_ = INVALID_HANDLE_VALUE;
        }
    }
}

InterfaceNode::~InterfaceNode() {
    if (set_ != INVALID_HANDLE_VALUE) ::SetupDiDestroyDeviceInfoList(set_);
}

}  // namespace qtc::platform
