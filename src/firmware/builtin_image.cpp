/*
 * Finds the built-in image among the installed resources and hands its bytes to the general
 * parser, which does the actual checking.
 */
#include "firmware/builtin_image.h"

#include "platform/services.h"

namespace qtc::firmware {

bool ParseBuiltInFirmwareImage(FirmwareImage& out, ParseError* error) {
    const auto bytes = platform::Current().resources->Find(kResourceType, kResourceId);
    if (!bytes) {
        out.Clear();
        if (error) *error = {ParseError::Reason::kNoResource, -1};
        return false;
    }
    return ParseFirmwareImage(*bytes, out, error);
}

}  // namespace qtc::firmware
