#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "firmware/firmware_image.h"
#include "image_writer.h"

namespace qtc::test {

inline std::vector<std::uint8_t> ReadFileBytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The parsed form is about 170 KB.
inline std::unique_ptr<firmware::FirmwareImage> NewImage() {
    return std::make_unique<firmware::FirmwareImage>();
}

inline void Put16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}
inline void Put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Small valid images: a few main blocks on page 20 and, in format 2, three groups of 2, 1
// and 3 blocks, all with matching sums.
inline fwgen::ImageLayout SmallLayout(std::int16_t header_length) {
    fwgen::SyntheticBytes random(42);
    std::array<std::uint8_t, firmware::kBlockDataSize> data{};
    auto blocks = [&](std::uint8_t page, std::size_t count) {
        std::vector<firmware::Block> out;
        for (std::size_t i = 0; i < count; ++i) {
            random.Fill(data);
            out.push_back(fwgen::MakeBlock(page, static_cast<std::uint8_t>(i), data));
        }
        return out;
    };
    fwgen::ImageLayout layout;
    layout.header_length = header_length;
    layout.main_blocks = blocks(20, 3);
    if (header_length == firmware::kFormat2HeaderLength) {
        layout.groups = {blocks(120, 2), blocks(121, 1), blocks(122, 3)};
    }
    return layout;
}

inline fwgen::WrittenImage SmallImage(std::int16_t header_length) {
    return fwgen::WriteImage(SmallLayout(header_length));
}

// Stores the image checksum that the bytes now call for, as a maker would after an edit.
inline void Reseal(fwgen::WrittenImage& image) {
    const auto covered =
        std::span(image.bytes).subspan(image.records, image.extended - image.records);
    Put16(image.bytes, firmware::header::kImageChecksum,
          firmware::AddSum16(firmware::kChecksumSeed, covered));
}

}  // namespace qtc::test
