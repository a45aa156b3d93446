#include "app/history.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "platform/json_reader.h"
#include "platform/json_text.h"

namespace qtc::app {
namespace {

// Keeps "absent" apart from "empty": no text is written as null and an empty one as \"\", and
// OptionalText reads the two back as different.
std::string JsonOrNull(const std::optional<std::string>& text) {
    return text ? platform::JsonString(*text) : std::string("null");
}

// Pads to four digits, so 0x1F becomes "001F"; HexId accepts no other length.
std::string Hex4(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

using Value = platform::JsonValue;

// A history line as every version wrote it; a name given twice is read as its last.
std::optional<Value> ReadLine(std::string_view line) {
    platform::JsonRules rules;
    rules.max_depth = 16;
    rules.duplicate_names = true;
    rules.raw_controls = true;
    rules.loose_numbers = true;
    return platform::ReadJson(line, rules);
}

// A number's value; every number read has one.
double NumberOf(const Value& value) {
    return std::strtod(value.text.c_str(), nullptr);
}

std::string TextOf(const Value& object, std::string_view name) {
    const Value* v = object.Member(name);
    return v && v->Is(Value::Type::kString) ? v->text : std::string();
}

std::optional<std::string> OptionalText(const Value& object, std::string_view name) {
    const Value* v = object.Member(name);
    if (!v || !v->Is(Value::Type::kString)) return std::nullopt;
    return v->text;
}

std::optional<std::uint16_t> HexId(const Value& object, std::string_view name) {
    const auto text = OptionalText(object, name);
    // The other half of Hex4: "F1E3" reads back as 0xF1E3, and a text of another length counts as
    // no ID.
    if (!text || text->size() != 4) return std::nullopt;
    unsigned value = 0;
    if (std::sscanf(text->c_str(), "%4x", &value) != 1) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The controller as found and its firmware before and after.
void ReadController(const Value& o, HistoryEntry& e) {
    e.end = TextOf(o, "end");
    e.path = TextOf(o, "path");
    e.place = TextOf(o, "place");
    e.vendor_id = HexId(o, "vendor_id");
    e.product_id = HexId(o, "product_id");
    e.string_e = TextOf(o, "string_e");
    e.string_f = TextOf(o, "string_f");
    e.version_before = TextOf(o, "version_before");
    e.version_after = TextOf(o, "version_after");
}

// The strings of an array; anything else in it is passed over.
std::vector<std::string> StringsOf(const Value* list) {
    std::vector<std::string> strings;
    if (!list || !list->Is(Value::Type::kArray)) return strings;
    for (const auto& text : list->items)
        if (text.Is(Value::Type::kString)) strings.push_back(text.text);
    return strings;
}

std::vector<HistoryEntry::Attempt> AttemptsOf(const Value& o) {
    std::vector<HistoryEntry::Attempt> all;
    const Value* attempts = o.Member("attempts");
    if (!attempts || !attempts->Is(Value::Type::kArray)) return all;
    for (const auto& item : attempts->items) {
        HistoryEntry::Attempt attempt;
        attempt.status = TextOf(item, "status");
        attempt.log = StringsOf(item.Member("log"));
        attempt.reason = TextOf(item, "reason");
        all.push_back(std::move(attempt));
    }
    return all;
}

// An exit status is a whole number an int holds; anything else is no status.
std::optional<int> ExitStatusOf(const Value& o) {
    const Value* status = o.Member("exit_status");
    if (!status || !status->Is(Value::Type::kNumber)) return std::nullopt;
    const double number = NumberOf(*status);
    if (std::isfinite(number) && number == std::floor(number) && number >= -2147483648.0 &&
        number <= 2147483647.0)
        return static_cast<int>(number);
    return std::nullopt;
}

// What the run left behind: its reason, the result file, sleep held off, suspends.
void ReadEnding(const Value& o, HistoryEntry& e) {
    e.reason = TextOf(o, "reason");
    e.left = OptionalText(o, "left");
    e.result_file = OptionalText(o, "result_file");
    e.result_file_error = OptionalText(o, "result_file_error");
    if (const Value* held = o.Member("sleep_held");
        held && (held->Is(Value::Type::kTrue) || held->Is(Value::Type::kFalse)))
        e.sleep_held = held->Is(Value::Type::kTrue);
    if (const Value* suspends = o.Member("suspends");
        suspends && suspends->Is(Value::Type::kNumber)) {
        const double number = NumberOf(*suspends);
        if (number >= 0 && number <= 1e6 && number == std::floor(number))
            e.suspends = static_cast<unsigned>(number);
    }
}

// Which run, program and image wrote the line.
void ReadRun(const Value& o, HistoryEntry& e) {
    e.run = TextOf(o, "run");
    e.serial = OptionalText(o, "serial");
    e.program_version = TextOf(o, "program_version");
    e.host = OptionalText(o, "host");
    e.image_sha256 = TextOf(o, "image_sha256");
    if (const Value* emulated = o.Member("emulated"); emulated && emulated->Is(Value::Type::kTrue))
        e.emulated = true;
    e.step = OptionalText(o, "step");
}

}  // namespace

HistoryLineParts HistoryLineAround(const HistoryEntry& e) {
    std::string attempts = "[";
    for (const auto& attempt : e.attempts) {
        if (attempts.size() > 1) attempts += ',';
        attempts += "{\"status\":" + platform::JsonString(attempt.status) + ",\"log\":[";
        for (std::size_t i = 0; i < attempt.log.size(); ++i) {
            if (i > 0) attempts += ',';
            attempts += platform::JsonString(attempt.log[i]);
        }
        attempts += ']';
        if (!attempt.reason.empty())
            attempts += ",\"reason\":" + platform::JsonString(attempt.reason);
        attempts += '}';
    }
    attempts += ']';
    HistoryLineParts parts;
    parts.head = "{\"start\":" + platform::JsonString(e.start) + ",\"end\":";
    parts.middle =
        ",\"run\":" + platform::JsonString(e.run) +
        ",\"emulated\":" + (e.emulated ? "true" : "false") + ",\"step\":" + JsonOrNull(e.step) +
        ",\"place\":" + platform::JsonString(e.place) +
        ",\"path\":" + platform::JsonString(e.path) +
        ",\"vendor_id\":" + (e.vendor_id ? platform::JsonString(Hex4(*e.vendor_id)) : "null") +
        ",\"product_id\":" + (e.product_id ? platform::JsonString(Hex4(*e.product_id)) : "null") +
        ",\"string_e\":" + platform::JsonString(e.string_e) +
        ",\"string_f\":" + platform::JsonString(e.string_f) +
        ",\"version_before\":" + platform::JsonString(e.version_before) +
        ",\"version_after\":" + platform::JsonString(e.version_after) +
        ",\"attempts\":" + attempts +
        ",\"sleep_held\":" + (e.sleep_held ? (*e.sleep_held ? "true" : "false") : "null") +
        ",\"suspends\":" + std::to_string(e.suspends) + ",\"serial\":" + JsonOrNull(e.serial) +
        ",\"program_version\":" + platform::JsonString(e.program_version) +
        ",\"host\":" + JsonOrNull(e.host) +
        ",\"image_sha256\":" + platform::JsonString(e.image_sha256) +
        ",\"outcome\":" + platform::JsonString(e.outcome) + ",\"exit_status\":";
    parts.tail =
        ",\"left\":" + JsonOrNull(e.left) + ",\"result_file\":" + JsonOrNull(e.result_file) +
        ",\"result_file_error\":" + JsonOrNull(e.result_file_error) +
        (e.reason.empty() ? std::string() : ",\"reason\":" + platform::JsonString(e.reason)) + "}";
    return parts;
}

std::string HistoryLine(const HistoryEntry& e) {
    const HistoryLineParts parts = HistoryLineAround(e);
    return parts.head + platform::JsonString(e.end) + parts.middle +
           (e.exit_status ? std::to_string(*e.exit_status) : "null") + parts.tail;
}

std::optional<HistoryEntry> ParseHistoryLine(std::string_view line) {
    auto document = ReadLine(line);
    if (!document || !document->Is(Value::Type::kObject)) return std::nullopt;
    const Value& o = *document;
    HistoryEntry e;
    e.outcome = TextOf(o, "outcome");
    e.start = TextOf(o, "start");
    if (e.outcome.empty() || e.start.empty()) return std::nullopt;
    ReadController(o, e);
    e.attempts = AttemptsOf(o);
    e.exit_status = ExitStatusOf(o);
    ReadEnding(o, e);
    ReadRun(o, e);
    return e;
}

std::string NewRunId() {
    std::random_device source;
    std::uint64_t bits = source();
    bits = bits << 32 ^ source();
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    return text;
}

std::vector<HistoryRecord> ReadHistory(std::string_view text) {
    std::vector<HistoryRecord> all;
    std::size_t line_number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++line_number;
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
        all.push_back({line_number, line, ParseHistoryLine(line), false});
    }
    std::set<std::string, std::less<>> ended;
    std::map<std::string, std::size_t, std::less<>> last_in_progress;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& entry = all[i].entry;
        if (!entry || entry->run.empty()) continue;
        if (entry->outcome == kInProgress)
            last_in_progress[entry->run] = i;
        else
            ended.insert(entry->run);
    }
    std::vector<HistoryRecord> shown;
    for (std::size_t i = 0; i < all.size(); ++i) {
        HistoryRecord& record = all[i];
        if (record.entry && record.entry->outcome == kInProgress) {
            const auto last = last_in_progress.find(record.entry->run);
            if (record.entry->run.empty() || ended.contains(record.entry->run) ||
                last == last_in_progress.end() || last->second != i)
                continue;
            record.interrupted = true;
        }
        shown.push_back(std::move(record));
    }
    return shown;
}

using platform::Shown;

namespace {

// The first line: when, and how it ended.
std::string OutcomeText(const HistoryEntry& e) {
    std::string text;
    if (e.outcome == kInProgress) {
        // Its end never came: a kill, a crash or a power loss.
        text = Shown(e.start) + " to ?  interrupted";
        if (e.step) text += " during " + Shown(*e.step);
    } else {
        text = Shown(e.start) + " to " + Shown(e.end) + "  " + Shown(e.outcome);
    }
    if (e.exit_status) text += " (exit status " + std::to_string(*e.exit_status) + ")";
    return text;
}

std::string ControllerText(const HistoryEntry& e) {
    std::string text = "\n  controller " + Shown(e.path);
    if (!e.place.empty()) text += " at " + Shown(e.place);
    if (e.vendor_id && e.product_id)
        text += " (" + Hex4(*e.vendor_id) + ":" + Hex4(*e.product_id) + ")";
    if (e.emulated) text += ", emulated";
    if (e.host) text += "\n  host " + Shown(*e.host);
    return text;
}

std::string FirmwareText(const HistoryEntry& e) {
    std::string text = "\n  firmware " + Shown(e.version_before) + " -> ";
    text +=
        e.version_after.empty() ? std::string("none (in its boot loader)") : Shown(e.version_after);
    if (!e.string_e.empty() || !e.string_f.empty())
        text += ", identification \"" + Shown(e.string_e) + "\" \"" + Shown(e.string_f) + "\"";
    text += "\n";
    if (!e.image_sha256.empty()) text += "  built-in image sha256 " + Shown(e.image_sha256) + "\n";
    return text;
}

std::string AttemptsText(const HistoryEntry& e) {
    std::string text;
    for (std::size_t i = 0; i < e.attempts.size(); ++i) {
        const auto& attempt = e.attempts[i];
        text += "  attempt " + std::to_string(i + 1) + ": " + Shown(attempt.status) + "\n";
        for (const auto& line : attempt.log) text += "    " + Shown(line) + "\n";
        if (!attempt.reason.empty()) text += "    reason: " + Shown(attempt.reason) + "\n";
    }
    return text;
}

// What the run left behind, and what the machine did meanwhile.
std::string AftermathText(const HistoryEntry& e) {
    std::string text;
    if (e.left) text += "  left: " + Shown(*e.left) + "\n";
    if (e.result_file) text += "  result file: " + Shown(*e.result_file) + "\n";
    if (e.result_file_error)
        text += "  result file not written: " + Shown(*e.result_file_error) + "\n";
    if (e.sleep_held == false) text += "  sleep and shutdown were not held off\n";
    if (e.suspends > 0)
        text += "  the machine went to sleep " + std::to_string(e.suspends) +
                (e.suspends == 1 ? " time" : " times") + " during the update\n";
    return text;
}

}  // namespace

std::string HistoryText(const HistoryEntry& e) {
    return OutcomeText(e) + ControllerText(e) + FirmwareText(e) + AttemptsText(e) +
           AftermathText(e);
}

}  // namespace qtc::app
