/*
 * Parses a JSON text into a tree of Json values for tests to look into. ParseJson runs a Parser
 * over the text once: Value picks the kind by the first character, and arrays and objects call it
 * again for what they hold. The methods share one position that moves forward, and a failure at
 * any depth comes back as nullopt through each caller, so there is no partial result. The
 * accessors of Json return pointers into the tree, null when the value is of another kind, and
 * these are good only while the tree lives.
 */
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qtc::test {

// A JSON value as the programs' --json lines hold them; enough of JSON to check them, and
// strict: anything else fails to parse. A \u escape below 0x100 stands for that one byte
// (the programs escape bytes that are not known to be UTF-8 that way).
struct Json {
    using Array = std::vector<Json>;
    using Object = std::map<std::string, Json>;
    // Arrays and objects sit behind shared pointers because Json is still incomplete here. A copy
    // of a Json therefore shares its array or object with the source. A default Json is null.
    std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<Array>,
                 std::shared_ptr<Object>>
        value;

    bool IsNull() const { return std::holds_alternative<std::nullptr_t>(value); }
    const std::string* String() const { return std::get_if<std::string>(&value); }
    const double* Number() const { return std::get_if<double>(&value); }
    const bool* Bool() const { return std::get_if<bool>(&value); }
    // Goes through the shared pointer to the object itself, so callers never see how it is held.
    // The result stays good as long as some Json still shares that object.
    const Object* AsObject() const {
        const auto* o = std::get_if<std::shared_ptr<Object>>(&value);
        return o ? o->get() : nullptr;
    }
    const Array* AsArray() const {
        const auto* a = std::get_if<std::shared_ptr<Array>>(&value);
        return a ? a->get() : nullptr;
    }
    // The member `key` of an object; null for anything else.
    const Json* Get(const std::string& key) const {
        // A missing key gives a null pointer, while a member that is JSON null gives a pointer to
        // a Json whose IsNull holds.
        const Object* o = AsObject();
        if (!o) return nullptr;
        const auto it = o->find(key);
        return it == o->end() ? nullptr : &it->second;
    }
    // A missing member, one that is not a string and an empty string all give "". For {"a":1},
    // StringOf("a") is "". Use Get where the difference matters.
    std::string StringOf(const std::string& key) const {
        const Json* v = Get(key);
        return v && v->String() ? *v->String() : std::string();
    }
};

namespace json_detail {

// Good for one text, as the position is never set back. Strings are copied out, so the result does
// not depend on the text afterwards.
class Parser {
  public:
    explicit Parser(std::string_view text) : s_(text) {}
    std::optional<Json> Whole() {
        auto v = Value();
        Space();
        // Space after the value is fine, anything else is not: "1 2" stops at position 2 of 3 and
        // fails.
        if (!v || at_ != s_.size()) return std::nullopt;
        return v;
    }

  private:
    void Space() {
        while (at_ < s_.size() &&
               (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r'))
            ++at_;
    }
    // Moves on only when the whole word matches, so a failed try costs nothing and the next can
    // follow. At the end of the text substr gives an empty view, which matches no word used here.
    bool Take(std::string_view word) {
        if (s_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }
    std::optional<Json> Value() {
        Space();
        if (at_ >= s_.size()) return std::nullopt;
        const char c = s_[at_];
        if (c == '{') return ObjectValue();
        if (c == '[') return ArrayValue();
        if (c == '"') {
            auto text = StringValue();
            if (!text) return std::nullopt;
            return Json{*text};
        }
        if (Take("null")) return Json{nullptr};
        if (Take("true")) return Json{true};
        if (Take("false")) return Json{false};
        // strtod needs a terminated string, which a view is not, hence the copy.
        const std::string rest(s_.substr(at_, 40));
        char* end = nullptr;
        const double number = std::strtod(rest.c_str(), &end);
        // Nothing was converted, so this is no value at all. Misspelt words and a stray ']' or '}'
        // end here.
        if (end == rest.c_str()) return std::nullopt;
        at_ += static_cast<std::size_t>(end - rest.c_str());
        return Json{number};
    }
    std::optional<std::string> StringValue() {
        if (!Take("\"")) return std::nullopt;
        std::string out;
        while (at_ < s_.size()) {
            // The position moves past the character before it is looked at, so on return it is
            // already behind the closing quote.
            const char c = s_[at_++];
            if (c == '"') return out;
            // Without the cast, bytes from 0x80 up would be negative where char is signed and
            // would be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= s_.size()) return std::nullopt;
            const char e = s_[at_++];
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
                    if (at_ + 4 > s_.size()) return std::nullopt;
                    const std::string hex(s_.substr(at_, 4));
                    char* end = nullptr;
                    const long code = std::strtol(hex.c_str(), &end, 16);
                    // All four characters must be used up: "00g1" stops after two and fails.
                    if (end != hex.c_str() + 4) return std::nullopt;
                    at_ += 4;
                    if (code >= 0x100) return std::nullopt;  // not needed here
                    out += static_cast<char>(code);
                    break;
                }
                default:
                    return std::nullopt;
            }
        }
        // The text ended before the closing quote.
        return std::nullopt;
    }
    std::optional<Json> ArrayValue() {
        Take("[");
        auto array = std::make_shared<Json::Array>();
        Space();
        // The empty array is dealt with before the loop. Inside it a value must follow each comma,
        // so "[1,]" fails.
        if (Take("]")) return Json{array};
        for (;;) {
            auto v = Value();
            if (!v) return std::nullopt;
            array->push_back(std::move(*v));
            Space();
            if (Take("]")) return Json{array};
            if (!Take(",")) return std::nullopt;
        }
    }
    std::optional<Json> ObjectValue() {
        Take("{");
        auto object = std::make_shared<Json::Object>();
        Space();
        if (Take("}")) return Json{object};
        for (;;) {
            Space();
            auto key = StringValue();
            if (!key) return std::nullopt;
            Space();
            if (!Take(":")) return std::nullopt;
            auto v = Value();
            // A repeated key fails the parse. The check has to come first, since emplace would
            // quietly keep the earlier member.
            if (!v || object->contains(*key)) return std::nullopt;
            object->emplace(std::move(*key), std::move(*v));
            Space();
            if (Take("}")) return Json{object};
            if (!Take(",")) return std::nullopt;
        }
    }

    // Not a copy: the text must outlive the parser. The position never exceeds its size, which
    // substr relies on.
    std::string_view s_;
    std::size_t at_ = 0;
};

}  // namespace json_detail

// Gives nullopt for an empty or blank text too, as there must be exactly one value.
inline std::optional<Json> ParseJson(std::string_view text) {
    return json_detail::Parser(text).Whole();
}

}  // namespace qtc::test
