/*
 * Turns a recording of HID traffic, one JSON object per line, into the steps that a simulated
 * controller replays. LoadRecording reads the file and hands its text to ParseRecording, which
 * goes through it once in order: LineReader splits a line into fields, and lookups by path and
 * handle remember what earlier lines said about a device. A write to the vendor collection opens a
 * step, and the input reports, departures and returns that follow become that step's actions,
 * timed from the write. Order therefore matters: a path's usage page and attributes must come
 * before its open, and the open before its traffic. ReplayScenario then wraps the parsed result as
 * a scenario.
 */
#include "sim/recording.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <variant>

namespace qtc::sim {
namespace {

// The few JSON shapes a recording line has: a flat object of strings, numbers, null and
// arrays of those.
struct Value {
    std::string text;  // a string, or a number's digits
    bool is_string = false;
    std::vector<Value> items;
    // Set for an empty array too, so a listing that showed no device differs from a field that is
    // no array.
    bool is_array = false;
};
using Object = std::map<std::string, Value>;

// A forward-only parser for one line. A read that fails leaves the position wherever it stopped,
// so the reader is of no use after a nullopt. It holds a view, and the text must outlive it.
class LineReader {
  public:
    explicit LineReader(std::string_view text) : s_(text) {}

    std::optional<Object> ReadObject() {
        Object object;
        Skip();
        if (!Eat('{')) return std::nullopt;
        Skip();
        if (Eat('}')) return object;
        for (;;) {
            Skip();
            auto key = ReadString();
            if (!key) return std::nullopt;
            Skip();
            if (!Eat(':')) return std::nullopt;
            auto value = ReadValue();
            if (!value) return std::nullopt;
            // A repeated key keeps its last value.
            object[*key] = std::move(*value);
            Skip();
            if (Eat('}')) break;
            if (!Eat(',')) return std::nullopt;
        }
        Skip();
        // Anything but blanks after the closing brace makes the whole line invalid.
        return i_ == s_.size() ? std::optional<Object>(std::move(object)) : std::nullopt;
    }

  private:
    void Skip() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
    }
    bool Eat(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    std::optional<std::string> ReadString() {
        if (!Eat('"')) return std::nullopt;
        std::string out;
        while (i_ < s_.size() && s_[i_] != '"') {
            char c = s_[i_++];
            if (c == '\\') {
                if (i_ >= s_.size()) return std::nullopt;
                const char e = s_[i_++];
                if (e == 'u') {
                    if (i_ + 4 > s_.size()) return std::nullopt;
                    unsigned code = 0;
                    if (std::sscanf(std::string(s_.substr(i_, 4)).c_str(), "%4x", &code) != 1) {
                        return std::nullopt;
                    }
                    i_ += 4;
                    c = static_cast<char>(code & 0xFF);
                } else {
                    // An escaped quote, backslash or slash stands for itself.
                    c = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
                }
            }
            out += c;
        }
        // The loop also ends when the text runs out, so a string without its closing quote is
        // refused here.
        if (!Eat('"')) return std::nullopt;
        return out;
    }
    std::optional<Value> ReadValue() {
        Skip();
        Value value;
        if (i_ < s_.size() && s_[i_] == '"') {
            auto text = ReadString();
            if (!text) return std::nullopt;
            value.text = std::move(*text);
            value.is_string = true;
            return value;
        }
        if (Eat('[')) {
            value.is_array = true;
            Skip();
            if (Eat(']')) return value;
            for (;;) {
                auto item = ReadValue();
                if (!item) return std::nullopt;
                value.items.push_back(std::move(*item));
                Skip();
                if (Eat(']')) return value;
                if (!Eat(',')) return std::nullopt;
            }
        }
        const auto start = i_;
        // Takes a run of the characters that numbers, null, true and false are made of, without
        // checking its form; a caller that needs a number converts the text and handles the
        // failure. A null field is thus present, with the text "null".
        while (i_ < s_.size() && std::string_view("-+.0123456789eEnulltrfas").find(s_[i_]) !=
                                     std::string_view::npos) {
            ++i_;
        }
        // No character matched, as with a nested object, whose brace is not in the set.
        if (i_ == start) return std::nullopt;
        value.text = std::string(s_.substr(start, i_ - start));
        return value;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// Two digits of either case make a byte: "4a" gives 4 * 16 + 10 = 74. An odd length or any other
// character, a space included, gives nullopt. Empty text gives an empty vector instead, so callers
// that need data also test for that.
std::optional<std::vector<std::uint8_t>> FromHex(const std::string& text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned byte = 0;
        for (std::size_t k = 0; k < 2; ++k) {
            const char c = text[i + k];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) return std::nullopt;
            byte = byte * 16 + static_cast<unsigned>(digit);
        }
        bytes.push_back(static_cast<std::uint8_t>(byte));
    }
    return bytes;
}

// Needs exactly four digits, high byte first: "ff00" gives 0xFF << 8 | 0x00 = 0xFF00.
std::optional<std::uint16_t> Hex16(const std::string& text) {
    auto bytes = FromHex(text);
    if (!bytes || bytes->size() != 2) return std::nullopt;
    return static_cast<std::uint16_t>((*bytes)[0] << 8 | (*bytes)[1]);
}

// The time and listing count are left for ParseRecording's add to fill in.
ReplayAction Leave() {
    ReplayAction leave;
    leave.kind = ReplayAction::Kind::kLeave;
    return leave;
}

struct Ids {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
};

}  // namespace

// Two lower-case digits a byte with single spaces between: 1 and 171 give "01 ab". No bytes give
// an empty string.
std::string SpacedHex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    char digits[4];
    for (auto b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned>(b));
        if (!text.empty()) text += ' ';
        text += digits;
    }
    return text;
}

