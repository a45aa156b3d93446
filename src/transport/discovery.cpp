#include "transport/discovery.h"

#include <string>

#include "platform/services.h"
#include "platform/trace.h"
#include "qtc/settings.h"

namespace qtc::transport {
namespace {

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
    if (!query) return drop(DiscoveryStep::kQueryOpen, "cannot be opened for queries");
    const auto attributes = query->Attributes();
    if (!attributes) return drop(DiscoveryStep::kAttributes, "attributes cannot be read");
    v.attributes = *attributes;

    bool matched = false;
    if (entry) {
        matched = MatchesEntry(entry->vendor_id, entry->product_id, attributes->vendor_id,
                               attributes->product_id);
    } else {
        for (const auto& e : settings::kSupportedDevices) {
            matched = matched || MatchesEntry(e.vendor_id, e.product_id, attributes->vendor_id,
                                              attributes->product_id);
        }
    }
    if (!matched) return drop(DiscoveryStep::kNotSupported, "not a supported device");
    if (attributes->product_id == settings::kExcludedProductId) {
        return drop(DiscoveryStep::kNotSupported, "excluded product ID");
    }

    v.product_name = query->ProductString().value_or("");
    const auto caps = query->Caps();
    query.reset();
    if (!caps) return drop(DiscoveryStep::kDescriptor, "no report descriptor capabilities");
    v.caps = *caps;
    v.has_caps = true;
    if (caps->output_report_length == 0) {
        return drop(DiscoveryStep::kNoOutputReports, "no output reports");
    }
    std::string why;
    if (!hid.Open(path, &why)) {
        return drop(DiscoveryStep::kReadWriteOpen,
                    "cannot be opened for reading and writing: " + (why.empty() ? "failed" : why));
    }
    return v;
}

}  // namespace

bool MatchesEntry(std::uint16_t entry_vendor, std::uint16_t entry_product, std::uint16_t vendor,
                  std::uint16_t product) {
    if (vendor != entry_vendor) return false;
    return product == entry_product || (product & 0xFF00) == entry_product;
}

int EnumerateProduct(void* context, std::uint16_t vendor_id, std::uint16_t product_id,
                     EnumerateCallback callback) {
    platform::HidSystem& hid = *platform::Current().hid;
    const auto paths = hid.ListInterfaces();
    if (!paths) return 0;
    const settings::SupportedDevice entry{vendor_id, product_id};
    int count = 0;
    for (const auto& path : *paths) {
        const auto verdict = Check(hid, path, &entry);
        if (verdict.step == DiscoveryStep::kReadWriteOpen) {
            platform::Trace("Skip HID Device " + path + ": " + verdict.reason);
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

void EnumerateHidDevices(void* context, EnumerateCallback callback) {
    for (const auto& entry : settings::kSupportedDevices) {
        EnumerateProduct(context, entry.vendor_id, entry.product_id, callback);
    }
}

DiscoveryVerdict ExamineInterface(platform::HidSystem& hid, const std::string& path) {
    return Check(hid, path, nullptr);
}

}  // namespace qtc::transport
