#include "entry/reader_font.h"

#include <cstdint>

#include "tx/keyer.h"

namespace entry {

machine::ReaderFont MakeReaderFont() {
  machine::ReaderFont font;
  for (int c = pc::fh::kSpace; c <= 0x7E; ++c) {
    // Lower case goes out in capitals: the capital's glyph stands for both.
    if (c >= 'a' && c <= 'z') continue;
    int8_t pixels[pc::fh::kMaxCharPixels];
    const int n = pc::fh::rasterise_char(static_cast<unsigned char>(c), 1, pixels);
    machine::ReaderGlyph glyph{static_cast<char>(c), {}};
    for (int column = 0; column < n / pc::fh::kRowsPerColumn; ++column) {
      uint16_t bits = 0;
      for (int row = 0; row < pc::fh::kRowsPerColumn; ++row)
        if (pixels[column * pc::fh::kRowsPerColumn + row] != 0) bits |= static_cast<uint16_t>(1u << row);
      glyph.columns.push_back(bits);
    }
    font.push_back(std::move(glyph));
  }
  return font;
}

}  // namespace entry