// The first bad line ends the parse with a null recording and an error naming that line; no
// partial recording is returned.
ParsedRecording ParseRecording(std::string_view text) {
    auto recording = std::make_shared<Recording>();
    std::map<std::string, std::uint16_t> usage_page;
    std::map<std::string, Ids> ids;
    std::map<std::string, std::string> names;
    std::map<long long, std::string> handle_path;

    std::string controller;  // the vendor collection's path while it is on the bus
    std::set<std::string> controller_paths;
    bool departed = false;
    // Since the departure: when each path was first listed, and how many listings came before.
    std::map<std::string, std::pair<unsigned long long, std::uint32_t>> listed_since_departure;
    std::optional<unsigned long long> arrived;  // the first arrival notice since the departure
    // Points into recording->steps, whose elements move when it grows, so it is set anew after
    // each push or pop. Null while there is no step to hang actions on.
    ReplayStep* step = nullptr;
    unsigned long long step_t = 0;
    // A failed write, held until it is known whether the controller had gone.
    std::optional<std::pair<ReplayStep, unsigned long long>> failed;
    std::vector<unsigned long long> step_times;

    const auto error = [](std::size_t line, const std::string& what) {
        return ParsedRecording{nullptr, "line " + std::to_string(line) + ": " + what};
    };
    std::uint32_t listings = 0;  // since the current step's write
    // Dates an action from the current step's write: a write at 1000 and a reply at 1012 give
    // after_ms 12, and a time before the write gives 0. Actions ahead of the first write are
    // dropped. A caller passes `listed` when the event belongs to an earlier listing than the
    // latest.
    const auto add = [&](ReplayAction action, unsigned long long t,
                         std::optional<std::uint32_t> listed = std::nullopt) {
        if (!step) return;
        action.after_ms = static_cast<platform::Millis>(t >= step_t ? t - step_t : 0);
        action.listings = listed.value_or(listings);
        step->actions.push_back(std::move(action));
    };
    // A held failed write is dropped here, since the controller was already gone when it was
    // tried, and the departure moves back to that write's time. With an answered write at 1000, a
    // failed one at 1500 and a listing without the controller at 1700, the leave goes to the first
    // write's step with after_ms 500, not 700.
    const auto depart = [&](unsigned long long t) {
        if (failed) {
            t = failed->second;
            failed.reset();
        }
        add(Leave(), t);
        departed = true;
        listed_since_departure.clear();
        arrived.reset();
    };
    // A path whose usage page has not been seen yet counts as not vendor.
    const auto is_vendor = [&](const std::string& path) {
        const auto found = usage_page.find(path);
        return found != usage_page.end() && found->second >= 0xFF00;
    };

    std::size_t number = 0;
    std::size_t begin = 0;
    bool header = false;
    while (begin < text.size()) {
        auto end = text.find('\n', begin);
        if (end == std::string_view::npos) end = text.size();
        const auto line = text.substr(begin, end - begin);
        begin = end + 1;
        ++number;
        // Blank lines are skipped but still counted, so the numbers in errors match the file.
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
        auto object = LineReader(line).ReadObject();
        if (!object) return error(number, "not a JSON object of a recording");
        const auto field = [&](const char* key) -> const Value* {
            const auto found = object->find(key);
            return found == object->end() ? nullptr : &found->second;
        };
        const Value* ev = field("ev");
        const Value* tv = field("t");
        // The time is required on each line, even for events that are otherwise ignored.
        if (!ev || !ev->is_string || !tv) return error(number, "no \"ev\" or \"t\"");
        unsigned long long t = 0;
        try {
            // Conversion stops at the first character that is no digit, so 12.7 counts as 12.
            t = std::stoull(tv->text);
        } catch (...) {
            return error(number, "a bad time");
        }
        const std::string& event = ev->text;
        const Value* path = field("path");
        const Value* handle = field("handle");
        long long handle_number = 0;
        if (handle) {
            try {
                handle_number = std::stoll(handle->text);
            } catch (...) {
                return error(number, "a bad handle");
            }
        }

        // An event that is unknown, or lacks a field its branch asks for in the condition, passes
        // through the chain without effect.
        if (event == "header") {
            header = true;
            if (const Value* v = field("program")) recording->program = v->text;
            if (const Value* v = field("version")) recording->version = v->text;
        } else if (event == "caps" && path) {
            const Value* page = field("usage_page");
            // An unreadable usage page becomes 0, which makes the path not vendor rather than
            // ending the parse.
            if (page) usage_page[path->text] = Hex16(page->text).value_or(0);
        } else if (event == "attributes" && path) {
            const Value* v = field("vendor");
            const Value* p = field("product");
            if (!v || !p || !Hex16(v->text) || !Hex16(p->text)) {
                return error(number, "bad vendor or product");
            }
            ids[path->text] = {*Hex16(v->text), *Hex16(p->text)};
        } else if (event == "product_string" && path) {
            if (const Value* v = field("text")) names[path->text] = v->text;
        } else if (event == "open" && path && handle) {
            // Done for other collections as well, so that their reads can be resolved later. A
            // handle number that is used again refers to its newest path.
            handle_path[handle_number] = path->text;
            if (!is_vendor(path->text)) continue;
            // Only the open before any step sets the identity the replay starts with; a later one
            // may show another product ID, which goes into the join action instead.
            if (recording->steps.empty() && controller.empty()) {
                const auto found = ids.find(path->text);
                if (found == ids.end()) return error(number, "an open without its attributes");
                recording->vendor_id = found->second.vendor;
                recording->product_id = found->second.product;
                recording->name = names[path->text];
            }
            if (departed) {
                ReplayAction join;
                join.kind = ReplayAction::Kind::kJoin;
                join.product_id = ids.count(path->text) ? ids[path->text].product : 0;
                // Back when it announced itself, else when a listing first showed it.
                const auto listed = listed_since_departure.find(path->text);
                const auto back = listed != listed_since_departure.end()
                                      ? listed->second
                                      : std::make_pair(t, listings);
                // With a write at 1000, an arrival notice at 1900 and a first listing of the path
                // at 2000 after 3 others, the join gets after_ms 900 and 3 listings. Without
                // notice or listing, the open itself dates it.
                add(join, arrived ? std::min(*arrived, back.first) : back.first, back.second);
                departed = false;
            }
            controller = path->text;
            controller_paths.insert(path->text);
        } else if (event == "list") {
            const Value* paths = field("paths");
            if (!paths || !paths->is_array) return error(number, "a listing without paths");
            bool present = false;
            for (const auto& item : paths->items) {
                if (item.text == controller) present = true;
                // emplace leaves an existing entry alone, so the first sighting of a path stands.
                if (departed)
                    listed_since_departure.emplace(item.text, std::make_pair(t, listings));
            }
            // Before the first write there is no step to carry a departure, so a missing
            // controller is ignored.
            if (step && !departed && !controller.empty() && !present) depart(t);
            // Counted last, so a departure noticed in the third listing since the write is stored
            // with 2.
            ++listings;
        } else if (event == "write" && handle) {
            const auto found = handle_path.find(handle_number);
            if (found == handle_path.end() || !is_vendor(found->second) || departed) continue;
            // Another write with no departure in between shows that the controller was still
            // there, so the held write returns to its place ahead of the new one, marked as
            // failing.
            if (failed) {
                failed->first.write_fails = true;
                recording->steps.push_back(std::move(failed->first));
                failed.reset();
            }
            const Value* data = field("data");
            auto bytes = data ? FromHex(data->text) : std::nullopt;
            if (!bytes || bytes->empty()) return error(number, "a write without its bytes");
            recording->steps.push_back({std::move(*bytes), {}, number});
            step = &recording->steps.back();
            step_t = t;
            listings = 0;
            step_times.resize(recording->steps.size());
            step_times.back() = t;
        } else if (event == "write_failed" && handle) {
            const auto found = handle_path.find(handle_number);
            // Once the step has an action, the write had already been followed by something and
            // stays an ordinary step.
            if (found == handle_path.end() || !is_vendor(found->second) || departed || !step ||
                !step->actions.empty()) {
                continue;
            }
            failed.emplace(std::move(recording->steps.back()), step_t);
            recording->steps.pop_back();
            // The step before becomes current again, so a departure found next is added to it.
            step = recording->steps.empty() ? nullptr : &recording->steps.back();
            step_t = step_times.empty() ? 0 : step_times[recording->steps.size() - 1];
        } else if (event == "read" && handle) {
            if (!step || departed) continue;
            const auto found = handle_path.find(handle_number);
            if (found == handle_path.end()) continue;
            const Value* data = field("data");
            auto bytes = data ? FromHex(data->text) : std::nullopt;
            if (!bytes || bytes->empty()) return error(number, "a read without its bytes");
            ReplayAction input;
            // Reads of both collections are kept, and this flag tells the replay which one to send
            // the report on.
            input.vendor = is_vendor(found->second);
            input.report = std::move(*bytes);
            add(std::move(input), t);
        } else if (event == "notice" && departed && field("event") &&
                   field("event")->text == "arrival") {
            if (!arrived) arrived = t;
        } else if ((event == "read_failed" ||
                    (event == "notice" && field("type") && field("type")->text == "handle")) &&
                   handle) {
            const auto found = handle_path.find(handle_number);
            // Compared with the controller's current path, so trouble on another device's handle
            // does not count as a departure.
            if (step && !departed && found != handle_path.end() && found->second == controller) {
                depart(t);
            }
        }
    }
    // The recording ended with no sign of a departure, so the write is kept as one that fails.
    if (failed) {
        failed->first.write_fails = true;
        recording->steps.push_back(std::move(failed->first));
    }
    // Checked after the loop, so a malformed line is reported ahead of a missing header.
    if (!header) return error(1, "no header line: not a recording of this tool");
    // Zero doubles as "never set": the ID is filled in only by the first open of a vendor path.
    if (recording->vendor_id == 0) return error(number, "no controller was opened");
    return {std::move(recording), {}};
}

// `recording` must not be null. Its fields are read before the pointer is moved into the scenario,
// and an empty name leaves the scenario's default in place.
Scenario ReplayScenario(std::shared_ptr<const Recording> recording) {
    Scenario scenario;
    scenario.vendor_id = recording->vendor_id;
    scenario.app_product_id = recording->product_id;
    if (!recording->name.empty()) scenario.name = recording->name;
    scenario.replay = std::move(recording);
    return scenario;
}

ParsedRecording LoadRecording(const std::string& path) {
    // The path is UTF-8, whatever the system's own code page.
    std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())),
                     std::ios::binary);
    if (!in) return {nullptr, path + ": cannot be read"};
    std::ostringstream text;
    // An empty file yields empty text, which ParseRecording rejects for its missing header.
    text << in.rdbuf();
    auto parsed = ParseRecording(text.str());
    if (!parsed.recording) parsed.error = path + ": " + parsed.error;
    return parsed;
}

}  // namespace qtc::sim
