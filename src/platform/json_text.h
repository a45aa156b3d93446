#pragma once

#include <string>
#include <string_view>

namespace qtc::platform {

// A JSON string literal, quotes included. Every byte outside printable ASCII is escaped
// as the code point of its value (the texts are Latin-1), so a line stays valid, and ASCII,
// whatever a device calls itself.
std::string JsonString(std::string_view text);

}  // namespace qtc::platform
