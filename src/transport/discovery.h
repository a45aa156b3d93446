#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/hid.h"

namespace qtc::transport {

// Reports one accepted controller: (context, device path, product name, input report
// length, output report length). Texts are valid only during the call. Result ignored.
using EnumerateCallback = int (*)(void* context, const char* device_path, const char* product_name,
                                  std::int32_t input_report_length,
                                  std::int32_t output_report_length);

// Runs EnumerateProduct for every supported-device table entry, in table order.
void EnumerateHidDevices(void* context, EnumerateCallback callback);

// As EnumerateHidDevices, but only the interfaces of the device in `place` (as the HID
// system's PlaceOf gives it); an interface elsewhere is never opened.
void EnumerateHidDevicesAt(void* context, const std::string& place, EnumerateCallback callback);

// One supported controller attached: the interface the page would take (the last one
// discovery reports in its place) and what discovery saw of it.
struct FoundController {
    std::string place;
    std::string path;
    std::string product_name;
    std::optional<std::string> serial;  // nullopt when the device has none
    std::int32_t input_report_length = 0;
    std::int32_t output_report_length = 0;
    platform::HidAttributes attributes{};
};

// A place that two or more distinct devices give: which of them is the controller cannot
// be told, so none of them is taken.
struct SharedPlace {
    std::string place;
    std::vector<std::string> paths;  // the last interface discovery reports of each device
};

// Every supported controller attached, one per place, in the order discovery first
// reports them; only the one in `place` when given. A place of several devices is left
// out, and added to `shared` when given.
std::vector<FoundController> FindControllers(const std::string* place = nullptr,
                                             std::vector<SharedPlace>* shared = nullptr);

// "  PLACE: PATH, PATH\n" for each shared place.
std::string SharedPlacesText(const std::vector<SharedPlace>& shared);

// The place that `place_or_path` names: a place of a present interface, or the place of
// the interface with that path. Opens nothing; nullopt when no present interface matches.
std::optional<std::string> ResolvePlace(const std::string& place_or_path);

// Reports every interface of vendor `vendor_id` whose product ID equals `product_id`, or
// lies in its range when `product_id` has a low byte of 0; returns how many it accepted.
int EnumerateProduct(void* context, std::uint16_t vendor_id, std::uint16_t product_id,
                     EnumerateCallback callback);

// Where discovery leaves one interface, for the listing program.
enum class DiscoveryStep {
    kAccepted = 0,
    kNoPath = 1,
    kQueryOpen = 2,
    kAttributes = 3,
    kNotSupported = 4,  // vendor/product not in the table, or the excluded product ID
    kDescriptor = 6,
    kCapabilities = 7,
    kNoOutputReports = 8,
    kReadWriteOpen = 9,
};

struct DiscoveryVerdict {
    DiscoveryStep step = DiscoveryStep::kAccepted;
    std::string reason;  // empty when accepted
    platform::HidAttributes attributes{};
    platform::HidCaps caps{};
    bool has_caps = false;
    std::string product_name;
    std::optional<std::string> serial;  // nullopt when the device has none
};

// Runs discovery's checks on one interface against the whole supported-device table.
DiscoveryVerdict ExamineInterface(platform::HidSystem& hid, const std::string& path);

// Whether (vendor, product) is covered by a table entry, the excluded product ID aside.
bool MatchesEntry(std::uint16_t entry_vendor, std::uint16_t entry_product, std::uint16_t vendor,
                  std::uint16_t product);

}  // namespace qtc::transport
