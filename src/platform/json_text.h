#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qtc::platform {

// A JSON string literal, quotes included, in ASCII so that a line stays valid whatever a
// device calls itself: valid UTF-8 is escaped as its code points (a surrogate pair beyond
// the first plane), control characters as theirs, and any other byte outside printable ASCII
// as the code point of its value (read as Latin-1).
std::string JsonString(std::string_view text);

// A text for the terminal: control characters (C0, DEL, C1) and bytes of no UTF-8 character
// as \xHH, so that a controller's string, a path or an argument cannot move the cursor or
// clear the screen.
std::string Shown(std::string_view text);

// The code point of the valid UTF-8 sequence at text[at] and its length; length 0 when the
// bytes there are no such sequence (overlong, a surrogate, beyond U+10FFFF, cut short).
struct Utf8Char {
    unsigned code = 0;
    std::size_t length = 0;
};
Utf8Char DecodeUtf8(std::string_view text, std::size_t at);

// Appends a string's \u escape (a surrogate pair already joined) to `out` as UTF-8. Code
// points U+0080 to U+00FF are appended as one byte each and their places kept in `held` for
// FinishJsonText: the writers of earlier versions wrote each byte of a UTF-8 text so.
void AppendJsonEscape(std::string& out, unsigned code, std::vector<std::size_t>& held);
// Keeps each run of held bytes that is valid UTF-8 as it is, and turns every other held
// byte into the UTF-8 of its code point.
void FinishJsonText(std::string& out, const std::vector<std::size_t>& held);

}  // namespace qtc::platform
