#include "platform/translation.h"

namespace qtc::platform {

// mingw-w64 in Debian has no libintl: the Windows programs speak English.
std::unique_ptr<Translator> MakePlatformTranslator() {
    return std::make_unique<EnglishTranslator>();
}

}  // namespace qtc::platform
