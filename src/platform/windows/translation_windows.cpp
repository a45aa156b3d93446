#include "platform/translation.h"

namespace qtc::platform {

// mingw-w64 in Debian has no libintl: the Windows programs speak English.
std::unique_ptr<Translator> MakePlatformTranslator() {
    return std::make_unique<EnglishTranslator>();
}

// Nothing to translate, and the C runtime's locale stays "C": a code page's locale would
// change what its character and case functions make of the bytes of a device path.
void UseOperatorLanguage() {}

}  // namespace qtc::platform
