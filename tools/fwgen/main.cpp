// qtc3300-fwgen: writes the synthetic built-in firmware image, or a fuzz/test corpus.

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "image_writer.h"
#include "platform/system.h"

namespace {

// The counts, page range, image size and default seed stand here as plain text, so a change to
// BuiltInLayout or kBuiltInSeed needs the same change by hand.
constexpr const char* kUsage =
    "usage: qtc3300-fwgen [--seed N] OUTPUT\n"
    "       qtc3300-fwgen --corpus DIR\n"
    "\n"
    "Writes the synthetic firmware image that the program carries as resource FWBIN 133\n"
    "(resources/firmware.bin is made with the default seed, 3300). The data bytes are\n"
    "pseudo-random from the seed; they are not firmware.\n"
    "\n"
    "Image: format 2 (header length 162), signature \"QERI ZodurAdudorid\", an info record and\n"
    "a block record, info element 00 00 00 02 20 00 14 00 01 00, 1560 main blocks on pages 20\n"
    "to 117 (16 a page, 8 in page 117), each with data length 32 and a correct block sum, and\n"
    "six extended groups of 5, 16, 16, 5, 32 and 5 blocks; groups 0 and 5 carry stored group\n"
    "sums that do not match their contents. 59196 bytes.\n"
    "\n"
    "Check word (header offset 74): the emulated controller accepts the written image when\n"
    "the check word equals AddSum16 with seed 0 over the first byte-count data bytes written\n"
    "since the erase, in the order written. The byte count is main blocks x 32, so the check\n"
    "word is the 16-bit sum of the 32 data bytes of every main block, in image order.\n"
    "\n"
    "--corpus DIR writes the built-in image and small valid images of both formats into DIR.\n";

// Failures to open, write or close all stay in the stream state, so one test at the end covers
// them. An existing file is truncated on opening, so its old content is gone even when the write
// fails.
bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered, so a full disk may show up only here. Testing the
    // stream before this could report success for a short file.
    out.close();
    if (!out) {
        std::cerr << "qtc3300-fwgen: cannot write " << path << "\n";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    qtc::platform::OpenMissingStandardDescriptors();
    std::uint64_t seed = qtc::fwgen::kBuiltInSeed;
    std::string output;
    std::string corpus;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--seed" || arg == "--corpus") && i + 1 < argc) {
            const std::string value = argv[++i];
            if (arg == "--corpus") {
                corpus = value;
                continue;
            }
            char* end = nullptr;
            seed = std::strtoull(value.c_str(), &end, 0);
            if (value.empty() || *end != '\0') {
                std::cerr << kUsage;
                return 2;
            }
        } else if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return 0;
        } else if (!arg.empty() && arg[0] != '-' && output.empty()) {
            output = arg;
        } else {
            std::cerr << kUsage;
            return 2;
        }
    }
    if (output.empty() == corpus.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    if (!output.empty()) return WriteFile(output, qtc::fwgen::GenerateBuiltInImage(seed)) ? 0 : 1;

    bool ok = WriteFile(corpus + "/builtin.bin", qtc::fwgen::GenerateBuiltInImage(seed));
    for (const auto& [name, bytes] : qtc::fwgen::SampleImages()) {
        ok = WriteFile(std::string(corpus).append("/").append(name).append(".bin"), bytes) && ok;
    }
    return ok ? 0 : 1;
}
