#include "ui/cli/listing.h"

#include <cstdio>

#include "app/update_app.h"
#include "qtc/version.h"
#include "ui/cli/screen.h"
#include "ui/cli/screen_parts.h"

namespace qtc::ui::cli {
namespace {

std::string Hex4(unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", value & 0xFFFF);
    return buf;
}

std::string LoaderVersion(const app::ControllerReport& report) {
    if (!report.loader_version) return {};
    return std::to_string(report.loader_version->first) + "." +
           std::to_string(report.loader_version->second);
}

}  // namespace

std::string ListingText(const std::vector<app::ControllerReport>& reports, bool json, bool check) {
    std::string out;
    for (const auto& r : reports) {
        const auto& f = r.found;
        const std::string mode = r.loader ? "loader" : "application";
        if (json) {
            const auto loader = LoaderVersion(r);
            out += "{\"place\":" + JsonString(f.place) + ",\"path\":" + JsonString(f.path) +
                   ",\"serial\":" + (f.serial ? JsonString(*f.serial) : std::string("null")) +
                   ",\"vendor\":" + JsonString(Hex4(f.attributes.vendor_id)) +
                   ",\"product\":" + JsonString(Hex4(f.attributes.product_id)) +
                   ",\"mode\":" + JsonString(mode) +
                   ",\"answered\":" + (r.opened ? "true" : "false") +
                   ",\"firmware_version\":" + JsonString(r.firmware_version) +
                   ",\"string_e\":" + JsonString(r.string_e) +
                   ",\"string_f\":" + JsonString(r.string_f) +
                   ",\"loader_version\":" + (loader.empty() ? "null" : JsonString(loader)) +
                   ",\"built_in_version\":" + JsonString(app::kBuiltInVersion) +
                   ",\"built_in_newer\":" + (r.built_in_newer ? "true" : "false") +
                   ",\"program_version\":" + JsonString(settings::kProgramVersion) +
                   (check ? std::string(",\"update_due\":") + (r.built_in_newer ? "true" : "false")
                          : std::string()) +
                   "}\n";
            continue;
        }
        out += (f.place.empty() ? QTC_TR("(place unknown)") : f.place) + "\n";
        out += QTC_TR("  path        ") + f.path + "\n";
        // The device's own texts may hold anything, escape sequences too.
        out += QTC_TR("  device      ") + Hex4(f.attributes.vendor_id) + ":" +
               Hex4(f.attributes.product_id) + " \"" + screens::Printable(f.product_name) + "\"\n";
        out += QTC_TR("  serial      ");
        if (f.serial) {
            out += '"';
            out += screens::Printable(*f.serial);
            out += "\"\n";
        } else {
            out += QTC_TR("none\n");
        }
        out += QTC_TR("  mode        ") + mode + "\n";
        if (!r.opened) {
            out += QTC_TR("  answered    no: it could not be opened\n");
            continue;
        }
        out += QTC_TR("  firmware    ") + r.firmware_version + "\n";
        out += platform::Fill(QTC_TR("  texts       E \"{1}\", F \"{2}\"\n"),
                              {r.string_e, r.string_f});
        const auto loader = LoaderVersion(r);
        out += QTC_TR("  loader      ") +
               (loader.empty() ? std::string(QTC_TR("no answer")) : loader) + "\n";
        out += QTC_TR("  built-in    ") + std::string(app::kBuiltInVersion) +
               (r.built_in_newer ? QTC_TR(", newer: an update would run\n")
                                 : QTC_TR(", not newer: nothing to update\n"));
    }
    return out;
}

std::string PlacesText(const std::vector<transport::FoundController>& found) {
    std::string out;
    for (const auto& f : found) {
        out +=
            "  " + (f.place.empty() ? QTC_TR("(place unknown)") : f.place) + "  " + f.path + "\n";
    }
    return out;
}

}  // namespace qtc::ui::cli
