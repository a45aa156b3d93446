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
#include "platform/json_text.h"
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
    "FILE must be a regular file of at most 1 MiB (more than any image holds).\n"
    "Exit status: 0 the image parses (verify: and has main blocks), 1 it does not or FILE\n"
    "cannot be read, 2 usage error (the message names the bad argument).\n"
    "\n"
    "  -h, --help  this text\n"
    "  --version   the program's version\n");

// Far above the largest image the format can describe (its header, 32767 records, 4096 main
// blocks and 20 extended groups of 32 blocks come to under 512 KiB): anything larger is no
// image, and reading it whole would only fill the memory.
constexpr std::uintmax_t kMaxImageFile = std::uintmax_t{1024} * 1024;

// Empty when the whole file was read, otherwise why not. Only a regular file is opened: a
// device or a FIFO never ends, or blocks the open.
std::string ReadFile(const std::string& path, std::vector<std::uint8_t>& bytes) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec) return ec.message();
    if (std::filesystem::is_directory(status)) return QTC_TR("is a folder, not an image file");
    if (!std::filesystem::is_regular_file(status)) return QTC_TR("is not a regular file");
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > kMaxImageFile)
        return qtc::platform::Fill(QTC_TR("is {1} bytes, more than an image holds ({2})"),
                                   {std::to_string(size), std::to_string(kMaxImageFile)});
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::strerror(errno);
    // A file whose size is not told (in /proc) is read up to the same limit.
    std::vector<char> buffer(kMaxImageFile + 1);
    try {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    } catch (const std::exception&) {
        // A read error surfaces as an exception from the stream buffer.
        return QTC_TR("read error");
    }
    if (in.bad()) return QTC_TR("read error");
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > kMaxImageFile)
        return qtc::platform::Fill(QTC_TR("is more than an image holds ({1} bytes)"),
                                   {std::to_string(kMaxImageFile)});
    bytes.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    return {};
}

// A usage error: what is wrong, then the usage, on standard error.
int Usage(const std::string& why) {
    std::cerr << "qtc3300-fwimage: " << why << "\n" << QTC_TR(kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    qtc::platform::OpenMissingStandardDescriptors();
    qtc::platform::UseOperatorLanguage();
    using namespace qtc;
    if (argc < 2) return Usage(QTC_TR("no command"));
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
        return Usage(platform::Fill(command.starts_with("-") ? QTC_TR("unknown option '{1}'")
                                                             : QTC_TR("unknown command '{1}'"),
                                    {platform::Shown(command)}));
    }
    if (argc > 3)
        return Usage(
            platform::Fill(QTC_TR("unexpected argument '{1}'"), {platform::Shown(argv[3])}));

    platform::Services services;
    services.resources = &resources::ProgramResources();
    platform::Install(services);

    std::vector<std::uint8_t> file;
    std::span<const std::uint8_t> image;
    std::string source;
    if (argc == 3) {
        source = platform::Shown(argv[2]);
        if (const auto why = ReadFile(argv[2], file); !why.empty()) {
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
