#pragma once

#include <span>
#include <string_view>

#include "platform/compiled_resources.h"

namespace qtc::resources {

// The resources compiled into this program: the built-in firmware image ("FWBIN", 133).
std::span<const platform::CompiledResource> ProgramResourceTable();

// The SHA-256 of each resource in the table, in lower-case hex, computed at build time from
// the file that was embedded.
struct ResourceDigest {
    std::string_view type;
    int id;
    std::string_view sha256;
};
std::span<const ResourceDigest> ProgramResourceDigests();

// The built-in firmware image's SHA-256 (lower-case hex): which image a record was written
// with, where two builds carry the same version number.
std::string_view BuiltInImageSha256();

// A resource source over that table, for programs to install at start (as the
// `resources` member of the services they install).
platform::ResourceSource& ProgramResources();

}  // namespace qtc::resources
