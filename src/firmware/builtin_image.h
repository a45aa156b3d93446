#pragma once

#include "firmware/firmware_image.h"

namespace qtc::firmware {

// Parses the program's built-in image, found through the installed resources. A missing
// resource fails the parse (with `out` cleared).
bool ParseBuiltInFirmwareImage(FirmwareImage& out, ParseError* error = nullptr);

}  // namespace qtc::firmware
