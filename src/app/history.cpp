#include "app/history.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "platform/json_text.h"

namespace qtc::app {
namespace {

std::string JsonOrNull(const std::optional<std::string>& text) {
    return text ? platform::JsonString(*text) : std::string("null");
}

std::string Hex4(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

// Just enough JSON to read our own lines back.
struct Value {
    enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Value> items;
    std::map<std::string, Value, std::less<>> members;

    const Value* Member(std::string_view name) const {
        const auto it = members.find(name);
        return it == members.end() ? nullptr : &it->second;
    }
};

class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}
    std::optional<Value> Document() {
        auto value = Parse(0);
        Skip();
        if (!value || at_ != text_.size()) return std::nullopt;
        return value;
    }

  private:
    void Skip() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\r' || text_[at_] == '\n'))
            ++at_;
    }
    bool Take(char c) {
        Skip();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool Word(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }
    std::optional<unsigned> Hex4() {
        if (at_ + 4 > text_.size()) return std::nullopt;
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = text_[at_++];
            code <<= 4;
            if (h >= '0' && h <= '9')
                code |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f')
                code |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                code |= static_cast<unsigned>(h - 'A' + 10);
            else
                return std::nullopt;
        }
        return code;
    }
    std::optional<std::string> String() {
        if (!Take('"')) return std::nullopt;
        std::string out;
        std::vector<std::size_t> held;
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"') {
                platform::FinishJsonText(out, held);
                return out;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= text_.size()) return std::nullopt;
            const char e = text_[at_++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    auto code = Hex4();
                    if (!code) return std::nullopt;
                    // A character beyond the first plane comes as a surrogate pair.
                    if (*code >= 0xD800 && *code < 0xDC00 && text_.substr(at_, 2) == "\\u") {
                        at_ += 2;
                        const auto low = Hex4();
                        if (!low || *low < 0xDC00 || *low >= 0xE000) return std::nullopt;
                        code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
                    }
                    if (*code >= 0xD800 && *code < 0xE000) return std::nullopt;
                    platform::AppendJsonEscape(out, *code, held);
                    break;
                }
                default:
                    return std::nullopt;
            }
        }
        return std::nullopt;
    }
    std::optional<Value> Parse(int depth) {
        if (depth > 16) return std::nullopt;
        Skip();
        if (at_ >= text_.size()) return std::nullopt;
        Value value;
        const char c = text_[at_];
        if (c == '"') {
            auto text = String();
            if (!text) return std::nullopt;
            value.kind = Value::kString;
            value.text = std::move(*text);
        } else if (c == '{') {
            ++at_;
            value.kind = Value::kObject;
            if (Take('}')) return value;
            do {
                auto name = String();
                if (!name || !Take(':')) return std::nullopt;
                auto member = Parse(depth + 1);
                if (!member) return std::nullopt;
                value.members[std::move(*name)] = std::move(*member);
            } while (Take(','));
            if (!Take('}')) return std::nullopt;
        } else if (c == '[') {
            ++at_;
            value.kind = Value::kArray;
            if (Take(']')) return value;
            do {
                auto item = Parse(depth + 1);
                if (!item) return std::nullopt;
                value.items.push_back(std::move(*item));
            } while (Take(','));
            if (!Take(']')) return std::nullopt;
        } else if (Word("null")) {
        } else if (Word("true")) {
            value.kind = Value::kBool;
            value.boolean = true;
        } else if (Word("false")) {
            value.kind = Value::kBool;
        } else {
            const std::size_t begin = at_;
            while (at_ < text_.size() &&
                   std::string_view("+-.eE0123456789").find(text_[at_]) != std::string_view::npos)
                ++at_;
            if (at_ == begin) return std::nullopt;
            char* end = nullptr;
            const std::string number(text_.substr(begin, at_ - begin));
            value.number = std::strtod(number.c_str(), &end);
            if (end != number.c_str() + number.size()) return std::nullopt;
            value.kind = Value::kNumber;
        }
        return value;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

std::string TextOf(const Value& object, std::string_view name) {
    const Value* v = object.Member(name);
    return v && v->kind == Value::kString ? v->text : std::string();
}

std::optional<std::string> OptionalText(const Value& object, std::string_view name) {
    const Value* v = object.Member(name);
    if (!v || v->kind != Value::kString) return std::nullopt;
    return v->text;
}

std::optional<std::uint16_t> HexId(const Value& object, std::string_view name) {
    const auto text = OptionalText(object, name);
    if (!text || text->size() != 4) return std::nullopt;
    unsigned value = 0;
    if (std::sscanf(text->c_str(), "%4x", &value) != 1) return std::nullopt;
    return static_cast<std::uint16_t>(value);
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
    auto document = Reader(line).Document();
    if (!document || document->kind != Value::kObject) return std::nullopt;
    const Value& o = *document;
    HistoryEntry e;
    e.outcome = TextOf(o, "outcome");
    e.start = TextOf(o, "start");
    if (e.outcome.empty() || e.start.empty()) return std::nullopt;
    e.end = TextOf(o, "end");
    e.path = TextOf(o, "path");
    e.place = TextOf(o, "place");
    e.vendor_id = HexId(o, "vendor_id");
    e.product_id = HexId(o, "product_id");
    e.string_e = TextOf(o, "string_e");
    e.string_f = TextOf(o, "string_f");
    e.version_before = TextOf(o, "version_before");
    e.version_after = TextOf(o, "version_after");
    if (const Value* attempts = o.Member("attempts"); attempts && attempts->kind == Value::kArray) {
        for (const auto& item : attempts->items) {
            HistoryEntry::Attempt attempt;
            attempt.status = TextOf(item, "status");
            if (const Value* log = item.Member("log"); log && log->kind == Value::kArray) {
                for (const auto& text : log->items)
                    if (text.kind == Value::kString) attempt.log.push_back(text.text);
            }
            attempt.reason = TextOf(item, "reason");
            e.attempts.push_back(std::move(attempt));
        }
    }
    // An exit status is a whole number an int holds; anything else is no status.
    if (const Value* status = o.Member("exit_status");
        status && status->kind == Value::kNumber && std::isfinite(status->number) &&
        status->number == std::floor(status->number) && status->number >= -2147483648.0 &&
        status->number <= 2147483647.0)
        e.exit_status = static_cast<int>(status->number);
    e.reason = TextOf(o, "reason");
    e.left = OptionalText(o, "left");
    e.result_file = OptionalText(o, "result_file");
    e.result_file_error = OptionalText(o, "result_file_error");
    if (const Value* held = o.Member("sleep_held"); held && held->kind == Value::kBool)
        e.sleep_held = held->boolean;
    if (const Value* suspends = o.Member("suspends");
        suspends && suspends->kind == Value::kNumber && suspends->number >= 0 &&
        suspends->number <= 1e6 && suspends->number == std::floor(suspends->number))
        e.suspends = static_cast<unsigned>(suspends->number);
    e.run = TextOf(o, "run");
    e.serial = OptionalText(o, "serial");
    e.program_version = TextOf(o, "program_version");
    if (const Value* emulated = o.Member("emulated"); emulated && emulated->kind == Value::kBool)
        e.emulated = emulated->boolean;
    e.step = OptionalText(o, "step");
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

namespace {

// A text for the terminal: control characters (C0, DEL, C1) and bytes of no UTF-8 character
// as \xHH, so that a controller's string or a path cannot move the cursor or clear the
// screen.
std::string Shown(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto ch = platform::DecodeUtf8(text, i);
        const bool control = ch.length == 0 || ch.code < 0x20 || ch.code == 0x7F ||
                             (ch.code >= 0x80 && ch.code < 0xA0);
        if (!control) {
            out.append(text, i, ch.length);
            i += ch.length;
            continue;
        }
        const std::size_t n = ch.length == 0 ? 1 : ch.length;
        for (std::size_t k = 0; k < n; ++k) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[i + k]));
            out += hex;
        }
        i += n;
    }
    return out;
}

}  // namespace

