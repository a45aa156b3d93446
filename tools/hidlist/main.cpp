// qtc3300-hidlist: lists every HID interface (top-level collection) the way the update
// tool's discovery sees it, with its IDs, product string and capabilities, and tells for
// each whether discovery takes it and, if not, why; nodes that offer no interface at all
// are listed with the reason. What a technician runs first when no controller is found.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/hidraw_system.h"
#include "platform/services.h"
#include "platform/system.h"
#include "platform/translation.h"
#include "qtc/settings.h"
#include "qtc/version.h"
#include "transport/discovery.h"

namespace {

using qtc::transport::DiscoveryStep;
using qtc::transport::DiscoveryVerdict;

std::string Hex4(unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", value & 0xFFFF);
    return buf;
}

// The length of the UTF-8 sequence at the start of `text`, or 0 where it is not one. Only
// what a terminal shows as text counts: C1 controls (U+0080..U+009F) do not.
std::size_t Utf8Length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        cp = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp < 0xA0) return 0;
    return n;
}

// Every text here may come from a device (its product string, the names of its sysfs
// entries): a control character or a byte that is not UTF-8 is written as an escape, so
// that a device cannot move the cursor, clear the screen or retitle the terminal. `code`
// writes one such byte; `json` also escapes the quote and the backslash.
template <typename Code>
std::string Escaped(std::string_view text, Code code, bool json = false) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            if (json && (c == '"' || c == '\\')) out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (const std::size_t n = Utf8Length(text.substr(i)); n > 0) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            out += code(c);
            ++i;
        }
    }
    return out;
}

std::string Shown(std::string_view text) {
    return Escaped(text, [](unsigned char c) -> std::string {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02X", c);
        return buf;
    });
}

std::string JsonString(std::string_view text) {
    const auto code = [](unsigned char c) -> std::string {
        switch (c) {
            case '\n':
                return "\\n";
            case '\r':
                return "\\r";
            case '\t':
                return "\\t";
            default: {
                // A byte that is not UTF-8 stands for the code point of its value.
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                return buf;
            }
        }
    };
    // Appended, not "\"" + ... + "\"": GCC 12 warns (-Wrestrict) on that at -O3.
    std::string out = "\"";
    out += Escaped(text, code, true);
    out += '"';
    return out;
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
        "\"report_ids\":%s,\"accepted\":%s,\"step\":%d,\"reason\":%s,\"place\":%s,"
        "\"serial\":%s}\n",
        JsonString(path).c_str(), known ? JsonString(Hex4(v.attributes.vendor_id)).c_str() : "null",
        known ? JsonString(Hex4(v.attributes.product_id)).c_str() : "null",
        JsonString(v.product_name).c_str(),
        v.has_caps ? JsonString(Hex4(v.caps.usage_page)).c_str() : "null",
        v.has_caps ? JsonString(Hex4(v.caps.usage)).c_str() : "null", v.caps.input_report_length,
        v.caps.output_report_length, v.caps.feature_report_length, ReportIds(v, true).c_str(),
        v.step == DiscoveryStep::kAccepted ? "true" : "false", static_cast<int>(v.step),
        JsonString(v.reason).c_str(), JsonString(place).c_str(),
        v.serial ? JsonString(*v.serial).c_str() : "null");
}

void PrintText(const std::string& path, const std::string& place, const DiscoveryVerdict& v) {
    std::printf("%s\n", Shown(path).c_str());
    if (KnowsAttributes(v)) {
        std::printf(QTC_TR("  device      %s:%s \"%s\"\n"), Hex4(v.attributes.vendor_id).c_str(),
                    Hex4(v.attributes.product_id).c_str(), Shown(v.product_name).c_str());
        // Appended, not "\"" + ... + "\"": GCC 12 warns (-Wrestrict) on that at -O3.
        std::string serial = "\"";
        if (v.serial) {
            serial += Shown(*v.serial);
            serial += '"';
        }
        std::printf(QTC_TR("  serial      %s\n"), v.serial ? serial.c_str() : QTC_TR("none"));
    }
    if (v.has_caps) {
        std::printf(QTC_TR("  collection  usage page %s usage %s, report IDs %s\n"),
                    Hex4(v.caps.usage_page).c_str(), Hex4(v.caps.usage).c_str(),
                    ReportIds(v, false).c_str());
        std::printf(QTC_TR("  reports     input %u, output %u, feature %u bytes\n"),
                    v.caps.input_report_length, v.caps.output_report_length,
                    v.caps.feature_report_length);
    }
    if (v.step == DiscoveryStep::kAccepted) {
        std::printf("%s", QTC_TR("  discovery   accepted\n"));
    } else {
        std::printf(QTC_TR("  discovery   dropped: %s\n"), Shown(v.reason).c_str());
    }
    std::printf(QTC_TR("  place       %s\n"),
                place.empty() ? QTC_TR("unknown") : Shown(place).c_str());
}

