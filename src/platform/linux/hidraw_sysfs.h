#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/hid.h"

namespace qtc::platform::hidraw {

// What the HID device's `uevent` says about it.
struct HidIdentity {
    std::uint16_t bus = 0;
    // From HID_ID; nullopt when the line is missing or malformed.
    std::optional<HidAttributes> attributes;
    // HID_NAME; nullopt when the line is missing (present but empty gives "").
    std::optional<std::string> name;
    // HID_PHYS; empty when missing.
    std::string phys;
    // HID_UNIQ (a serial number, a Bluetooth device's address); empty when missing.
    std::string uniq;
};

HidIdentity ParseUevent(std::string_view text);

// A device's place from its HID_PHYS: the text without a trailing "/inputN" (the
// interface part), so that every collection and every restart of the device shares it.
std::string PlaceFromPhys(std::string_view phys);

// The place of a HID device that is not on USB: its HID_PHYS without the interface part,
// then "/" and its HID_UNIQ when it has one (every device on one Bluetooth adapter has the
// adapter's HID_PHYS); with neither, `device_dir`, the device's own sysfs directory, so
// that no device is without a place.
std::string PlaceOfOther(const HidIdentity& identity, std::string_view device_dir);

// The USB port path ("1-2.3") of the USB device a HID device directory belongs to, given
// the resolved directory and whether its parent is a USB interface; empty otherwise.
std::string UsbPortOf(std::string_view device_dir);

// Bus, vendor and product of a HID device as its HID_ID gives them.
struct HidId {
    std::uint16_t bus = 0;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    bool operator==(const HidId&) const = default;
};

// The ID an interface path gives the device; all zeros when its uevent has no usable HID_ID.
HidId IdOf(const HidIdentity& identity);

// An interface path: <dev dir>/hidraw<N>#<BBBB>:<VVVV>:<PPPP>#col<KK>, with bus, vendor and
// product in upper-case 4-digit hexadecimal and KK the 1-based top-level collection in two
// decimal digits, e.g. /dev/hidraw3#0003:F1E3:1501#col02. Nothing in it but the product ID
// may hold digits that look like a product ID, which the boot-loader test relies on; so the
// sysfs name of the HID device (whose suffix is a running count in hexadecimal) and the
// USB topology stay out of it.
struct InterfacePath {
    std::string dev_dir;
    unsigned node = 0;
    HidId id;
    unsigned collection = 0;
};

inline constexpr unsigned kMaxCollections = 99;

std::string FormatInterfacePath(const InterfacePath& path);
std::optional<InterfacePath> ParseInterfacePath(std::string_view path);

// "hidraw<N>".
std::string NodeName(unsigned node);
// N of a "hidraw<N>" name; nullopt for any other name.
std::optional<unsigned> ParseNodeName(std::string_view name);

// Short reason for an errno from opening a node.
std::string OpenFailureText(int error);

}  // namespace qtc::platform::hidraw
