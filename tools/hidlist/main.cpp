// qtc3300-hidlist: lists every HID interface (top-level collection) the way the update
// tool's discovery sees it, with its IDs, product string and capabilities, and tells for
// each whether discovery takes it and, if not, why; nodes that offer no interface at all
// are listed with the reason. What a technician runs first when no controller is found.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/linux/hidraw_system.h"
#include "platform/services.h"
#include "qtc/settings.h"
#include "transport/discovery.h"

namespace {

using qtc::transport::DiscoveryStep;
using qtc::transport::DiscoveryVerdict;

std::string Hex4(unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", value & 0xFFFF);
    return buf;
}

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string ReportIds(const DiscoveryVerdict& v, bool json) {
    std::string out = json ? "[" : "";
    for (std::size_t i = 0; i < v.caps.report_ids.size(); ++i) {
        if (i) out += json ? "," : " ";
        out += std::to_string(v.caps.report_ids[i]);
    }
    if (json) return out + "]";
    return out.empty() ? "-" : out;
}

// Whether discovery got as far as reading the vendor and product ID.
bool KnowsAttributes(const DiscoveryVerdict& v) {
    return v.step == DiscoveryStep::kAccepted || v.step > DiscoveryStep::kAttributes;
}

void PrintJson(const std::string& path, const std::string& place, const DiscoveryVerdict& v) {
    const bool known = KnowsAttributes(v);
    std::printf(
        "{\"path\":%s,\"vendor\":%s,\"product\":%s,\"product_string\":%s,\"usage_page\":%s,"
        "\"usage\":%s,\"input_length\":%u,\"output_length\":%u,\"feature_length\":%u,"
        "\"report_ids\":%s,\"accepted\":%s,\"step\":%d,\"reason\":%s,\"place\":%s}\n",
        JsonString(path).c_str(), known ? JsonString(Hex4(v.attributes.vendor_id)).c_str() : "null",
        known ? JsonString(Hex4(v.attributes.product_id)).c_str() : "null",
        JsonString(v.product_name).c_str(),
        v.has_caps ? JsonString(Hex4(v.caps.usage_page)).c_str() : "null",
        v.has_caps ? JsonString(Hex4(v.caps.usage)).c_str() : "null", v.caps.input_report_length,
        v.caps.output_report_length, v.caps.feature_report_length, ReportIds(v, true).c_str(),
        v.step == DiscoveryStep::kAccepted ? "true" : "false", static_cast<int>(v.step),
        JsonString(v.reason).c_str(), JsonString(place).c_str());
}

void PrintText(const std::string& path, const std::string& place, const DiscoveryVerdict& v) {
    std::printf("%s\n", path.c_str());
    if (KnowsAttributes(v)) {
        std::printf("  device      %s:%s \"%s\"\n", Hex4(v.attributes.vendor_id).c_str(),
                    Hex4(v.attributes.product_id).c_str(), v.product_name.c_str());
    }
    if (v.has_caps) {
        std::printf("  collection  usage page %s usage %s, report IDs %s\n",
                    Hex4(v.caps.usage_page).c_str(), Hex4(v.caps.usage).c_str(),
                    ReportIds(v, false).c_str());
        std::printf("  reports     input %u, output %u, feature %u bytes\n",
                    v.caps.input_report_length, v.caps.output_report_length,
                    v.caps.feature_report_length);
    }
    if (v.step == DiscoveryStep::kAccepted) {
        std::printf("  discovery   accepted\n");
    } else {
        std::printf("  discovery   dropped: %s\n", v.reason.c_str());
    }
    std::printf("  place       %s\n", place.empty() ? "unknown" : place.c_str());
}

void PrintSkipped(const qtc::platform::HidrawSystem::SkippedNode& node, bool json) {
    if (json) {
        std::printf("{\"node\":%s,\"skipped\":true,\"reason\":%s}\n", JsonString(node.node).c_str(),
                    JsonString(node.reason).c_str());
    } else {
        std::printf("%s\n  skipped     %s\n", node.node.c_str(), node.reason.c_str());
    }
}

int Usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s [--json] [--sysfs ROOT] [--dev DIR]\n"
                 "  Lists every HID interface (one per top-level collection) and whether the\n"
                 "  update tool's discovery accepts it.\n"
                 "  --json        one JSON object per line per interface\n"
                 "  --sysfs ROOT  sysfs root holding class/hidraw (default /sys)\n"
                 "  --dev DIR     directory of the hidraw device nodes (default /dev)\n",
                 program);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    std::string sysfs = "/sys";
    std::string dev = "/dev";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--json") {
            json = true;
        } else if ((arg == "--sysfs" || arg == "--dev") && i + 1 < argc) {
            (arg == "--sysfs" ? sysfs : dev) = argv[++i];
        } else {
            return Usage(argv[0]);
        }
    }
    qtc::platform::HidrawSystem hid(sysfs, dev);
    const auto paths = hid.ListInterfaces();
    if (!paths) {
        std::fprintf(stderr, "cannot list HID interfaces under %s/class/hidraw\n", sysfs.c_str());
        return 1;
    }
    int accepted = 0;
    for (const auto& path : *paths) {
        const auto verdict = qtc::transport::ExamineInterface(hid, path);
        accepted += verdict.step == DiscoveryStep::kAccepted;
        const auto place = hid.PlaceOf(path);
        json ? PrintJson(path, place, verdict) : PrintText(path, place, verdict);
    }
    const auto skipped = hid.SkippedNodes();
    for (const auto& node : skipped) PrintSkipped(node, json);
    if (!json) {
        std::printf("%zu interface(s), %d accepted by discovery", paths->size(), accepted);
        if (!skipped.empty()) std::printf(", %zu node(s) without any", skipped.size());
        std::printf("\n");
        if (paths->empty()) std::printf("no HID interfaces (is hidraw loaded?)\n");
    }
    return 0;
}
