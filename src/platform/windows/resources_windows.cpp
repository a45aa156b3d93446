#include <string>

#include "platform/windows/windows_services.h"

namespace qtc::platform {

std::optional<std::span<const std::uint8_t>> ModuleResources::Find(std::string_view type,
                                                                   int id) const {
    if (id <= 0 || id > 0xFFFF) return std::nullopt;
    const std::string type_name(type);
    HRSRC info = ::FindResourceA(module_, MAKEINTRESOURCEA(id), type_name.c_str());
    if (info == nullptr) return std::nullopt;
    // A module's resources stay loaded, and locked, as long as the module: nothing to free.
    HGLOBAL loaded = ::LoadResource(module_, info);
    if (loaded == nullptr) return std::nullopt;
    const void* bytes = ::LockResource(loaded);
    const DWORD size = ::SizeofResource(module_, info);
    if (bytes == nullptr) return std::nullopt;
    return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(bytes), size);
}

}  // namespace qtc::platform
