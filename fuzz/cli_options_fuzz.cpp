// libFuzzer target for the terminal front end's option parser; the input is the arguments,
// separated by NUL bytes. Besides crashes: every invocation gives options or an error, an
// error is printable as it stands (every value escaped), what is taken keeps the table's
// exclusions, and --json is known from the arguments whatever else is wrong.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ui/cli/options.h"

using namespace qtc::ui::cli;

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

bool Printable(std::string_view text) {
    for (const unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

void CheckTaken(const Options& o) {
    Check(o.time_scale >= 1 && o.time_scale <= 1000);
    if (o.help || o.version) return;
    Check(!(o.list && (o.device || o.result_file)));
    Check(!(o.check && (o.list || o.history || o.result_file)));
    Check(!(o.all && (o.device || o.list || o.result_file)));
    Check(!(o.history &&
            (o.emulate || o.list || o.device || o.all || o.result_file || o.record || o.yes)));
    Check(!o.device || !o.device->empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args = {"qtc3300-fwupdate-cli"};
    for (std::size_t at = 0; at <= text.size();) {
        const auto end = std::min(text.find('\0', at), text.size());
        args.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    const int argc = static_cast<int>(argv.size());

    const auto parsed = ParseOptions(argc, argv.data(), (size & 1) != 0);
    Check(parsed.options.has_value() == parsed.error.empty());
    Check(parsed.json == WantsJson(argc, argv.data()));
    if (parsed.json) {
        bool named = false;
        for (const auto& a : args) named = named || a == "--json";
        Check(named);
    }
    if (!parsed.options) {
        Check(Printable(parsed.error));
        return 0;
    }
    CheckTaken(*parsed.options);
    Check(parsed.options->json == parsed.json);
    // Asking for the help as well never turns a taken invocation into an error.
    argv.push_back("--help");
    Check(ParseOptions(argc + 1, argv.data(), (size & 1) != 0).options.has_value());
    return 0;
}
