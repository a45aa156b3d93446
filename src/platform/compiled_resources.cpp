/*
 * Scans the table from the front, so the first entry matching both id and type wins; the span
 * returned views the table's bytes.
 */
#include "platform/compiled_resources.h"

namespace qtc::platform {

std::optional<std::span<const std::uint8_t>> CompiledResources::Find(std::string_view type,
                                                                     int id) const {
    for (const CompiledResource& resource : table_) {
        if (resource.id == id && resource.type == type) return resource.bytes;
    }
    return std::nullopt;
}

}  // namespace qtc::platform
