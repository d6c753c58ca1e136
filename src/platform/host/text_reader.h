// Reading the Hell band back to text: the lines the tape keeps, matched against the glyphs of
// the program's own font. Feld-Hell is read by eye; this reads what this program sends (its
// font, at normal or slow speed), not other fonts or hand-sent Hell.
//
// The band is one continuous stream of pixels, 14 to a column, painted bottom-up; the twin
// print shows every column twice, so a sent column lies whole in a 28-row strip whatever the
// two stations' vertical phase. A station a little off the pixel rate lets that phase drift
// along the line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace machine {

// One glyph the reader knows: the character and its columns as the transmitter keys them,
// first column first, spacing included; bit 0 of a column is the bottom row (sent first),
// bit 13 the top.
struct ReaderGlyph {
  char ch;
  std::vector<uint16_t> columns;
};
using ReaderFont = std::vector<ReaderGlyph>;

class TextReader {
 public:
  explicit TextReader(ReaderFont font);

  // Reads one line of the band as the tape keeps it (TapeLine::pixels: TapeLine::kRows rows of
  // TapeLine::kColumns colour indices, top row first; the lower the index, the stronger the
  // signal). Returns the text read, '_' for a character that cannot be read with confidence;
  // stretches without signal are left out, and a line with no signal gives "".
  std::string ReadLine(const std::vector<uint8_t>& pixels) const;

 private:
  // The helper's own state: whatever the reading needs, worked out once from the font.
  ReaderFont font_;
};

}  // namespace machine
