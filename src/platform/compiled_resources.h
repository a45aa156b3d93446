#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/resources.h"

namespace qtc::platform {

// One resource compiled into the program.
struct CompiledResource {
    std::string_view type;
    int id;
    std::span<const std::uint8_t> bytes;
};

// Resources from a table built into the program; nothing is read from disk.
class CompiledResources final : public ResourceSource {
  public:
    explicit CompiledResources(std::span<const CompiledResource> table) : table_(table) {}

    std::optional<std::span<const std::uint8_t>> Find(std::string_view type, int id) const override;

  private:
    std::span<const CompiledResource> table_;
};

}  // namespace qtc::platform
