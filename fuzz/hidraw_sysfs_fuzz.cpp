// libFuzzer target for what the hidraw backend reads from sysfs and from its own interface
// paths: a HID device's uevent, interface paths and node names. The input is taken as each
// of them in turn. Besides crashes: HID_ID must be what a plain reading of the lines gives,
// a path that parses must be the one spelling of what it parsed to, and a path formatted
// from any fields must parse back to them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/hidraw_sysfs.h"

using namespace qtc::platform;
using namespace qtc::platform::hidraw;

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

// 1 to 8 hexadecimal digits of a value up to FFFF, as the kernel writes HID_ID's fields.
std::optional<std::uint16_t> Field(std::string_view s) {
    if (s.empty() || s.size() > 8) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : s) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    if (value > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The last well-formed HID_ID line and the last HID_NAME line decide.
HidIdentity ReadLines(std::string_view text) {
    HidIdentity identity;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.starts_with("HID_NAME=")) identity.name = std::string(line.substr(9));
        if (!line.starts_with("HID_ID=")) continue;
        const std::string_view value = line.substr(7);
        const auto a = value.find(':');
        if (a == std::string_view::npos) continue;
        const auto b = value.find(':', a + 1);
        if (b == std::string_view::npos) continue;
        const auto bus = Field(value.substr(0, a));
        const auto vendor = Field(value.substr(a + 1, b - a - 1));
        const auto product = Field(value.substr(b + 1));
        if (!bus || !vendor || !product) continue;
        identity.bus = *bus;
        identity.attributes = HidAttributes{*vendor, *product};
    }
    return identity;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const HidIdentity identity = ParseUevent(text);
    const HidIdentity expected = ReadLines(text);
    Check(identity.bus == expected.bus);
    Check(identity.attributes.has_value() == expected.attributes.has_value());
    if (identity.attributes) {
        Check(identity.attributes->vendor_id == expected.attributes->vendor_id);
        Check(identity.attributes->product_id == expected.attributes->product_id);
    }
    Check(identity.name == expected.name);
    const HidId id = IdOf(identity);
    if (!identity.attributes) Check(id == HidId{});

    if (const auto path = ParseInterfacePath(text)) {
        Check(path->collection >= 1 && path->collection <= kMaxCollections);
        Check(!path->dev_dir.empty() && path->dev_dir[0] == '/');
        Check(FormatInterfacePath(*path) == text);
    }
    if (const auto node = ParseNodeName(text)) Check(NodeName(*node) == text);

    // Any fields: formatted, then parsed back.
    if (size >= 11) {
        InterfacePath p;
        p.dev_dir = "/" + std::string(text.substr(11));
        p.node = (data[0] | data[1] << 8 | data[2] << 16) % 1000000000u;
        p.id = {static_cast<std::uint16_t>(data[3] | data[4] << 8),
                static_cast<std::uint16_t>(data[5] | data[6] << 8),
                static_cast<std::uint16_t>(data[7] | data[8] << 8)};
        p.collection = 1 + data[9] % kMaxCollections;
        const std::string formatted = FormatInterfacePath(p);
        const auto back = ParseInterfacePath(formatted);
        Check(back.has_value());
        Check(back->dev_dir == p.dev_dir && back->node == p.node && back->id == p.id &&
              back->collection == p.collection);
    }
    return 0;
}
