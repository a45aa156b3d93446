/*
 * Builds the literal byte by byte: short escapes where JSON has them, a four-digit hex escape for
 * other bytes outside printable ASCII.
 */
#include "platform/json_text.h"

#include <cstdio>

namespace qtc::platform {

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        // Unsigned, since a negative char would widen to 0xFFFFFFE9 where 0xE9 is meant.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c >= 0x7F) {
                    char code[8];
                    std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
                    out += code;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace qtc::platform
