/*
 * Builds one resource source over the compiled table, on first use.
 */
#include "program_resources.h"

namespace qtc::resources {

platform::ResourceSource& ProgramResources() {
    static platform::CompiledResources resources(ProgramResourceTable());
    return resources;
}

}  // namespace qtc::resources
