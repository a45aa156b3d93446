#include "platform/json_reader.h"

#include <cstdlib>
#include <utility>

#include "platform/json_text.h"

namespace qtc::platform {

const JsonValue* JsonValue::Member(std::string_view name) const {
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (it->name == name) return &it->value;
    }
    return nullptr;
}

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

class Reader {
  public:
    Reader(std::string_view text, const JsonRules& rules) : s_(text), rules_(rules) {}

    std::optional<JsonValue> Document() {
        auto value = Value(1);
        Skip();
        if (!value || i_ != s_.size()) return std::nullopt;
        return value;
    }

  private:
    void Skip() {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) {
            ++i_;
        }
    }
    bool Eat(char c) {
        Skip();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool Digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
    void Digits() {
        while (Digit()) ++i_;
    }

    std::optional<unsigned> Hex4() {
        if (i_ + 4 > s_.size()) return std::nullopt;
        unsigned code = 0;
        for (int k = 0; k < 4; ++k) {
            const int digit = HexDigit(s_[i_++]);
            if (digit < 0) return std::nullopt;
            code = code * 16 + static_cast<unsigned>(digit);
        }
        return code;
    }
    // \uXXXX, with a surrogate pair for what lies beyond the first plane.
    bool EscapedCode(std::string& out) {
        auto code = Hex4();
        if (!code || (*code >= 0xDC00 && *code < 0xE000)) return false;
        if (*code >= 0xD800 && *code < 0xDC00) {
            if (s_.substr(i_, 2) != "\\u") return false;
            i_ += 2;
            const auto low = Hex4();
            if (!low || *low < 0xDC00 || *low >= 0xE000) return false;
            code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
        }
        AppendJsonEscape(out, *code, held_);
        return true;
    }
    bool Escape(std::string& out) {
        if (i_ >= s_.size()) return false;
        const char e = s_[i_++];
        if (e == 'u') return EscapedCode(out);
        static constexpr std::string_view kEscapes = "\"\\/bfnrt";
        static constexpr std::string_view kMeanings = "\"\\/\b\f\n\r\t";
        const auto k = kEscapes.find(e);
        if (k == std::string_view::npos) return false;
        out += kMeanings[k];
        return true;
    }
    std::optional<std::string> String() {
        if (!Eat('"')) return std::nullopt;
        std::string out;
        held_.clear();
        while (i_ < s_.size() && s_[i_] != '"') {
            const char c = s_[i_++];
            if (static_cast<unsigned char>(c) < 0x20 && !rules_.raw_controls) return std::nullopt;
            if (c != '\\') {
                out += c;
            } else if (!Escape(out)) {
                return std::nullopt;
            }
        }
        if (i_ >= s_.size()) return std::nullopt;
        ++i_;
        FinishJsonText(out, held_);
        return out;
    }

    bool StrictNumber() {
        if (i_ < s_.size() && s_[i_] == '-') ++i_;
        if (i_ < s_.size() && s_[i_] == '0') {
            ++i_;
        } else if (Digit()) {
            Digits();
        } else {
            return false;
        }
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            if (!Digit()) return false;
            Digits();
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (!Digit()) return false;
            Digits();
        }
        return true;
    }
    bool LooseNumber(std::size_t start) {
        while (i_ < s_.size() &&
               std::string_view("+-.eE0123456789").find(s_[i_]) != std::string_view::npos) {
            ++i_;
        }
        if (i_ == start) return false;
        const std::string number(s_.substr(start, i_ - start));
        char* end = nullptr;
        std::strtod(number.c_str(), &end);
        return end == number.c_str() + number.size();
    }
    std::optional<JsonValue> Number() {
        const auto start = i_;
        if (!(rules_.loose_numbers ? LooseNumber(start) : StrictNumber())) return std::nullopt;
        JsonValue value;
        value.type = JsonValue::Type::kNumber;
        value.text = std::string(s_.substr(start, i_ - start));
        return value;
    }

    std::optional<JsonValue> Array(std::size_t depth) {
        JsonValue value;
        value.type = JsonValue::Type::kArray;
        if (Eat(']')) return value;
        do {
            auto item = Value(depth + 1);
            if (!item) return std::nullopt;
            if (rules_.max_array_items != 0 && value.items.size() == rules_.max_array_items) {
                return std::nullopt;
            }
            value.items.push_back(std::move(*item));
        } while (Eat(','));
        if (!Eat(']')) return std::nullopt;
        return value;
    }
    std::optional<JsonValue> Object(std::size_t depth) {
        JsonValue value;
        value.type = JsonValue::Type::kObject;
        if (Eat('}')) return value;
        do {
            auto name = String();
            if (!name || !Eat(':')) return std::nullopt;
            auto member = Value(depth + 1);
            if (!member) return std::nullopt;
            if (!rules_.duplicate_names && value.Member(*name)) return std::nullopt;
            value.members.push_back({std::move(*name), std::move(*member)});
        } while (Eat(','));
        if (!Eat('}')) return std::nullopt;
        return value;
    }
    std::optional<JsonValue> Literal() {
        static constexpr std::pair<std::string_view, JsonValue::Type> kLiterals[] = {
            {"true", JsonValue::Type::kTrue},
            {"false", JsonValue::Type::kFalse},
            {"null", JsonValue::Type::kNull}};
        for (const auto& [word, type] : kLiterals) {
            if (s_.substr(i_, word.size()) == word) {
                i_ += word.size();
                JsonValue value;
                value.type = type;
                value.text = std::string(word);
                return value;
            }
        }
        return std::nullopt;
    }
    std::optional<JsonValue> Value(std::size_t depth) {
        Skip();
        if (i_ >= s_.size()) return std::nullopt;
        const char c = s_[i_];
        if (c == '"') {
            auto text = String();
            if (!text) return std::nullopt;
            JsonValue value;
            value.type = JsonValue::Type::kString;
            value.text = std::move(*text);
            return value;
        }
        if (c == '[' || c == '{') {
            if (depth > rules_.max_depth) return std::nullopt;
            ++i_;
            return c == '[' ? Array(depth) : Object(depth);
        }
        if (auto literal = Literal()) return literal;
        return Number();
    }

    std::string_view s_;
    const JsonRules& rules_;
    std::size_t i_ = 0;
    std::vector<std::size_t> held_;  // of the string being read: see AppendJsonEscape
};

}  // namespace

std::optional<JsonValue> ReadJson(std::string_view text, const JsonRules& rules) {
    return Reader(text, rules).Document();
}

}  // namespace qtc::platform
