// Where a HID interface's device is attached, from the device node tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/win32.h"

namespace qtc::platform {

// The device node tree as the configuration manager shows it: each node's parent, its
// instance ID and the two properties that tell where it is attached, all as UTF-8.
class DeviceNodeTree {
  public:
    using Node = std::uint32_t;
    virtual ~DeviceNodeTree() = default;
    // nullopt at the root, or when the node is gone.
    virtual std::optional<Node> Parent(Node node) = 0;
    // "USB\VID_1234&PID_5678\..."; empty when it cannot be read.
    virtual std::string InstanceId(Node node) = 0;
    // The node's location paths, most specific first; empty when it has none.
    virtual std::vector<std::string> LocationPaths(Node node) = 0;
    // The node's location text ("Port_#0003.Hub_#0002"); empty when it has none.
    virtual std::string LocationInfo(Node node) = 0;
};

// The place of the device `node` belongs to: from `node` up, the first location path
// (without a composite device's interface part), else a USB device's port text, but never
// from above the device itself (a USB, Bluetooth or I2C device), where a hub or a radio is
// shared by every device on it. When none of them has one, the device's instance ID;
// empty only when no instance ID can be read.
std::string PlaceOfNode(DeviceNodeTree& tree, DeviceNodeTree::Node node);

// The two properties, declared here since not every MinGW-w64 release has them and its own
// copies need INITGUID in one unit.
extern const DEVPROPKEY kDeviceLocationInfo;
extern const DEVPROPKEY kDeviceLocationPaths;

// The configuration manager's own tree.
class ConfigManagerTree : public DeviceNodeTree {
  public:
    std::optional<Node> Parent(Node node) override;
    std::string InstanceId(Node node) override;
    std::vector<std::string> LocationPaths(Node node) override;
    std::string LocationInfo(Node node) override;
};

// The device node of the HID interface `path`, held with the device set it was found in,
// since a node's handle may live only as long as that set (Wine).
class InterfaceNode {
  public:
    // Opens an interface of a set by its path (the system's, which Wine does not implement;
    // a test's stand-in for the path Windows takes).
    using OpenByPath = decltype(&::SetupDiOpenDeviceInterfaceW);
    explicit InterfaceNode(const std::string& path,
                           OpenByPath open = &::SetupDiOpenDeviceInterfaceW);
    ~InterfaceNode();
    InterfaceNode(const InterfaceNode&) = delete;
    InterfaceNode& operator=(const InterfaceNode&) = delete;

    // nullopt when the system does not know the interface.
    std::optional<DeviceNodeTree::Node> Node() const { return node_; }

  private:
    HDEVINFO set_ = INVALID_HANDLE_VALUE;
    std::optional<DeviceNodeTree::Node> node_;
};

}  // namespace qtc::platform
