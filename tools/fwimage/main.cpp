// qtc3300-fwimage: shows and checks a firmware image before it goes into a build.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "firmware/firmware_image.h"
#include "image_report.h"
#include "platform/services.h"
#include "platform/system.h"
#include "platform/translation.h"
#include "program_resources.h"
#include "qtc/version.h"

namespace {

constexpr const char* kUsage = QTC_TR_NOOP(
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
    "Exit status: 0 the image parses (verify: and has main blocks), 1 it does not or FILE\n"
    "cannot be read, 2 usage error.\n"
    "\n"
    "  -h, --help  this text\n"
    "  --version   the program's version\n");

// Empty when the whole file was read, otherwise why not.
std::string ReadFile(const std::string& path, std::vector<std::uint8_t>& bytes) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return QTC_TR("is a folder, not an image file");
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::strerror(errno);
    try {
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        // A read error surfaces as an exception from the stream buffer.
        return QTC_TR("read error");
    }
    if (in.bad()) return QTC_TR("read error");
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    qtc::platform::OpenMissingStandardDescriptors();
    qtc::platform::UseOperatorLanguage();
    using namespace qtc;
    if (argc < 2 || argc > 3) {
        std::cerr << QTC_TR(kUsage);
        return 2;
    }
    const std::string command = argv[1];
    if (command == "-h" || command == "--help") {
        std::cout << QTC_TR(kUsage);
        return 0;
    }
    if (command == "--version") {
        std::cout << "qtc3300-fwimage " << settings::kProgramVersion << "\n";
        return 0;
    }
    if (command != "info" && command != "verify") {
        std::cerr << QTC_TR(kUsage);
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
        if (const auto why = ReadFile(source, file); !why.empty()) {
            std::cerr << platform::Fill(QTC_TR("qtc3300-fwimage: cannot read {1}: {2}\n"),
                                        {source, why});
            return 1;
        }
        image = file;
    } else {
        source = "built-in resource FWBIN 133";
        const auto found =
            platform::Current().resources->Find(firmware::kResourceType, firmware::kResourceId);
        if (!found) {
            std::cerr << QTC_TR("qtc3300-fwimage: no built-in image\n");
            return 2;
        }
        image = *found;
    }

    const bool ok = command == "info" ? fwimage::PrintInfo(std::cout, image, source)
                                      : fwimage::PrintVerify(std::cout, image, source);
    return ok ? 0 : 1;
}
