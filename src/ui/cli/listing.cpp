/*
 * Turns controller reports into the text that the listing and the check print: one JSON object per
 * line for scripts, or an indented block per controller for a person. ListingText gathers the host
 * name and the image hash once and hands them with each report to the formatter for the chosen
 * form. The controllers were questioned before this point; the code here only builds strings, and
 * the caller writes them out. PlacesText stands apart and serves error messages.
 */
#include "ui/cli/listing.h"

#include <cstdio>
#include <optional>
#include <string_view>

#include "app/update_app.h"
#include "platform/services.h"
#include "program_resources.h"
#include "qtc/version.h"
#include "ui/cli/screen.h"
#include "ui/cli/screen_parts.h"

namespace qtc::ui::cli {
namespace {

// The mask keeps the result at four digits, so 0x45E gives "045E" and the buffer cannot overflow.
std::string Hex4(unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", value & 0xFFFF);
    return buf;
}

// Empty when the report holds no loader version; JsonObject turns that into null and PlainAnswers
// into "no answer". A pair of 1 and 2 gives "1.2".
std::string LoaderVersion(const app::ControllerReport& report) {
    if (!report.loader_version) return {};
    return std::to_string(report.loader_version->first) + "." +
           std::to_string(report.loader_version->second);
}

// An absent text becomes a bare null, while an empty one stays a quoted string, so a script can
// tell the two apart.
std::string JsonOrNull(const std::optional<std::string>& text) {
    return text ? JsonString(*text) : std::string("null");
}

// Which machine and which image: the same in every object, so that objects gathered from
// many machines stand alone.
struct Origin {
    std::optional<std::string> host;
    // Only a view: the hash text must outlive this object.
    std::string_view image_sha256;
};

// Keys and mode words stay untranslated because scripts read them. "update_due" appears only for a
// check and repeats the value of "built_in_newer"; the closing newline keeps one object to a line.
std::string JsonObject(const app::ControllerReport& r, const Origin& origin, bool check) {
    const auto& f = r.found;
    const auto loader = LoaderVersion(r);
    return "{\"place\":" + JsonString(f.place) + ",\"path\":" + JsonString(f.path) +
           ",\"serial\":" + JsonOrNull(f.serial) +
           ",\"vendor\":" + JsonString(Hex4(f.attributes.vendor_id)) +
           ",\"product\":" + JsonString(Hex4(f.attributes.product_id)) +
           ",\"mode\":" + JsonString(r.loader ? "loader" : "application") +
           ",\"answered\":" + (r.opened ? "true" : "false") +
           ",\"firmware_version\":" + JsonString(r.firmware_version) +
           ",\"string_e\":" + JsonString(r.string_e) + ",\"string_f\":" + JsonString(r.string_f) +
           ",\"loader_version\":" + (loader.empty() ? "null" : JsonString(loader)) +
           ",\"built_in_version\":" + JsonString(app::kBuiltInVersion) +
           ",\"built_in_newer\":" + (r.built_in_newer ? "true" : "false") +
           ",\"program_version\":" + JsonString(settings::kProgramVersion) +
           ",\"host\":" + JsonOrNull(origin.host) +
           ",\"image_sha256\":" + JsonString(origin.image_sha256) +
           (check ? std::string(",\"update_due\":") + (r.built_in_newer ? "true" : "false")
                  : std::string()) +
           "}\n";
}

// A controller that could not be opened gets this single line in place of the firmware, texts,
// loader and built-in lines.
std::string PlainAnswers(const app::ControllerReport& r) {
    if (!r.opened) return QTC_TR("  answered    no: it could not be opened\n");
    std::string out = QTC_TR("  firmware    ") + r.firmware_version + "\n";
    out += platform::Fill(QTC_TR("  texts       E \"{1}\", F \"{2}\"\n"), {r.string_e, r.string_f});
    const auto loader = LoaderVersion(r);
    out += QTC_TR("  loader      ") + (loader.empty() ? std::string(QTC_TR("no answer")) : loader) +
           "\n";
    out += QTC_TR("  built-in    ") + std::string(app::kBuiltInVersion) +
           (r.built_in_newer ? QTC_TR(", newer: an update would run\n")
                             : QTC_TR(", not newer: nothing to update\n"));
    return out;
}

// Each label carries its own padding, 14 columns in all, so a changed label must keep that width
// for the values to line up.
std::string PlainBlock(const app::ControllerReport& r, const Origin& origin) {
    const auto& f = r.found;
    std::string out = (f.place.empty() ? QTC_TR("(place unknown)") : f.place) + "\n";
    out += QTC_TR("  path        ") + f.path + "\n";
    // The device's own texts may hold anything, escape sequences too.
    out += QTC_TR("  device      ") + Hex4(f.attributes.vendor_id) + ":" +
           Hex4(f.attributes.product_id) + " \"" + screens::Printable(f.product_name) + "\"\n";
    // Appended piece by piece: GCC 12's -O3 sees a false overlap in "\"" + text.
    out += QTC_TR("  serial      ");
    // The quotes set an empty serial number apart from a missing one, which reads as none without
    // quotes.
    if (f.serial) {
        out += '"';
        out += screens::Printable(*f.serial);
        out += "\"\n";
    } else {
        out += QTC_TR("none\n");
    }
    out += QTC_TR("  mode        ") + std::string(r.loader ? "loader" : "application") + "\n";
    out += PlainAnswers(r);
    out += QTC_TR("  host        ");
    out += origin.host ? screens::Printable(*origin.host) : std::string(QTC_TR("unknown"));
    out += "\n";
    out += QTC_TR("  image       sha256 ");
    out += origin.image_sha256;
    out += '\n';
    return out;
}

}  // namespace

// `check` alters only the JSON form, since the plain block already says whether an update would
// run. No reports give an empty string, so callers report that case themselves.
std::string ListingText(const std::vector<app::ControllerReport>& reports, bool json, bool check) {
    const Origin origin{platform::Current().system->HostName(), resources::BuiltInImageSha256()};
    std::string out;
    for (const auto& r : reports)
        out += json ? JsonObject(r, origin, check) : PlainBlock(r, origin);
    return out;
}

// Every line ends in a newline, the last one too; an empty list gives an empty string.
std::string PlacesText(const std::vector<transport::FoundController>& found) {
    std::string out;
    for (const auto& f : found) {
        out +=
            "  " + (f.place.empty() ? QTC_TR("(place unknown)") : f.place) + "  " + f.path + "\n";
    }
    return out;
}

}  // namespace qtc::ui::cli
