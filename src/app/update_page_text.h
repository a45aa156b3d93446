// Small text helpers shared by the update page's files.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace qtc::app::page_text {

inline constexpr std::string_view kUnknown = " Unknown ";

inline std::string Format(const char* format, int value) {
    char text[128];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The text a string query left in its zero-filled buffer, up to the first zero byte.
inline std::string BufferText(const std::array<std::uint8_t, 64>& buffer) {
    const auto* begin = reinterpret_cast<const char*>(buffer.data());
    return std::string(begin, ::strnlen(begin, buffer.size()));
}

}  // namespace qtc::app::page_text
