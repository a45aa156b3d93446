// libFuzzer target for the emulator's scenario text. Besides crashes: a text gives either a
// scenario or an error that names the bad item, a whole text is accepted exactly when each
// of its items is accepted alone, later items override earlier ones, and what is accepted
// stays within what the emulator can put in a reply.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sim/scenario.h"

using namespace qtc::sim;

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

bool Printable(const std::string& text) {
    if (text.size() > kMaxTextLength) return false;
    for (const unsigned char c : text) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

bool Blank(std::string_view s) {
    return s.find_first_not_of(" \t") == std::string_view::npos;
}

void CheckTriggers(const std::vector<CommandFault>& faults) {
    for (const auto& f : faults) Check(f.when.first >= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ParsedScenario parsed = ParseScenario(text);
    Check(parsed.scenario.has_value() == parsed.error.empty());
    if (!parsed.scenario) {
        Check(parsed.error.starts_with("bad scenario item '"));
    } else {
        const Scenario& s = *parsed.scenario;
        for (const std::string* t :
             {&s.version, &s.new_version, &s.string_e, &s.string_f, &s.name, &s.unique_id}) {
            Check(Printable(*t));
        }
        for (const auto* faults :
             {&s.drop, &s.wrong_sub, &s.late, &s.leave, &s.unplug, &s.write_fail, &s.slow_reply}) {
            CheckTriggers(*faults);
        }
        for (const auto& slow : s.slow) Check(slow.when.first >= 1);
    }
    if (Blank(text)) {
        Check(parsed.scenario.has_value());
        return 0;
    }

    // Item by item: accepted as a whole exactly when every item is accepted on its own (an
    // empty item never is).
    bool every_item = true;
    std::string_view rest = text;
    for (;;) {
        const auto comma = rest.find(',');
        const auto item = rest.substr(0, comma);
        if (Blank(item) || !ParseScenario(item).scenario) every_item = false;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    Check(every_item == parsed.scenario.has_value());

    if (parsed.scenario) {
        const auto later = ParseScenario(std::string(text) + ",version=9.876,e=later");
        Check(later.scenario.has_value());
        Check(later.scenario->version == "9.876" && later.scenario->string_e == "later");
        Check(later.scenario->string_f == parsed.scenario->string_f);
    }
    return 0;
}
