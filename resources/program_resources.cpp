#include "program_resources.h"

namespace qtc::resources {

std::string_view BuiltInImageSha256() {
    for (const auto& digest : ProgramResourceDigests())
        if (digest.type == "FWBIN" && digest.id == 133) return digest.sha256;
    return {};
}

platform::ResourceSource& ProgramResources() {
    static platform::CompiledResources resources(ProgramResourceTable());
    return resources;
}

}  // namespace qtc::resources
