#include "sim/recording.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>

#include "platform/json_reader.h"

namespace qtc::sim {
namespace {

// A recording arrives from the field: every size is bounded before it is read.
constexpr std::size_t kMaxLineBytes = 1 << 20;
constexpr std::size_t kMaxArrayItems = 4096;
constexpr std::size_t kMaxReportBytes = 4096;          // the largest report hidraw passes
constexpr std::size_t kMaxDescriptorBytes = 4096;      // the largest the kernel takes
constexpr unsigned long long kMaxNumber = 1ULL << 53;  // exact in every JSON reader
// 1: reports whole; 2: reports without their zero tail, with their length.
constexpr unsigned long long kOldestFormat = 1;
constexpr unsigned long long kFormat = 2;

using Value = platform::JsonValue;
using Object = platform::JsonValue;

// A strict reader of one line: a flat object of strings, numbers, literals and arrays of
// those (never an array of arrays or an object within it).
std::optional<Object> ReadLine(std::string_view line) {
    platform::JsonRules rules;
    rules.max_depth = 2;
    rules.max_array_items = kMaxArrayItems;
    auto value = platform::ReadJson(line, rules);
    if (!value || !value->Is(Value::Type::kObject)) return std::nullopt;
    for (const auto& member : value->members) {
        if (member.value.Is(Value::Type::kObject)) return std::nullopt;
    }
    return value;
}

// A whole number from 0 to kMaxNumber, written without a sign, fraction or exponent.
std::optional<unsigned long long> WholeNumber(const Value& value) {
    if (!value.Is(Value::Type::kNumber) || value.text.empty() || value.text.size() > 16 ||
        value.text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const auto number = std::stoull(value.text);
    if (number > kMaxNumber) return std::nullopt;
    return number;
}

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

namespace {

// One line's fields, each read as the type its key must have; `wrong()` names the first that
// was present with another type.
class Fields {
  public:
    explicit Fields(const Object& object) : object_(object) {}

    const std::string* String(const char* key) {
        const Value* value = Find(key);
        if (value && !value->Is(Value::Type::kString)) return Wrong(key, "a string");
        return value ? &value->text : nullptr;
    }
    // A string, or null (nullptr, as when it is absent).
    const std::string* NullableString(const char* key) {
        const Value* value = Find(key);
        if (value && value->Is(Value::Type::kNull)) return nullptr;
        return String(key);
    }
    std::optional<unsigned long long> Number(const char* key) {
        const Value* value = Find(key);
        if (!value) return std::nullopt;
        auto number = WholeNumber(*value);
        if (!number) Wrong(key, "a whole number");
        return number;
    }
    const std::vector<Value>* Strings(const char* key) {
        const Value* value = Find(key);
        if (!value) return nullptr;
        if (!value->Is(Value::Type::kArray)) return Wrong(key, "an array of strings");
        for (const auto& item : value->items) {
            if (!item.Is(Value::Type::kString)) return Wrong(key, "an array of strings");
        }
        return &value->items;
    }
    bool Has(const char* key) const { return Find(key) != nullptr; }
    const std::string& wrong() const { return wrong_; }

  private:
    const Value* Find(const char* key) const { return object_.Member(key); }
    std::nullptr_t Wrong(const char* key, const char* what) {
        if (wrong_.empty()) wrong_ = std::string("\"") + key + "\" is not " + what;
        return nullptr;
    }

    const Object& object_;
    std::string wrong_;
};

// The controller's side of a recording, built line by line.
class RecordingParser {
  public:
    // Only the controller in `place` when it is set; else the first one opened.
    explicit RecordingParser(std::string place = {}) : place_(std::move(place)) {}
    ParsedRecording Parse(std::string_view text);
    // The places of the vendor collections opened, in the order each was first opened.
    const std::vector<std::string>& OpenedPlaces() const { return opened_places_; }

  private:
    // Each returns what is wrong with the line, or nothing.
    std::string Header(Fields& f);
    std::string Attributes(Fields& f, const std::string& path);
    std::string Descriptor(Fields& f, const std::string& path);
    std::string Open(Fields& f, const std::string& path, long long handle, unsigned long long t);
    std::string List(Fields& f, unsigned long long t);
    std::string Write(Fields& f, long long handle, unsigned long long t, std::size_t number);
    void WriteFailed(long long handle);
    std::string Read(Fields& f, long long handle, unsigned long long t);
    void Gone(long long handle, unsigned long long t);
    // The lines about a device before it is opened; nothing when `event` is none of them.
    std::optional<std::string> Device(Fields& f, const std::string& event, const std::string& path);
    // The lines about an open handle.
    std::string Handle(Fields& f, const std::string& event, long long handle, unsigned long long t,
                       std::size_t number);
    void Notice(Fields& f, std::optional<long long> handle, unsigned long long t);
    std::string Line(Fields& f, const std::string& event, unsigned long long t, std::size_t number);
    std::string Event(const Object& object, std::size_t number);
    // The recording once every line is read; `last_line` is the number of the last.
    ParsedRecording Finish(std::size_t last_line, std::string note);

    bool Add(ReplayAction action, unsigned long long t,
             std::optional<std::uint32_t> listed = std::nullopt);
    void Depart(unsigned long long t);
    bool IsVendor(const std::string& path) const {
        const auto found = usage_page_.find(path);
        return found != usage_page_.end() && found->second >= 0xFF00;
    }
    // A handle of the chosen place's device (any handle when no place is chosen).
    bool Ours(long long handle) const {
        if (place_.empty()) return true;
        const auto found = handle_place_.find(handle);
        return found != handle_place_.end() && found->second == place_;
    }
    bool IsControllerWrite(long long handle) const {
        const auto found = handle_path_.find(handle);
        return found != handle_path_.end() && IsVendor(found->second) && !departed_ && Ours(handle);
    }

    std::string place_;
    std::vector<std::string> opened_places_;
    std::map<long long, std::string> handle_place_;
    std::shared_ptr<Recording> recording_ = std::make_shared<Recording>();
    std::map<std::string, std::uint16_t> usage_page_;
    std::map<std::string, Ids> ids_;
    std::map<std::string, std::string> names_;
    std::map<std::string, std::string> serials_;
    std::map<std::string, std::vector<std::uint8_t>> descriptors_;
    std::map<long long, std::string> handle_path_;

    std::string controller_;  // the vendor collection's path while it is on the bus
    bool departed_ = false;
    // Since the departure: when each path was first listed, and how many listings came
    // before.
    std::map<std::string, std::pair<unsigned long long, std::uint32_t>> listed_since_departure_;
    std::optional<unsigned long long> arrived_;  // the first arrival notice since the departure
    ReplayStep* step_ = nullptr;
    unsigned long long step_t_ = 0;
    // A failed write, held until it is known whether the controller had gone.
    std::optional<std::pair<ReplayStep, unsigned long long>> failed_;
    std::vector<unsigned long long> step_times_;
    std::uint32_t listings_ = 0;  // since the current step's write
    bool header_ = false;
    std::size_t dropped_line_ = 0;  // the first note of dropped lines
};

bool RecordingParser::Add(ReplayAction action, unsigned long long t,
                          std::optional<std::uint32_t> listed) {
    if (!step_) return true;
    const unsigned long long after = t >= step_t_ ? t - step_t_ : 0;
    if (after > std::numeric_limits<platform::Millis>::max()) return false;
    action.after_ms = static_cast<platform::Millis>(after);
    action.listings = listed.value_or(listings_);
    step_->actions.push_back(std::move(action));
    return true;
}

void RecordingParser::Depart(unsigned long long t) {
    if (failed_) {
        t = failed_->second;
        failed_.reset();
    }
    Add(Leave(), t);
    departed_ = true;
    listed_since_departure_.clear();
    arrived_.reset();
}

std::string RecordingParser::Header(Fields& f) {
    if (header_) return "a second header";
    header_ = true;
    if (!f.Has("format")) return "a header without its format";
    const auto format = f.Number("format");
    if (!format) return {};  // named as a field of the wrong type
    if (*format < kOldestFormat || *format > kFormat) {
        return "recording format " + std::to_string(*format) + ", which this program does not read";
    }
    const std::string* program = f.String("program");
    const std::string* version = f.String("version");
    if (!program || !version) return "a header without the program and its version";
    recording_->program = *program;
    recording_->version = *version;
    return {};
}

std::string RecordingParser::Attributes(Fields& f, const std::string& path) {
    const std::string* v = f.String("vendor");
    const std::string* p = f.String("product");
    if (!v || !p || !Hex16(*v) || !Hex16(*p)) return "bad vendor or product";
    ids_[path] = {*Hex16(*v), *Hex16(*p)};
    return {};
}

std::string RecordingParser::Descriptor(Fields& f, const std::string& path) {
    const std::string* data = f.String("data");
    if (!data) return f.wrong().empty() ? "a descriptor without its bytes" : std::string();
    if (data->size() > 2 * kMaxDescriptorBytes) {
        return "a descriptor longer than any (" + std::to_string(kMaxDescriptorBytes) + " bytes)";
    }
    auto bytes = FromHex(*data);
    if (!bytes || bytes->empty()) return "a descriptor that is not hex bytes";
    descriptors_[path] = std::move(*bytes);
    return {};
}

std::string RecordingParser::Open(Fields& f, const std::string& path, long long handle,
                                  unsigned long long t) {
    handle_path_[handle] = path;
    const std::string* place = f.String("place");
    if (place) handle_place_[handle] = *place;
    if (!IsVendor(path)) return {};
    if (place &&
        std::find(opened_places_.begin(), opened_places_.end(), *place) == opened_places_.end()) {
        opened_places_.push_back(*place);
    }
    // Until a place is chosen, the first one opened is the controller.
    if (place_.empty() && place && !place->empty()) place_ = *place;
    if (!Ours(handle)) return {};
    if (recording_->steps.empty() && controller_.empty()) {
        if (place) recording_->place = *place;
        const auto found = ids_.find(path);
        if (found == ids_.end()) return "an open without its attributes";
        recording_->vendor_id = found->second.vendor;
        recording_->product_id = found->second.product;
        recording_->name = names_[path];
        recording_->serial = serials_[path];
        recording_->report_descriptor = descriptors_[path];
    }
    if (departed_) {
        ReplayAction join;
        join.kind = ReplayAction::Kind::kJoin;
        join.product_id = ids_.count(path) ? ids_[path].product : 0;
        // Back when it announced itself, else when a listing first showed it.
        const auto listed = listed_since_departure_.find(path);
        const auto back =
            listed != listed_since_departure_.end() ? listed->second : std::make_pair(t, listings_);
        if (!Add(join, arrived_ ? std::min(*arrived_, back.first) : back.first, back.second)) {
            return "a time too far after its command";
        }
        departed_ = false;
    }
    controller_ = path;
    return {};
}

std::string RecordingParser::List(Fields& f, unsigned long long t) {
    const auto* paths = f.Strings("paths");
    if (!paths) return f.wrong().empty() ? "a listing without paths" : std::string();
    bool present = false;
    for (const auto& item : *paths) {
        if (item.text == controller_) present = true;
        if (departed_) listed_since_departure_.emplace(item.text, std::make_pair(t, listings_));
    }
    if (step_ && !departed_ && !controller_.empty() && !present) Depart(t);
    ++listings_;
    return {};
}

// A line's report: its hex bytes, padded with zeros to its length when the line gives one.
std::optional<std::vector<std::uint8_t>> ReportOf(Fields& f, const char** why) {
    const std::string* data = f.String("data");
    auto bytes = data ? FromHex(*data) : std::nullopt;
    if (!bytes) return std::nullopt;
    if (f.Has("length")) {
        const auto length = f.Number("length");
        if (!length) return std::nullopt;
        if (*length < bytes->size() || *length > kMaxReportBytes) {
            *why = "a length shorter than its bytes or longer than any report";
            return std::nullopt;
        }
        bytes->resize(*length, 0);
    }
    return bytes;
}

std::string RecordingParser::Write(Fields& f, long long handle, unsigned long long t,
                                   std::size_t number) {
    const char* bad_length = nullptr;
    auto bytes = ReportOf(f, &bad_length);
    if (!IsControllerWrite(handle)) return {};
    if (failed_) {
        failed_->first.write_fails = true;
        recording_->steps.push_back(std::move(failed_->first));
        failed_.reset();
    }
    if (bad_length) return bad_length;
    if (!bytes || bytes->empty()) return f.wrong().empty() ? "a write without its bytes" : "";
    if (bytes->size() > kMaxReportBytes) return "a write longer than any report";
    recording_->steps.push_back({std::move(*bytes), {}, number});
    step_ = &recording_->steps.back();
    step_t_ = t;
    listings_ = 0;
    step_times_.resize(recording_->steps.size());
    step_times_.back() = t;
    return {};
}

void RecordingParser::WriteFailed(long long handle) {
    if (!IsControllerWrite(handle) || !step_ || !step_->actions.empty()) return;
    failed_.emplace(std::move(recording_->steps.back()), step_t_);
    recording_->steps.pop_back();
    // The first command's write may be the one that failed: no step before it.
    step_ = recording_->steps.empty() ? nullptr : &recording_->steps.back();
    step_t_ = recording_->steps.empty() ? 0 : step_times_[recording_->steps.size() - 1];
}

std::string RecordingParser::Read(Fields& f, long long handle, unsigned long long t) {
    const char* bad_length = nullptr;
    auto bytes = ReportOf(f, &bad_length);
    if (!step_ || departed_ || !Ours(handle)) return {};
    const auto found = handle_path_.find(handle);
    if (found == handle_path_.end()) return {};
    if (bad_length) return bad_length;
    if (!bytes || bytes->empty()) return f.wrong().empty() ? "a read without its bytes" : "";
    if (bytes->size() > kMaxReportBytes) return "a read longer than any report";
    ReplayAction input;
    input.vendor = IsVendor(found->second);
    input.report = std::move(*bytes);
    if (!Add(std::move(input), t)) return "a time too far after its command";
    return {};
}

void RecordingParser::Gone(long long handle, unsigned long long t) {
    const auto found = handle_path_.find(handle);
    if (step_ && !departed_ && found != handle_path_.end() && found->second == controller_) {
        Depart(t);
    }
}

std::optional<std::string> RecordingParser::Device(Fields& f, const std::string& event,
                                                   const std::string& path) {
    if (event == "caps") {
        if (const std::string* page = f.String("usage_page")) {
            usage_page_[path] = Hex16(*page).value_or(0);
        }
        return std::string();
    }
    if (event == "attributes") return Attributes(f, path);
    if (event == "descriptor") return Descriptor(f, path);
    if (event == "product_string") {
        if (const std::string* v = f.String("text")) names_[path] = *v;
        return std::string();
    }
    if (event == "serial") {
        if (const std::string* v = f.NullableString("text")) serials_[path] = *v;
        return std::string();
    }
    return std::nullopt;
}

std::string RecordingParser::Handle(Fields& f, const std::string& event, long long handle,
                                    unsigned long long t, std::size_t number) {
    if (event == "write") return Write(f, handle, t, number);
    if (event == "write_failed") WriteFailed(handle);
    if (event == "read") return Read(f, handle, t);
    if (event == "read_failed") Gone(handle, t);
    return {};
}

void RecordingParser::Notice(Fields& f, std::optional<long long> handle, unsigned long long t) {
    if (departed_ && f.String("event") && *f.String("event") == "arrival") {
        if (!arrived_) arrived_ = t;
    } else if (f.String("type") && *f.String("type") == "handle" && handle) {
        Gone(*handle, t);
    }
}

std::string RecordingParser::Line(Fields& f, const std::string& event, unsigned long long t,
                                  std::size_t number) {
    if (!header_ && event != "header") return "no header line: not a recording of this tool";
    const std::string* path = f.String("path");
    std::optional<long long> handle;
    if (f.Has("handle")) {
        const auto number_read = f.Number("handle");
        if (!number_read) return {};
        handle = static_cast<long long>(*number_read);
    }
    if (event == "header") return Header(f);
    if (path) {
        if (auto what = Device(f, event, *path)) return *what;
    }
    if (event == "open") return path && handle ? Open(f, *path, *handle, t) : std::string();
    if (event == "list") return List(f, t);
    if (event == "notice") {
        Notice(f, handle, t);
    } else if (event == "dropped") {
        // The recorded program dropped lines its disk did not take in time.
        if (dropped_line_ == 0) dropped_line_ = number;
    } else if (handle) {
        return Handle(f, event, *handle, t, number);
    }
    return {};
}

ParsedRecording LineError(std::size_t line, const std::string& what) {
    return ParsedRecording{nullptr, "line " + std::to_string(line) + ": " + what, {}};
}

std::string RecordingParser::Event(const Object& object, std::size_t number) {
    Fields f(object);
    const std::string* ev = f.String("ev");
    const auto t = f.Number("t");
    if (!f.wrong().empty()) return f.wrong();
    if (!ev || !t) return "no \"ev\" or \"t\"";
    auto what = Line(f, *ev, *t, number);
    return what.empty() ? f.wrong() : what;
}

ParsedRecording RecordingParser::Parse(std::string_view text) {
    std::string note;
    std::size_t number = 0;
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto end = text.find('\n', begin);
        const bool last_unended = end == std::string_view::npos;
        if (last_unended) end = text.size();
        const auto line = text.substr(begin, end - begin);
        begin = end + 1;
        ++number;
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
        const bool too_long = line.size() > kMaxLineBytes;
        auto object = too_long ? std::nullopt : ReadLine(line);
        // What a full disk or a killed program leaves: the recording ends before it.
        if (!object && last_unended && header_) {
            note = "line " + std::to_string(number) + " is torn; the recording ends before it";
            break;
        }
        const auto what = object     ? Event(*object, number)
                          : too_long ? "a line longer than any recording's"
                                     : "not a JSON object of a recording";
        if (!what.empty()) return LineError(number, what);
    }
    return Finish(number, std::move(note));
}

ParsedRecording RecordingParser::Finish(std::size_t last_line, std::string note) {
    if (failed_) {
        failed_->first.write_fails = true;
        recording_->steps.push_back(std::move(failed_->first));
    }
    if (!header_) return LineError(1, "no header line: not a recording of this tool");
    if (dropped_line_ != 0) {
        if (!note.empty()) note += "; ";
        note += "line " + std::to_string(dropped_line_) +
                ": the recording lost lines there, so the replay may differ after it";
    }
    if (recording_->vendor_id == 0) return LineError(last_line, "no controller was opened");
    return {std::move(recording_), {}, std::move(note)};
}

}  // namespace

ParsedRecordings ParseRecordings(std::string_view text) {
    RecordingParser first;
    auto parsed = first.Parse(text);
    if (!parsed.recording) return {{}, std::move(parsed.error), {}};
    ParsedRecordings all{{parsed.recording}, {}, parsed.note};
    const auto& places = first.OpenedPlaces();
    for (std::size_t i = 1; i < places.size(); ++i) {
        auto other = RecordingParser(places[i]).Parse(text);
        if (!other.recording) return {{}, std::move(other.error), {}};
        all.recordings.push_back(std::move(other.recording));
    }
    return all;
}

ParsedRecording ParseRecording(std::string_view text) {
    return RecordingParser().Parse(text);
}

namespace {

// A report for a person: its bytes up to the zeros at its end, and its length when they
// are left out.
std::string ShortHex(const std::vector<std::uint8_t>& report) {
    auto end = report.size();
    while (end > 0 && report[end - 1] == 0) --end;
    const std::vector<std::uint8_t> kept(report.begin(), report.begin() + static_cast<long>(end));
    std::string text = SpacedHex(kept);
    if (end < report.size()) text += " ... (" + std::to_string(report.size()) + " bytes)";
    return text;
}

std::string ActionText(const ReplayAction& action) {
    switch (action.kind) {
        case ReplayAction::Kind::kInput:
            return std::string(action.vendor ? "input " : "digitizer input ") +
                   ShortHex(action.report);
        case ReplayAction::Kind::kLeave:
            return "departure";
        case ReplayAction::Kind::kJoin: {
            char id[8];
            std::snprintf(id, sizeof id, "%04X", static_cast<unsigned>(action.product_id));
            return std::string("return as ") + id;
        }
    }
    return {};
}

// Reports as the replay compares them: equal but for zeros past the shorter one's end.
bool SameBytes(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    const auto& longer = a.size() >= b.size() ? a : b;
    const auto& shorter = a.size() >= b.size() ? b : a;
    return std::equal(shorter.begin(), shorter.end(), longer.begin()) &&
           std::all_of(longer.begin() + static_cast<std::ptrdiff_t>(shorter.size()), longer.end(),
                       [](std::uint8_t x) { return x == 0; });
}

std::string DiffSteps(const Recording& a, const Recording& b) {
    const auto lines = [](const ReplayStep& sa, const ReplayStep& sb) {
        return " (lines " + std::to_string(sa.line) + " and " + std::to_string(sb.line) + ")";
    };
    const auto count = std::min(a.steps.size(), b.steps.size());
    for (std::size_t i = 0; i < count; ++i) {
        const auto& sa = a.steps[i];
        const auto& sb = b.steps[i];
        const std::string command = "command " + std::to_string(i + 1);
        if (!SameBytes(sa.command, sb.command)) {
            return command + lines(sa, sb) + ": " + ShortHex(sa.command) + " against " +
                   ShortHex(sb.command);
        }
        if (sa.write_fails != sb.write_fails) {
            return command + lines(sa, sb) + ": its write failed in " +
                   (sa.write_fails ? "the first" : "the second") + " only";
        }
        const auto actions = std::min(sa.actions.size(), sb.actions.size());
        for (std::size_t k = 0; k < actions; ++k) {
            const auto& x = sa.actions[k];
            const auto& y = sb.actions[k];
            if (x.kind != y.kind || x.vendor != y.vendor || x.product_id != y.product_id ||
                !SameBytes(x.report, y.report)) {
                return command + lines(sa, sb) + ", what followed it, " + std::to_string(k + 1) +
                       ": " + ActionText(x) + " against " + ActionText(y);
            }
        }
        if (sa.actions.size() != sb.actions.size()) {
            const auto& more = sa.actions.size() > sb.actions.size() ? sa : sb;
            return command + lines(sa, sb) + ": only the " + (&more == &sa ? "first" : "second") +
                   " has " + ActionText(more.actions[actions]) + " after it";
        }
    }
    if (a.steps.size() != b.steps.size()) {
        return std::to_string(a.steps.size()) + " commands against " +
               std::to_string(b.steps.size());
    }
    return {};
}

}  // namespace

std::string DiffRecordings(const ParsedRecordings& a, const ParsedRecordings& b) {
    if (a.recordings.size() != b.recordings.size()) {
        return std::to_string(a.recordings.size()) + " controllers against " +
               std::to_string(b.recordings.size());
    }
    for (std::size_t i = 0; i < a.recordings.size(); ++i) {
        const auto& ra = *a.recordings[i];
        const auto& rb = *b.recordings[i];
        const std::string who = a.recordings.size() > 1 ? "controller " + ra.place + ": " : "";
        // A recording made before places were kept names none.
        if (!ra.place.empty() && !rb.place.empty() && ra.place != rb.place) {
            return "controller " + std::to_string(i + 1) + ": in " + ra.place + " against " +
                   rb.place;
        }
        if (ra.vendor_id != rb.vendor_id || ra.product_id != rb.product_id) {
            return who + "another vendor or product ID";
        }
        // A recording made where the system gives no descriptor has none to compare.
        if (!ra.report_descriptor.empty() && !rb.report_descriptor.empty() &&
            ra.report_descriptor != rb.report_descriptor) {
            return who + "another report descriptor";
        }
        if (auto difference = DiffSteps(ra, rb); !difference.empty()) return who + difference;
    }
    return {};
}

Scenario ReplayScenario(std::shared_ptr<const Recording> recording) {
    Scenario scenario;
    scenario.vendor_id = recording->vendor_id;
    scenario.app_product_id = recording->product_id;
    if (!recording->name.empty()) scenario.name = recording->name;
    scenario.unique_id = recording->serial;
    scenario.replay = std::move(recording);
    return scenario;
}

namespace {

// The file's text, or why it cannot be read.
std::optional<std::string> ReadRecordingFile(const std::string& path, std::string* why) {
    // The path is UTF-8, whatever the system's own code page.
    const std::filesystem::path file(std::u8string(path.begin(), path.end()));
    std::error_code ec;
    // Only a regular file: a FIFO or a device would block the reader or never end.
    if (!std::filesystem::is_regular_file(file, ec)) {
        *why = path + ": not a regular file";
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        *why = path + ": cannot be read";
        return std::nullopt;
    }
    std::string text(kMaxRecordingBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxRecordingBytes) {
        *why = path + ": larger than any recording (" + std::to_string(kMaxRecordingBytes >> 20) +
               " MiB)";
        return std::nullopt;
    }
    return text;
}

}  // namespace

ParsedRecording LoadRecording(const std::string& path) {
    std::string why;
    const auto text = ReadRecordingFile(path, &why);
    if (!text) return {nullptr, why, {}};
    auto parsed = ParseRecording(*text);
    if (!parsed.recording) parsed.error = path + ": " + parsed.error;
    if (!parsed.note.empty()) parsed.note = path + ": " + parsed.note;
    return parsed;
}

ParsedRecordings LoadRecordings(const std::string& path) {
    std::string why;
    const auto text = ReadRecordingFile(path, &why);
    if (!text) return {{}, why, {}};
    auto parsed = ParseRecordings(*text);
    if (parsed.recordings.empty()) parsed.error = path + ": " + parsed.error;
    if (!parsed.note.empty()) parsed.note = path + ": " + parsed.note;
    return parsed;
}

}  // namespace qtc::sim
