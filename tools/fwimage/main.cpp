// qtc3300-fwimage: shows and checks a firmware image before it goes into a build.

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "firmware/firmware_image.h"
#include "image_report.h"
#include "platform/services.h"
#include "program_resources.h"

namespace {

constexpr const char* kUsage =
    "usage: qtc3300-fwimage info [FILE]\n"
    "       qtc3300-fwimage verify [FILE]\n"
    "\n"
    "info    prints the format, header length, records, main blocks and pages, each\n"
    "        extended group with its block count and whether it is valid, the image\n"
    "        checksum (stored and computed) and the check word.\n"
    "verify  exits 0 only when the image parses and has main blocks, as the build requires\n"
    "        of the image it embeds, and says why not otherwise.\n"
    "\n"
    "Without FILE both look at the image built into this program (resource FWBIN 133).\n"
    "Exit status: 0 the image parses (verify: and has main blocks), 1 it does not, 2 usage\n"
    "or file error.\n";

bool ReadFile(const std::string& path, std::vector<std::uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qtc;
    if (argc < 2 || argc > 3) {
        std::cerr << kUsage;
        return 2;
    }
    const std::string command = argv[1];
    if (command == "-h" || command == "--help") {
        std::cout << kUsage;
        return 0;
    }
    if (command != "info" && command != "verify") {
        std::cerr << kUsage;
        return 2;
    }

    platform::Services services;
    services.resources = &resources::ProgramResources();
    platform::Install(services);

    std::vector<std::uint8_t> file;
    std::span<const std::uint8_t> image;
    std::string source;
    if (argc == 3) {
        source = argv[2];
        if (!ReadFile(source, file)) {
            std::cerr << "qtc3300-fwimage: cannot read " << source << "\n";
            return 2;
        }
        image = file;
    } else {
        source = "built-in resource FWBIN 133";
        const auto found =
            platform::Current().resources->Find(firmware::kResourceType, firmware::kResourceId);
        if (!found) {
            std::cerr << "qtc3300-fwimage: no built-in image\n";
            return 2;
        }
        image = *found;
    }

    const bool ok = command == "info" ? fwimage::PrintInfo(std::cout, image, source)
                                      : fwimage::PrintVerify(std::cout, image, source);
    return ok ? 0 : 1;
}
