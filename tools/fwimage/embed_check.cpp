// qtc_embed_check FILE: the build's gate before FILE is embedded as the built-in image.
// Exits 0 when the image parses and has main blocks; otherwise says why and exits 1.

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <vector>

#include "image_report.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: qtc_embed_check FILE\n";
        return 2;
    }
    const char* path = argv[1];
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> image{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
    std::ostringstream verdict;
    if (!in.bad() && in.is_open() && qtc::fwimage::PrintVerify(verdict, image, path)) return 0;
    std::cerr << "error: the firmware image to build in is refused: "
              << (in.is_open() ? verdict.str() : std::string(path) + ": cannot be read\n")
              << "  The build embeds only an image that parses and has main blocks. Set\n"
              << "  QTC_FIRMWARE_IMAGE to such an image; qtc3300-fwimage info FILE shows what\n"
              << "  an image holds.\n";
    return 1;
}
