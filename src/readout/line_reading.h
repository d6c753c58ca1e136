// What a reader makes of one line of the band, glyph by glyph, before it is written: the
// readings each glyph could be, best first, and where it lies in the line, so that the text of
// a line can be decided with the line before it in view (a character cut by the line's start
// or end is written once) and with the words around it (amateur text breaks a tie between
// close readings).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "readout/candidates.h"

namespace readout {

struct GlyphReading {
  CharCandidates candidates;
  // A space, or more, before it on the line.
  bool space_before = false;
  // Where it lies in the line's stream of pixels (pixel 0 the bottom of the line's first column,
  // 14 to a column): the pixel where it begins, where its middle column's middle is and where
  // it ends; before 0 or past the line's end for a glyph cut by the line's start or end.
  int begin = 0;
  int middle = 0;
  int end = 0;
  // The line holds its middle column.
  bool middle_seen = true;
  // It lies past the line's start or end, or so near its end that a wider glyph there would
  // reach past it: the line after, read after this one's last columns, shows it whole, with
  // what follows it. (A part the screen cleared is no border: a line ends there.)
  bool at_border = false;

  // What is written for it alone: its best reading when that stands out from the next by
  // kLeastMargin, else '_'.
  char Written() const;
};

struct LineReading {
  std::vector<GlyphReading> glyphs;
  // The glyphs' places are known (a reader that gives text only leaves them out).
  bool placed = false;
  // How many pixels the line's stream holds: where the next line's stream begins.
  int stream_pixels = 0;

  // A reading of plain text: each character a glyph of one clear reading, '_' one of none, a
  // run of blanks a space before the next; no places.
  static LineReading FromText(const std::string& text);
};

// The text of a line on its own: the glyphs whose middle column it holds, amateur text
// breaking the ties; no space at either end.
std::string LineText(const LineReading& reading);

// The band's lines one after the other, each written as text once it is read: a glyph cut by
// the border between two lines is written by one of them, once. The earlier line leaves a glyph
// at its end (GlyphReading::at_border) to the next, which is read after its last columns
// (TextReader::ReadGlyphs) and shows the glyph whole; the next line leaves out whatever lies before the end of the last
// glyph the earlier one wrote, and writes the rest. A line that follows none (the first, one
// after a break, one after a reading without places) writes the glyphs whose middle column it
// holds. One per stream of lines, called in their order.
class LineSeam {
 public:
  // `words`: amateur text breaks ties (false: each glyph as GlyphReading::Written, to measure
  // what the words change).
  explicit LineSeam(bool words = true) : words_(words) {}
  // The text of `reading`. `follows`: the line begins on the band where the last one given
  // ended, without a break.
  std::string Next(const LineReading& reading, bool follows);

 private:
  bool words_ = true;
  // Where the last glyph written by the last line given ends, in the pixels of the line after
  // it (far before its start when that line wrote nothing); none when it gave no places.
  std::optional<int> last_end_;
};

}  // namespace readout
