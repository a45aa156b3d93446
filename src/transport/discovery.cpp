#include "transport/discovery.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/services.h"
#include "platform/trace.h"
#include "qtc/settings.h"

namespace qtc::transport {
namespace {

// Four upper-case hex digits with leading zeros: 0x4AB gives "04AB".
std::string Hex4(unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", value & 0xFFFF);
    return buf;
}

// Whether the IDs are `entry`'s, or (entry null) any entry's of the table.
bool MatchesTable(const settings::SupportedDevice* entry, const platform::HidAttributes& ids) {
    if (entry)
        return MatchesEntry(entry->vendor_id, entry->product_id, ids.vendor_id, ids.product_id);
    bool matched = false;
    for (const auto& e : settings::kSupportedDevices) {
        matched = matched || MatchesEntry(e.vendor_id, e.product_id, ids.vendor_id, ids.product_id);
    }
    return matched;
}

// Why the interface cannot be opened for reading and writing; empty when it can.
std::string ReadWriteProblem(platform::HidSystem& hid, const std::string& path) {
    std::string why;
    if (hid.Open(path, &why)) return {};
    std::string reason = "cannot be opened for reading and writing: ";
    reason += why.empty() ? "failed" : why;
    if (why == "permission denied") {
        reason += " (the udev rule 70-qtc3300.rules gives the logged-in user access)";
    }
    return reason;
}

// Discovery's steps 2 to 9 for one interface and one table entry. `entry` null: any
// entry of the table.
DiscoveryVerdict Check(platform::HidSystem& hid, const std::string& path,
                       const settings::SupportedDevice* entry) {
    DiscoveryVerdict v;
    auto drop = [&v](DiscoveryStep step, std::string reason) {
        v.step = step;
        v.reason = std::move(reason);
        return v;
    };
    if (path.empty()) return drop(DiscoveryStep::kNoPath, "no device path");
    auto query = hid.OpenQuery(path);
    if (!query) {
        return drop(DiscoveryStep::kQueryOpen,
                    "cannot be opened for queries: the device has gone or changed");
    }
    const auto attributes = query->Attributes();
    if (!attributes) {
        return drop(DiscoveryStep::kAttributes, "its vendor and product ID cannot be read");
    }
    v.attributes = *attributes;

    const bool matched = MatchesTable(entry, *attributes);
    const bool excluded = attributes->product_id == settings::kExcludedProductId;
    // Discovery proper goes no further with a device it does not support; the listing
    // goes on, so that the technician sees what the device is.
    if (entry && (!matched || excluded)) return drop(DiscoveryStep::kNotSupported, "");

    v.product_name = query->ProductString().value_or("");
    v.serial = query->SerialNumber();
    const auto caps = query->Caps();
    const auto caps_problem = caps ? std::string() : query->CapsProblem();
    query.reset();
    if (caps) {
        v.caps = *caps;
        v.has_caps = true;
    }
    const std::string ids = Hex4(attributes->vendor_id) + ":" + Hex4(attributes->product_id);
    if (!matched) {
        return drop(DiscoveryStep::kNotSupported,
                    "vendor:product " + ids +
                        " is not in the supported-device table (build setting "
                        "QTC_SUPPORTED_DEVICES)");
    }
    if (excluded) {
        return drop(DiscoveryStep::kNotSupported,
                    "product ID " + Hex4(attributes->product_id) +
                        " is the excluded product ID (build setting QTC_EXCLUDED_PRODUCT_ID)");
    }
    if (!caps) {
        return drop(DiscoveryStep::kDescriptor,
                    caps_problem.empty() ? "the report descriptor cannot be used" : caps_problem);
    }
    if (caps->output_report_length == 0) {
        return drop(DiscoveryStep::kNoOutputReports,
                    "no output reports: this collection cannot take commands");
    }
    if (auto problem = ReadWriteProblem(hid, path); !problem.empty()) {
        return drop(DiscoveryStep::kReadWriteOpen, std::move(problem));
    }
    return v;
}

}  // namespace

bool MatchesEntry(std::uint16_t entry_vendor, std::uint16_t entry_product, std::uint16_t vendor,
                  std::uint16_t product) {
    if (vendor != entry_vendor) return false;
    // An entry with a low byte of 0 stands for a range: 0x1200 covers 0x1234, because 0x1234 &
    // 0xFF00 is 0x1200. Any other entry matches only itself, since the masked value always ends in
    // 00.
    return product == entry_product || (product & 0xFF00) == entry_product;
}

namespace {

int EnumerateProductAt(void* context, std::uint16_t vendor_id, std::uint16_t product_id,
                       const std::string* place, EnumerateCallback callback) {
    platform::HidSystem& hid = *platform::Current().hid;
    const auto paths = hid.ListInterfaces();
    if (!paths) return 0;
    const settings::SupportedDevice entry{vendor_id, product_id};
    int count = 0;
    for (const auto& path : *paths) {
        // Before any open: a controller elsewhere is not ours to touch.
        if (place && hid.PlaceOf(path) != *place) continue;
        const auto verdict = Check(hid, path, &entry);
        if (verdict.step == DiscoveryStep::kReadWriteOpen) {
            platform::Trace(platform::TraceArea::kTransport, platform::TraceLevel::kInfo,
                            "Skip HID Device " + path + ": " + verdict.reason);
        }
        if (verdict.step != DiscoveryStep::kAccepted) continue;
        ++count;
        if (callback) {
            callback(context, path.c_str(), verdict.product_name.c_str(),
                     verdict.caps.input_report_length, verdict.caps.output_report_length);
        }
    }
    return count;
}

struct Reported {
    FoundController controller;
    std::string device;  // DeviceKeyOf
};

int CollectController(void* context, const char* device_path, const char* product_name,
                      std::int32_t input_report_length, std::int32_t output_report_length) {
    auto& found = *static_cast<std::vector<Reported>*>(context);
    auto& hid = *platform::Current().hid;
    Reported reported;
    auto& controller = reported.controller;
    controller.place = hid.PlaceOf(device_path);
    controller.path = device_path;
    controller.product_name = product_name;
    controller.input_report_length = input_report_length;
    controller.output_report_length = output_report_length;
    reported.device = hid.DeviceKeyOf(device_path);
    if (auto query = hid.OpenQuery(device_path)) {
        controller.attributes = query->Attributes().value_or(platform::HidAttributes{});
        controller.serial = query->SerialNumber();
    }
    found.push_back(std::move(reported));
    return 1;
}

}  // namespace

int EnumerateProduct(void* context, std::uint16_t vendor_id, std::uint16_t product_id,
                     EnumerateCallback callback) {
    return EnumerateProductAt(context, vendor_id, product_id, nullptr, callback);
}

void EnumerateHidDevices(void* context, EnumerateCallback callback) {
    for (const auto& entry : settings::kSupportedDevices) {
        EnumerateProductAt(context, entry.vendor_id, entry.product_id, nullptr, callback);
    }
}

void EnumerateHidDevicesAt(void* context, const std::string& place, EnumerateCallback callback) {
    for (const auto& entry : settings::kSupportedDevices) {
        EnumerateProductAt(context, entry.vendor_id, entry.product_id, &place, callback);
    }
}

std::vector<FoundController> FindControllers(const std::string* place,
                                             std::vector<SharedPlace>* shared) {
    std::vector<Reported> reported;
    for (const auto& entry : settings::kSupportedDevices) {
        EnumerateProductAt(&reported, entry.vendor_id, entry.product_id, place, &CollectController);
    }
    // Per place: its interfaces' devices, each with the last interface reported of it.
    struct Place {
        std::string place;
        std::vector<Reported> devices;
    };
    std::vector<Place> places;
    for (auto& interface : reported) {
        auto at = std::find_if(places.begin(), places.end(), [&](const auto& p) {
            return p.place == interface.controller.place;
        });
        if (at == places.end()) {
            places.push_back({interface.controller.place, {}});
            at = places.end() - 1;
        }
        auto same = std::find_if(at->devices.begin(), at->devices.end(),
                                 [&](const auto& d) { return d.device == interface.device; });
        if (same == at->devices.end()) {
            at->devices.push_back(std::move(interface));
        } else {
            *same = std::move(interface);
        }
    }
    std::vector<FoundController> controllers;
    for (auto& p : places) {
        if (p.devices.size() == 1) {
            controllers.push_back(std::move(p.devices.front().controller));
            continue;
        }
        SharedPlace refused{p.place, {}};
        for (const auto& device : p.devices) refused.paths.push_back(device.controller.path);
        platform::Trace(platform::TraceArea::kTransport, platform::TraceLevel::kInfo,
                        "Skip HID Devices at " + p.place + ": more than one device there");
        if (shared) shared->push_back(std::move(refused));
    }
    return controllers;
}

std::string SharedPlacesText(const std::vector<SharedPlace>& shared) {
    std::string text;
    for (const auto& s : shared) {
        text += "  " + s.place + ":";
        for (std::size_t i = 0; i < s.paths.size(); ++i) {
            text += (i == 0 ? " " : ", ") + s.paths[i];
        }
        text += "\n";
    }
    return text;
}

DiscoveryVerdict ExamineInterface(platform::HidSystem& hid, const std::string& path) {
    // A null entry selects the whole table and lets unsupported devices be read further before
    // they are dropped.
    return Check(hid, path, nullptr);
}

std::optional<std::string> ResolvePlace(const std::string& place_or_path) {
    auto& hid = *platform::Current().hid;
    const auto paths = hid.ListInterfaces();
    if (!paths) return std::nullopt;
    // A matching path is only remembered while the loop goes on, so a place match further down the
    // list still wins.
    std::optional<std::string> by_path;
    for (const auto& path : *paths) {
        const auto place = hid.PlaceOf(path);
        // An interface without a known place is passed over here, so an empty argument never
        // counts as a place.
        if (!place.empty() && place == place_or_path) return place;
        if (path == place_or_path) by_path = place;
    }
    return by_path;
}

}  // namespace qtc::transport
