// The glyphs of a line of another station's font: the sent columns cut into glyphs at their
// blank columns, each brought to an image of a fixed size for the model (glyph_model.h), and
// the line spelt from the model's readings.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "readout/glyph_model.h"
#include "readout/line_reading.h"
#include "readout/receive_screen.h"

namespace readout {

using InkColumn = std::array<float, receive_screen::kPrintRows>;

// The sent columns of a line as the reader found them: how likely each row of each is ink
// (bottom row first), whether the line shows it, where it begins in the line's stream of
// pixels.
struct InkColumns {
  std::vector<InkColumn> ink;
  std::vector<uint8_t> seen;
  std::vector<int> start;
};

// A glyph's image for the model (GlyphModel::kImageSize): its columns [first, first + width)
// side by side in the middle of the image's kImageColumns, a glyph wider than that brought
// down to them (each image column the mean of the columns it covers, parts counted in part);
// then its width in image widths (at most 2) and the mean of its ink.
std::vector<float> GlyphImage(const std::vector<InkColumn>& columns, int first, int width);

// The line at the speed it was sent: at slow speed each pair of sent columns as one.
struct GlyphLine {
  int speed = 1;  // 1 normal, 2 slow
  std::vector<InkColumn> columns;
  std::vector<uint8_t> seen;
  std::vector<uint8_t> inked;
  std::vector<int> first_sent;  // the sent column each begins at
  // The glyphs' places: [first, last] in `columns`, each run of inked columns.
  std::vector<std::pair<int, int>> pieces;
};
GlyphLine CutLine(const InkColumns& ink);

// A line read by the model, glyph by glyph: `ink`'s stream holds `line_begin` pixels of the
// line before, then the line's `line_pixels`, and the glyphs are placed in the line's pixels
// (LineReading). A glyph read with confidence has that reading alone, one read without none
// ('_'). A run of blank columns as wide as a space before a glyph is a space; a piece cut by
// the stream's start is left out.
LineReading ReadByModel(const InkColumns& ink, const GlyphModel& model, int line_begin, int line_pixels);

}  // namespace readout
