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
};

HidIdentity ParseUevent(std::string_view text);

// An interface path: <HID device directory>/hidraw/hidraw<N>#col<KK>, KK the 1-based
// top-level collection in two decimal digits.
struct InterfacePath {
    std::string device_dir;
    unsigned node = 0;
    unsigned collection = 0;
};

inline constexpr unsigned kMaxCollections = 99;

std::string FormatInterfacePath(std::string_view device_dir, unsigned node, unsigned collection);
std::optional<InterfacePath> ParseInterfacePath(std::string_view path);

// "hidraw<N>".
std::string NodeName(unsigned node);
// N of a "hidraw<N>" name; nullopt for any other name.
std::optional<unsigned> ParseNodeName(std::string_view name);

// Short reason for an errno from opening a node.
std::string OpenFailureText(int error);

}  // namespace qtc::platform::hidraw
