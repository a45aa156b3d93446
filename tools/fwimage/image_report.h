#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string_view>

namespace qtc::fwimage {

// Prints what the image holds, one "key: value" line each, ending with the parse result.
// Returns whether the image parses.
bool PrintInfo(std::ostream& out, std::span<const std::uint8_t> image, std::string_view source);

// Prints "<source>: ok" or "<source>: FAILED: <reason>". Returns whether the image is fit
// to be built in: it parses and has main blocks (an image without any would update nothing).
bool PrintVerify(std::ostream& out, std::span<const std::uint8_t> image, std::string_view source);

}  // namespace qtc::fwimage