void PrintSkipped(const qtc::platform::HidrawSystem::SkippedNode& node, bool json) {
    if (json) {
        std::printf("{\"node\":%s,\"skipped\":true,\"reason\":%s}\n", JsonString(node.node).c_str(),
                    JsonString(node.reason).c_str());
    } else {
        std::printf(QTC_TR("%s\n  skipped     %s\n"), Shown(node.node).c_str(),
                    Shown(node.reason).c_str());
    }
}

constexpr const char* kUsage = QTC_TR_NOOP(
    "usage: qtc3300-hidlist [--json] [--sysfs ROOT] [--dev DIR]\n"
    "  Lists every HID interface (one per top-level collection) and whether the\n"
    "  update tool's discovery accepts it.\n"
    "  --json        one JSON object per line per interface\n"
    "  --sysfs ROOT  sysfs root holding class/hidraw (default /sys)\n"
    "  --dev DIR     directory of the hidraw device nodes (default /dev)\n"
    "  --help, -h    this text\n"
    "  --version     the program's version\n"
    "exit status: 0 listed (whether or not any interface is accepted), 1 the interfaces\n"
    "cannot be listed (or ROOT or DIR is no folder), 2 usage error (the message names the\n"
    "bad argument)\n");

// A usage error: what is wrong, then the usage, on standard error.
int Usage(const std::string& why) {
    std::fprintf(stderr, "qtc3300-hidlist: %s\n%s", Shown(why).c_str(), QTC_TR(kUsage));
    return 2;
}

struct Arguments {
    bool json = false;
    std::optional<std::string> sysfs;
    std::optional<std::string> dev;
};

// The arguments, or the usage error's text in `why`.
std::optional<Arguments> Parse(int argc, char** argv, std::string& why) {
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--json") {
            args.json = true;
            continue;
        }
        if (arg != "--sysfs" && arg != "--dev") {
            why = (arg.starts_with("-") ? "unknown option '" : "unexpected argument '") +
                  std::string(arg) + "'";
            return std::nullopt;
        }
        auto& field = arg == "--sysfs" ? args.sysfs : args.dev;
        if (i + 1 >= argc || argv[i + 1][0] == '\0') {
            why = "option '" + std::string(arg) + "' needs a folder";
            return std::nullopt;
        }
        if (field) {
            why = "option '" + std::string(arg) + "' is given twice";
            return std::nullopt;
        }
        field = argv[++i];
    }
    return args;
}

// A root or node folder named that is not there is a mistake in the command, not a machine
// without hidraw.
bool IsFolder(const std::string& path, const char* option) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return true;
    std::fprintf(
        stderr, "qtc3300-hidlist: %s %s: %s\n", option, Shown(path).c_str(),
        std::filesystem::exists(path, ec) ? QTC_TR("not a folder") : QTC_TR("no such folder"));
    return false;
}

// The interface paths name the node directory, and only absolute ones are taken back.
std::string Absolute(const std::string& dir) {
    std::error_code ec;
    const auto path = std::filesystem::absolute(dir, ec);
    if (ec) return dir;
    std::string out = path.lexically_normal().string();
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    qtc::platform::OpenMissingStandardDescriptors();
    qtc::platform::UseOperatorLanguage();
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(QTC_TR(kUsage), stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("qtc3300-hidlist %s\n", qtc::settings::kProgramVersion.data());
            return 0;
        }
    }
    std::string why;
    const auto args = Parse(argc, argv, why);
    if (!args) return Usage(why);
    const bool json = args->json;
    std::string sysfs = args->sysfs.value_or("/sys");
    std::string dev = args->dev.value_or("/dev");
    if (!IsFolder(sysfs, "--sysfs") || !IsFolder(dev, "--dev")) return 1;
    sysfs = Absolute(sysfs);
    dev = Absolute(dev);
    qtc::platform::HidrawSystem hid(sysfs, dev);
    const auto paths = hid.ListInterfaces();
    if (!paths) {
        std::fprintf(stderr, QTC_TR("cannot list HID interfaces under %s/class/hidraw\n"),
                     Shown(sysfs).c_str());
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
        std::printf(QTC_TR("%zu interface(s), %d accepted by discovery"), paths->size(), accepted);
        if (!skipped.empty()) std::printf(QTC_TR(", %zu node(s) without any"), skipped.size());
        std::printf("\n");
        if (paths->empty()) std::printf("%s", QTC_TR("no HID interfaces (is hidraw loaded?)\n"));
    }
    return 0;
}
