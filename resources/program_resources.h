#pragma once

#include <span>

#include "platform/compiled_resources.h"

namespace qtc::resources {

// The resources compiled into this program: the built-in firmware image ("FWBIN", 133).
std::span<const platform::CompiledResource> ProgramResourceTable();

// A resource source over that table, for programs to install at start (as the
// `resources` member of the services they install).
platform::ResourceSource& ProgramResources();

}  // namespace qtc::resources
