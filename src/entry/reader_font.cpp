/*
 * Runs character codes through the keyer's own rasteriser and packs the pixels into one bit mask
 * per column.
 */
#include "entry/reader_font.h"

#include "program/tx/keyer.h"

namespace entry {
namespace {

constexpr unsigned char kFirstCode = dos::program::kSpace;
constexpr unsigned char kLastCode = 0x7F;

}  // namespace

readout::ReaderFont MakeReaderFont() {
  readout::ReaderFont font;
  int8_t pixels[dos::program::kMaxCharPixels];
  for (unsigned c = kFirstCode; c <= kLastCode; ++c) {
    if (c >= 'a' && c <= 'z') continue;
    const int n = dos::program::rasterise_char(static_cast<unsigned char>(c), 1, pixels);
    readout::ReaderGlyph glyph{static_cast<char>(c), {}};
    // Only whole columns are taken; a code that yields no pixels still gets a glyph, with no
    // columns.
    for (int start = 0; start + dos::program::kRowsPerColumn <= n; start += dos::program::kRowsPerColumn) {
      uint16_t column = 0;
      // Row 0 is the lowest bit: pixels set in rows 0 and 2 give 5.
      for (int row = 0; row < dos::program::kRowsPerColumn; ++row)
        if (pixels[start + row] != 0) column |= static_cast<uint16_t>(1u << row);
      glyph.columns.push_back(column);
    }
    font.push_back(std::move(glyph));
  }
  return font;
}

}  // namespace entry