std::string HistoryText(const HistoryEntry& e) {
    std::string text;
    if (e.outcome == kInProgress) {
        // Its end never came: a kill, a crash or a power loss.
        text = Shown(e.start) + " to ?  interrupted";
        if (e.step) text += " during " + Shown(*e.step);
    } else {
        text = Shown(e.start) + " to " + Shown(e.end) + "  " + Shown(e.outcome);
    }
    if (e.exit_status) text += " (exit status " + std::to_string(*e.exit_status) + ")";
    text += "\n  controller " + Shown(e.path);
    if (!e.place.empty()) text += " at " + Shown(e.place);
    if (e.vendor_id && e.product_id)
        text += " (" + Hex4(*e.vendor_id) + ":" + Hex4(*e.product_id) + ")";
    if (e.emulated) text += ", emulated";
    text += "\n  firmware " + Shown(e.version_before) + " -> ";
    text +=
        e.version_after.empty() ? std::string("none (in its boot loader)") : Shown(e.version_after);
    if (!e.string_e.empty() || !e.string_f.empty())
        text += ", identification \"" + Shown(e.string_e) + "\" \"" + Shown(e.string_f) + "\"";
    text += "\n";
    for (std::size_t i = 0; i < e.attempts.size(); ++i) {
        const auto& attempt = e.attempts[i];
        text += "  attempt " + std::to_string(i + 1) + ": " + Shown(attempt.status) + "\n";
        for (const auto& line : attempt.log) text += "    " + Shown(line) + "\n";
        if (!attempt.reason.empty()) text += "    reason: " + Shown(attempt.reason) + "\n";
    }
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

}  // namespace qtc::app
