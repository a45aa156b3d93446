#include "platform/leading_number.h"

#if !defined(_WIN32)
#include <locale.h>
#endif

#include <charconv>
#include <cstdlib>
#include <string>

namespace qtc::platform {
namespace {

#if !defined(_WIN32)
// The C locale, made once; strtod alone would read the user's decimal separator.
locale_t CLocale() {
    static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}
#endif

// Without a C locale object: strtod's white space and sign, then the plain number.
double FromChars(const std::string& text) {
    std::size_t i = text.find_first_not_of(" \t\n\v\f\r");
    if (i == std::string::npos) return 0;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    double value = 0;
    const auto result = std::from_chars(text.data() + i, text.data() + text.size(), value);
    if (result.ec != std::errc() && result.ec != std::errc::result_out_of_range) return 0;
    return negative ? -value : value;
}

}  // namespace

double LeadingNumber(std::string_view text) {
    // strtod reads up to the first zero byte, as it would in the controller's buffer.
    const std::string copy(text.substr(0, text.find('\0')));
#if defined(_WIN32)
    // No POSIX locale objects here: the plain number, which no locale touches.
    return FromChars(copy);
#else
    const locale_t c = CLocale();
    if (c == static_cast<locale_t>(nullptr)) return FromChars(copy);
    return ::strtod_l(copy.c_str(), nullptr, c);
#endif
}

}  // namespace qtc::platform
