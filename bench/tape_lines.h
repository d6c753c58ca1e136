// The lines of a tape's picture (--tape FILE.png), as the tape kept them: each line's 28 rows
// of band without its margin, top row first. A transmission's band between lines is skipped.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/band/tape.h"

namespace bench {

using host::kTapeTransmission;

// Empty when the file is not a tape's picture.
inline std::vector<std::vector<uint8_t>> ReadTapeLines(const std::string& path) {
  std::vector<std::vector<uint8_t>> lines;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return lines;
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  std::vector<uint8_t> image;
  int width = 0, height = 0;
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_read_struct(&p, &info, nullptr);
    std::fclose(f);
    return {};
  }
  png_init_io(p, f);
  png_read_info(p, info);
  width = static_cast<int>(png_get_image_width(p, info));
  height = static_cast<int>(png_get_image_height(p, info));
  const bool indexed = png_get_color_type(p, info) == PNG_COLOR_TYPE_PALETTE && png_get_bit_depth(p, info) == 8;
  if (indexed && width == host::kTapeWidth) {
    image.resize(static_cast<std::size_t>(width) * height);
    std::vector<png_bytep> rows(height);
    for (int y = 0; y < height; ++y) rows[y] = &image[static_cast<std::size_t>(y) * width];
    png_read_image(p, rows.data());
  }
  png_destroy_read_struct(&p, &info, nullptr);
  std::fclose(f);
  if (image.empty()) return lines;
  for (int y = 0; y < height;) {
    const uint8_t* row = &image[static_cast<std::size_t>(y) * width];
    if (row[0] == host::kTapeTransmission) {
      y += host::kTapeTransmissionRows;
      continue;
    }
    if (y + host::TapeLine::kRows > height) break;
    std::vector<uint8_t> line;
    line.reserve(static_cast<std::size_t>(host::TapeLine::kRows) * host::TapeLine::kColumns);
    for (int r = 0; r < host::TapeLine::kRows; ++r) {
      const uint8_t* band = &image[static_cast<std::size_t>(y + r) * width + host::kTapeMarginColumns];
      line.insert(line.end(), band, band + host::TapeLine::kColumns);
    }
    lines.push_back(std::move(line));
    y += host::TapeLine::kRows;
  }
  return lines;
}

}  // namespace bench
