#include "sim/scenario.h"

#include <charconv>
#include <functional>
#include <limits>
#include <map>

#include "qtc/settings.h"

namespace qtc::sim {

// The header gives `guard` no default, so it is filled here; a "guard" item later overwrites all
// three bytes.
Scenario::Scenario() : guard(settings::kInvalidateGuard) {}

namespace {

// Returns a view into the caller's text, which must outlive the result. Blanks inside the text
// stay, so "name=My Pad" keeps its space.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Succeeds only when from_chars consumes the text to its end, so "12x" and " 12" both fail. A
// value too large for T fails instead of wrapping, as 300 does for a std::uint8_t. After a failure
// `out` may already have been written: "12x" leaves 12 in it.
template <typename T>
bool ParseNumber(std::string_view s, T& out, int base = 10) {
    if (s.empty()) return false;
    const auto* end = s.data() + s.size();
    const auto [ptr, ec] = std::from_chars(s.data(), end, out, base);
    return ec == std::errc() && ptr == end;
}

// True for empty text, so callers settle the length themselves.
bool IsHex(std::string_view s) {
    for (char c : s) {
        const bool digit =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit) return false;
    }
    return true;
}

// The length is exact, so 0x1FF has to be written "01FF".
bool ParseHex16(std::string_view s, std::uint16_t& out) {
    return s.size() == 4 && IsHex(s) && ParseNumber(s, out, 16);
}

// "HH:HH:..." with exactly `bytes.size()` bytes.
template <std::size_t N>
bool ParseHexBytes(std::string_view s, std::array<std::uint8_t, N>& bytes) {
    // For N = 2, "81:02" gives 0x81 and then 0x02. A colon is required between bytes but not taken
    // after the last one, so "81:02:" fails the final empty check. Bytes read before an error stay
    // written.
    for (std::size_t i = 0; i < N; ++i) {
        if (s.size() < 2 || !IsHex(s.substr(0, 2)) || !ParseNumber(s.substr(0, 2), bytes[i], 16)) {
            return false;
        }
        s.remove_prefix(2);
        if (i + 1 < N) {
            if (s.empty() || s.front() != ':') return false;
            s.remove_prefix(1);
        }
    }
    return s.empty();
}

// "800ms" or "2s", in protocol milliseconds.
bool ParseDuration(std::string_view s, platform::Millis& out) {
    std::uint64_t factor = 1;
    // "ms" has to be tested first: "800ms" also ends in "s", and stripping just that would leave
    // "800m", which is no number.
    if (s.ends_with("ms")) {
        s.remove_suffix(2);
    } else if (s.ends_with("s")) {
        s.remove_suffix(1);
        factor = 1000;
    } else {
        return false;
    }
    std::uint64_t value = 0;
    // Dividing the limit keeps the check itself from overflowing, which multiplying the value
    // first could not. "2s" passes as 2 * 1000 = 2000. Zero is accepted here; TouchStream refuses
    // it separately.
    if (!ParseNumber(s, value) || value > std::numeric_limits<platform::Millis>::max() / factor) {
        return false;
    }
    out = static_cast<platform::Millis>(value * factor);
    return true;
}

// "", "@K", "@K*N" or "*N", K and N from 1.
bool ParseTrigger(std::string_view s, Trigger& out) {
    // The default, first 1 and count 0, hits each occurrence, which is what empty text means.
    // "@17" hits the 17th alone, "@17*3" the 17th to 19th, and "*3" the first three.
    out = Trigger{};
    if (s.empty()) return true;
    if (s.front() == '@') {
        s.remove_prefix(1);
        const auto star = s.find('*');
        if (!ParseNumber(s.substr(0, star), out.first) || out.first == 0) return false;
        if (star == std::string_view::npos) {
            out.count = 1;
            return true;
        }
        s.remove_prefix(star);
    }
    if (s.front() != '*') return false;
    s.remove_prefix(1);
    // An explicit 0 is refused because Trigger reads a count of 0 as no end, so "*0" would hit
    // everything instead of nothing.
    return ParseNumber(s, out.count) && out.count > 0;
}

// "45" or "3A01", then a trigger.
bool ParseCommandFault(std::string_view s, CommandFault& out) {
    // The leading hex digits mark where the trigger begins, as neither '@' nor '*' is one:
    // "3A01@17" has four digits and leaves "@17".
    std::size_t digits = 0;
    while (digits < s.size() && IsHex(s.substr(digits, 1))) ++digits;
    if (digits != 2 && digits != 4) return false;
    // The result needs no check: both characters are known to be hex digits, and two of them fit a
    // byte.
    ParseNumber(s.substr(0, 2), out.key.command, 16);
    out.key.sub.reset();
    if (digits == 4) {
        std::uint8_t sub = 0;
        ParseNumber(s.substr(2, 2), sub, 16);
        out.key.sub = sub;
    }
    return ParseTrigger(s.substr(digits), out.when);
}

// Takes printable ASCII only and leaves `out` alone on failure. Empty text passes.
bool ParseText(std::string_view s, std::string& out) {
    if (s.size() > kMaxTextLength) return false;
    for (unsigned char c : s) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    out = std::string(s);
    return true;
}

// Apply hands these out as bare pointers that ParseScenario reads after the call, so they need
// static lifetime, as string literals have.
constexpr const char* kTriggerForm = "expected nothing, @K, @K*N or *N (K and N from 1)";
constexpr const char* kCommandForm =
    "expected a command like 45 or 3A01, then nothing, @K, @K*N or *N (K and N from 1)";
constexpr const char* kTextForm = "expected printable text of at most 61 characters";
constexpr const char* kDurationForm = "expected a duration like 800ms";
constexpr const char* kProductForm = "expected a 4-digit hex ID like 15FF";

// Applies one item's value; returns the expectation text when the value is bad.
using Apply = std::function<const char*(std::string_view value, Scenario&)>;

// The member pointer is bound when the table is built, and the Scenario to fill arrives with each
// call, so one parser serves several fields.
Apply Text(std::string Scenario::*field) {
    return [field](std::string_view v, Scenario& s) -> const char* {
        return ParseText(v, s.*field) ? nullptr : kTextForm;
    };
}

Apply Id(std::uint16_t Scenario::*field) {
    return [field](std::string_view v, Scenario& s) -> const char* {
        return ParseHex16(v, s.*field) ? nullptr : kProductForm;
    };
}

Apply Duration(platform::Millis Scenario::*field) {
    return [field](std::string_view v, Scenario& s) -> const char* {
        return ParseDuration(v, s.*field) ? nullptr : kDurationForm;
    };
}

// Parses into locals and writes both fields only once the whole value is good. "10ms*5" gives
// period 10 and count 5; "10ms" leaves the count at 0, which means endless, so an explicit "*0" is
// refused. A zero period would mean no stream and is refused too.
Apply TouchStream(platform::Millis Scenario::*period_field, std::uint32_t Scenario::*count_field) {
    return [period_field, count_field](std::string_view v, Scenario& s) -> const char* {
        const auto star = v.find('*');
        platform::Millis period = 0;
        std::uint32_t count = 0;
        if (!ParseDuration(v.substr(0, star), period) || period == 0 ||
            (star != std::string_view::npos &&
             (!ParseNumber(v.substr(star + 1), count) || count == 0))) {
            return "expected a period like 10ms, then nothing or *N (N from 1)";
        }
        s.*period_field = period;
        s.*count_field = count;
        return nullptr;
    };
}

// Appends, so "drop=45,drop=3A01@17" leaves two faults in the list.
Apply Faults(std::vector<CommandFault> Scenario::*field) {
    return [field](std::string_view v, Scenario& s) -> const char* {
        CommandFault fault;
        if (!ParseCommandFault(v, fault)) return kCommandForm;
        (s.*field).push_back(fault);
        return nullptr;
    };
}

// Replaces an earlier trigger for the same field. An empty value still sets the field, with a
// trigger that hits each occurrence.
Apply Flag(std::optional<Trigger> Scenario::*field) {
    return [field](std::string_view v, Scenario& s) -> const char* {
        Trigger when;
        if (!ParseTrigger(v, when)) return kTriggerForm;
        s.*field = when;
        return nullptr;
    };
}

// One line an item: a table, read down, not a function to split.
// NOLINTNEXTLINE(readability-function-size)
const std::map<std::string_view, Apply>& Items() {
    static const std::map<std::string_view, Apply> items{
        {"version", Text(&Scenario::version)},
        {"newversion", Text(&Scenario::new_version)},
        {"e", Text(&Scenario::string_e)},
        {"f", Text(&Scenario::string_f)},
        {"name", Text(&Scenario::name)},
        {"uniq", Text(&Scenario::unique_id)},
        {"serial", Text(&Scenario::unique_id)},
        {"place", Text(&Scenario::place)},
        {"sharedplace",
         [](std::string_view v, Scenario& s) -> const char* {
             if (!v.empty()) return "takes no value";
             s.shared_place = true;
             return nullptr;
         }},
        {"vid", Id(&Scenario::vendor_id)},
        {"pid", Id(&Scenario::app_product_id)},
        {"loaderpid", Id(&Scenario::loader_product_id)},
        {"mode",
         [](std::string_view v, Scenario& s) -> const char* {
             if (v == "app") {
                 s.start_in_loader = false;
             } else if (v == "loader") {
                 s.start_in_loader = true;
             } else {
                 return "expected app or loader";
             }
             return nullptr;
         }},
        {"loaderversion",
         [](std::string_view v, Scenario& s) -> const char* {
             const auto dot = v.find('.');
             if (dot == std::string_view::npos || !ParseNumber(v.substr(0, dot), s.loader_major) ||
                 !ParseNumber(v.substr(dot + 1), s.loader_minor)) {
                 return "expected two numbers of 0 to 255 like 1.7";
             }
             return nullptr;
         }},
        {"setting",
         [](std::string_view v, Scenario& s) -> const char* {
             return ParseHexBytes(v, s.setting) ? nullptr : "expected two hex bytes like 81:02";
         }},
        {"guard",
         [](std::string_view v, Scenario& s) -> const char* {
             return ParseHexBytes(v, s.guard) ? nullptr : "expected three hex bytes like 5A:A5:3C";
         }},
        {"restart", Duration(&Scenario::restart_ms)},
        {"lateby", Duration(&Scenario::late_by_ms)},
        {"slowby", Duration(&Scenario::slow_by_ms)},
        {"resetleave", Duration(&Scenario::reset_leave_ms)},
        {"replug", Duration(&Scenario::replug_ms)},
        {"touch", TouchStream(&Scenario::touch_period_ms, &Scenario::touch_count)},
        {"digitouch",
         TouchStream(&Scenario::digitizer_touch_period_ms, &Scenario::digitizer_touch_count)},
        {"linger", Duration(&Scenario::linger_ms)},
        {"drop", Faults(&Scenario::drop)},
        {"wrongsub",
         [](std::string_view v, Scenario& s) -> const char* {
             CommandFault fault;
             // Only replies awaited by sub-code can be answered with the wrong one.
             if (!ParseCommandFault(v, fault) ||
                 (fault.key.command != 0x39 && fault.key.command != 0x3A)) {
                 return "expected a command with a sub-code like 3900 or 3A01, then nothing, "
                        "@K, @K*N or *N (K and N from 1)";
             }
             s.wrong_sub.push_back(fault);
             return nullptr;
         }},
        {"late", Faults(&Scenario::late)},
        {"leave", Faults(&Scenario::leave)},
        {"unplug", Faults(&Scenario::unplug)},
        {"writefail", Faults(&Scenario::write_fail)},
        {"slowreply", Faults(&Scenario::slow_reply)},
        {"badecho", Flag(&Scenario::bad_echo)},
        {"erasefail", Flag(&Scenario::erase_fail)},
        {"checkfail", Flag(&Scenario::check_fail)},
        {"noreturn", Flag(&Scenario::no_return)},
        {"wrongmode", Flag(&Scenario::wrong_mode)},
        {"slow",
         [](std::string_view v, Scenario& s) -> const char* {
             SlowRestart slow;
             const auto mark = v.find_first_of("@*");
             if (!ParseDuration(v.substr(0, mark), slow.delay_ms) ||
                 (mark != std::string_view::npos && !ParseTrigger(v.substr(mark), slow.when))) {
                 return "expected a duration like 70s, then nothing, @K, @K*N or *N (K and N "
                        "from 1)";
             }
             s.slow.push_back(slow);
             return nullptr;
         }},
    };
    return items;
}

}  // namespace

ParsedScenario ParseScenario(std::string_view text) {
    Scenario scenario;
    if (Trim(text).empty()) return {scenario, {}};
    for (;;) {
        const auto comma = text.find(',');
        const auto item = Trim(text.substr(0, comma));
        const auto eq = item.find('=');
        const auto name = Trim(item.substr(0, eq));
        const auto value =
            eq == std::string_view::npos ? std::string_view{} : Trim(item.substr(eq + 1));
        const auto bad = [&](std::string_view why) {
            return ParsedScenario{
                std::nullopt, "bad scenario item '" + std::string(item) + "': " + std::string(why)};
        };
        if (item.empty()) return bad("empty item");
        const auto found = Items().find(name);
        if (found == Items().end()) return bad("unknown item '" + std::string(name) + "'");
        const bool flag = name == "badecho" || name == "erasefail" || name == "checkfail" ||
                          name == "noreturn" || name == "wrongmode" || name == "sharedplace";
        if (eq == std::string_view::npos && !flag)
            return bad("expected " + std::string(name) + "=...");
        if (const char* why = found->second(value, scenario)) {
            return bad(why);
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return {scenario, {}};
}

}  // namespace qtc::sim
