#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qtc::platform {

struct JsonMember;

// One JSON value as read: a string's text (its escapes as UTF-8, see AppendJsonEscape), a
// number's characters as written, an array's items, an object's members in their order.
struct JsonValue {
    enum class Type { kNull, kTrue, kFalse, kNumber, kString, kArray, kObject };
    Type type = Type::kNull;
    std::string text;
    std::vector<JsonValue> items;
    std::vector<JsonMember> members;

    bool Is(Type t) const { return type == t; }
    // The member of that name (the last one, where a name is given more than once).
    const JsonValue* Member(std::string_view name) const;
};

struct JsonMember {
    std::string name;
    JsonValue value;
};

// What a reader takes beyond strict JSON, and its bounds: whatever a file holds, the depth
// (and so the recursion) and each array's length stay within them.
struct JsonRules {
    std::size_t max_depth = 16;       // arrays and objects one within another
    std::size_t max_array_items = 0;  // 0: no bound
    bool duplicate_names = false;     // else an object that repeats a name is refused
    bool raw_controls = false;        // control characters unescaped in strings
    // Numbers as strtod reads them (a sign, leading zeros, a bare point) rather than JSON's
    // grammar.
    bool loose_numbers = false;
};

// The one value `text` holds, with white space around it; nullopt for anything else.
std::optional<JsonValue> ReadJson(std::string_view text, const JsonRules& rules);

}  // namespace qtc::platform
