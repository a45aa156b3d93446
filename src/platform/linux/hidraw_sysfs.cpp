#include "platform/linux/hidraw_sysfs.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>

namespace qtc::platform::hidraw {
namespace {

constexpr std::string_view kNodePrefix = "hidraw";
constexpr std::string_view kCollectionMark = "#col";

// Whole of `text` as an unsigned number in `base`; nullopt on anything else.
std::optional<std::uint32_t> ParseWhole(std::string_view text, int base) {
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    // from_chars stops at the first foreign character, so "12a" in base 10 parses as 12 with ptr
    // short of the end; the second test refuses it. Overflow shows up in ec.
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

std::optional<std::uint16_t> ParseHex16(std::string_view text) {
    // The kernel writes the fields zero-padded to 4 and 8 digits.
    if (text.size() > 8) return std::nullopt;
    const auto value = ParseWhole(text, 16);
    // "0000F1E3" passes as 0xF1E3, while "00010000" is 0x10000 and is refused instead of being cut
    // to 0.
    if (!value || *value > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

}  // namespace

HidIdentity ParseUevent(std::string_view text) {
    HidIdentity identity;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        const auto line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);

        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const auto key = line.substr(0, eq);
        const auto value = line.substr(eq + 1);
        if (key == "HID_ID") {
            const auto c1 = value.find(':');
            const auto c2 = c1 == std::string_view::npos ? c1 : value.find(':', c1 + 1);
            if (c2 == std::string_view::npos) continue;
            const auto bus = ParseHex16(value.substr(0, c1));
            const auto vendor = ParseHex16(value.substr(c1 + 1, c2 - c1 - 1));
            const auto product = ParseHex16(value.substr(c2 + 1));
            if (!bus || !vendor || !product) continue;
            identity.bus = *bus;
            identity.attributes = HidAttributes{*vendor, *product};
        } else if (key == "HID_NAME") {
            identity.name = std::string(value);
        } else if (key == "HID_PHYS") {
            identity.phys = std::string(value);
        } else if (key == "HID_UNIQ") {
            identity.uniq = std::string(value);
        }
    }
    return identity;
}

std::string PlaceFromPhys(std::string_view phys) {
    const auto slash = phys.rfind('/');
    if (slash != std::string_view::npos) {
        const auto tail = phys.substr(slash + 1);
        constexpr std::string_view kInput = "input";
        // "usb-1/input0" becomes "usb-1". A bare "/input" or "/inputA" stays, since ParseWhole
        // refuses an empty or non-decimal rest.
        if (tail.starts_with(kInput) && ParseWhole(tail.substr(kInput.size()), 10)) {
            phys = phys.substr(0, slash);
        }
    }
    return std::string(phys);
}

std::string PlaceOfOther(const HidIdentity& identity, std::string_view device_dir) {
    std::string place = PlaceFromPhys(identity.phys);
    if (!identity.uniq.empty()) {
        if (!place.empty()) place += '/';
        place += identity.uniq;
    }
    return place.empty() ? std::string(device_dir) : place;
}

std::string UsbPortOf(std::string_view device_dir) {
    // <usb device>/<usb device>:<config>.<interface>/<hid device>
    const auto slash = device_dir.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return {};
    const auto interface_dir = device_dir.substr(0, slash);
    const auto up = interface_dir.rfind('/');
    if (up == std::string_view::npos) return {};
    // For ".../1-2/1-2:1.0/0003:F1E3:1501.0001" the interface name is "1-2:1.0" and the port below
    // is "1-2", which the name repeats before its colon.
    const auto interface_name = interface_dir.substr(up + 1);
    const auto usb_dir = interface_dir.substr(0, up);
    // Without a slash rfind gives npos, and adding 1 wraps to 0, which takes the whole of usb_dir.
    const auto port = usb_dir.substr(usb_dir.rfind('/') + 1);
    // Only a USB interface is named after its device and a colon; a root hub ("usb1") has
    // no port path.
    if (port.empty() || port.starts_with("usb") || !interface_name.starts_with(port) ||
        interface_name.size() <= port.size() || interface_name[port.size()] != ':') {
        return {};
    }
    return std::string(port);
}

std::string NodeName(unsigned node) {
    return std::string(kNodePrefix) + std::to_string(node);
}

std::optional<unsigned> ParseNodeName(std::string_view name) {
    if (!name.starts_with(kNodePrefix)) return std::nullopt;
    const auto digits = name.substr(kNodePrefix.size());
    // One spelling per number, so that a path names exactly one node.
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
    // Nine digits reach at most 999999999, which fits 32 bits. A bare "hidraw" fails in
    // ParseWhole.
    if (digits.size() > 9) return std::nullopt;
    const auto value = ParseWhole(digits, 10);
    if (!value) return std::nullopt;
    return static_cast<unsigned>(*value);
}

HidId IdOf(const HidIdentity& identity) {
    if (!identity.attributes) return {};
    return HidId{identity.bus, identity.attributes->vendor_id, identity.attributes->product_id};
}

std::string FormatInterfacePath(const InterfacePath& path) {
    // The longest suffix is 15 characters of IDs, 4 of "#col" and 10 digits of a 32-bit
    // collection, 29 plus the terminator.
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "#%04X:%04X:%04X#col%02u", unsigned{path.id.bus},
                  unsigned{path.id.vendor}, unsigned{path.id.product}, path.collection);
    return path.dev_dir + "/" + NodeName(path.node) + suffix;
}

std::optional<InterfacePath> ParseInterfacePath(std::string_view path) {
    // Searching from the end lets the directory itself contain "#col".
    const auto mark = path.rfind(kCollectionMark);
    if (mark == std::string_view::npos) return std::nullopt;
    const auto kk = path.substr(mark + kCollectionMark.size());
    if (kk.size() != 2) return std::nullopt;
    const auto collection = ParseWhole(kk, 10);
    // Two digits limit the collection to 99, and "00" is refused because collections count from 1.
    if (!collection || *collection == 0) return std::nullopt;

    // "#BBBB:VVVV:PPPP" right before the collection, in one spelling only.
    constexpr std::size_t kIdSize = 15;
    if (mark < kIdSize) return std::nullopt;
    const auto id = path.substr(mark - kIdSize, kIdSize);
    if (id[0] != '#' || id[5] != ':' || id[10] != ':') return std::nullopt;
    std::uint16_t fields[3];
    for (std::size_t i = 0; i < 3; ++i) {
        // The fields start at offsets 1, 6 and 11, each just after its separator.
        const auto digits = id.substr(1 + 5 * i, 4);
        for (const char c : digits) {
            // ParseWhole would take lower-case digits too, giving one device several paths. Once
            // four digits pass this test, the parse below cannot fail or exceed 0xFFFF.
            if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return std::nullopt;
        }
        fields[i] = static_cast<std::uint16_t>(*ParseWhole(digits, 16));
    }

    const auto head = path.substr(0, mark - kIdSize);
    const auto slash = head.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto node = ParseNodeName(head.substr(slash + 1));
    if (!node) return std::nullopt;
    const auto dev_dir = head.substr(0, slash);
    // The directory must be absolute; a node directly under "/" leaves it empty and is refused
    // too.
    if (dev_dir.empty() || dev_dir[0] != '/') return std::nullopt;
    return InterfacePath{std::string(dev_dir), *node, HidId{fields[0], fields[1], fields[2]},
                         *collection};
}

std::string OpenFailureText(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
            return "permission denied";
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return "no such device";
        case EBUSY:
            return "busy";
        default:
            return std::generic_category().message(error);
    }
}

}  // namespace qtc::platform::hidraw
