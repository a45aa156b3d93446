#pragma once

#include <string_view>

namespace qtc::platform {

// The leading decimal number of `text` as strtod reads it in the C locale, whatever locale
// the process runs in ("1.213" is 1.213 under a decimal comma too); 0 when the text does
// not begin with a number. Leading white space and a sign are accepted, as strtod does.
double LeadingNumber(std::string_view text);

}  // namespace qtc::platform
