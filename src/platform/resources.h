#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qtc::platform {

// The program's own resources, found by type and numeric id.
class ResourceSource {
  public:
    virtual ~ResourceSource() = default;
    // The resource's bytes, valid for the life of the process; nullopt when not found.
    virtual std::optional<std::span<const std::uint8_t>> Find(std::string_view type,
                                                              int id) const = 0;
};

}  // namespace qtc::platform
