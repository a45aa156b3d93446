#include "platform/json_text.h"

#include <algorithm>
#include <cstdio>

namespace qtc::platform {
namespace {

void AppendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

void AppendEscape(std::string& out, unsigned code) {
    char text[16];
    if (code >= 0x10000) {
        const unsigned v = code - 0x10000;
        std::snprintf(text, sizeof text, "\\u%04x\\u%04x", 0xD800 + (v >> 10),
                      0xDC00 + (v & 0x3FF));
    } else {
        std::snprintf(text, sizeof text, "\\u%04x", code);
    }
    out += text;
}

}  // namespace

Utf8Char DecodeUtf8(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(at);
    std::size_t length = 0;
    unsigned code = 0;
    unsigned least = 0;
    if (lead < 0x80) return {lead, 1};
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07, least = 0x10000;
    } else {
        return {};
    }
    if (at + length > text.size()) return {};
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return {};
        code = code << 6 | (byte(at + i) & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) return {};
    return {code, length};
}

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c == '\n' || c == '\r' || c == '\t') {
            out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
            ++i;
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
        } else if (const auto ch = DecodeUtf8(text, i); ch.length > 1) {
            AppendEscape(out, ch.code);
            i += ch.length;
        } else {
            AppendEscape(out, c);  // a control character, or a byte of no UTF-8 sequence
            ++i;
        }
    }
    out += '"';
    return out;
}

void AppendJsonEscape(std::string& out, unsigned code, std::vector<std::size_t>& held) {
    if (code >= 0x80 && code <= 0xFF) {
        held.push_back(out.size());
        out += static_cast<char>(code);
        return;
    }
    AppendUtf8(out, code);
}

void FinishJsonText(std::string& out, const std::vector<std::size_t>& held) {
    if (held.empty()) return;
    const auto is_held = [&](std::size_t i) {
        return std::binary_search(held.begin(), held.end(), i);
    };
    std::string fixed;
    for (std::size_t i = 0; i < out.size();) {
        if (!is_held(i)) {
            fixed += out[i++];
            continue;
        }
        const auto ch = DecodeUtf8(out, i);
        bool whole = ch.length > 1;
        for (std::size_t k = 1; whole && k < ch.length; ++k) whole = is_held(i + k);
        if (whole) {
            fixed.append(out, i, ch.length);
            i += ch.length;
        } else {
            AppendUtf8(fixed, static_cast<unsigned char>(out[i++]));
        }
    }
    out = std::move(fixed);
}

std::string Shown(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto ch = DecodeUtf8(text, i);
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

}  // namespace qtc::platform
