// Reading the Hell band back to text: the lines the tape keeps, matched against the glyphs of
// the program's own font (at normal or slow speed); a line that font does not explain, another
// station's font, goes to the glyph model (glyph_segments.h). Feld-Hell is read by eye; this
// does not read hand-sent Hell.
//
// The band is one continuous stream of pixels, 14 to a column, painted bottom-up; the twin
// print shows every column twice, so a sent column lies whole in a 28-row strip whatever the
// two stations' vertical phase. A station a little off the pixel rate lets that phase drift
// along the line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "readout/band_scale.h"
#include "readout/glyph_model.h"
#include "readout/glyph_segments.h"
#include "readout/line_reading.h"
#include "readout/receive_screen.h"

namespace readout {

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
  // With a model, a line whose glyphs the font does not explain (another station's font) is
  // read by the model glyph by glyph instead; without one only the font is read.
  explicit TextReader(ReaderFont font, const GlyphModel* model = &GlyphModel::Builtin());

  // Reads one line of the band as the tape keeps it (TapeLine::pixels: TapeLine::kRows rows of
  // TapeLine::kColumns colour indices, top row first; the lower the index, the stronger the
  // signal). Returns the text read, '_' for a character that cannot be read with confidence;
  // stretches without signal are left out, and a line with no signal gives "".
  //
  // Each run of blank columns (spaces, idle columns, silence, parts of the line the screen
  // cleared) that is at least half a space wide reads as one space; none is left at either end.
  // A character cut by the line's start or end is read in the line that holds its middle
  // column, so that the two lines together read it once (LineSeam does better with the lines
  // in order). A tie between close readings of a glyph is broken by the words around it
  // (amateur_text.h). A line of another font goes to the model (see the constructor). Const and free of shared state: any thread, several at once.
  std::string ReadLine(const std::vector<uint8_t>& pixels) const;
  // The same line glyph by glyph: every glyph with signal, those cut by the line's ends
  // included, each with its readings and its place, for LineText or LineSeam. `before`: the
  // line the band drew just before it (its pixels as `pixels`), or null; its last columns are
  // read before this line's, so that a glyph cut by the border between them is read whole,
  // and the glyphs found there are given too, at places before 0. A line the model reads
  // comes back glyph by glyph, placed, as well.
  // `levels`, `before_levels`: the level each colour index of the line (of the line before)
  // stands for (band_scale.h); null for the screen's own, 15 - index.
  LineReading ReadGlyphs(const std::vector<uint8_t>& pixels, const std::vector<uint8_t>* before = nullptr,
                         const BandLevels* levels = nullptr, const BandLevels* before_levels = nullptr) const;

  // What the reader makes of a line's font, the line alone, as ReadGlyphs tells it: whether it
  // has signal, how well the template read's glyphs fit their place (the share of their surest
  // pixels that agree), how much the blank between the pieces of ink looks like ink, the share
  // of the glyphs written '_' (one left out), the share of them that span a piece of ink, how
  // many glyphs the line holds, and whether the line is taken for our own font's (its template
  // read kept) or goes to the model.
  struct FontTest {
    bool signal = false;
    double fit = 0;
    double noise = 0;
    double unsure = 0;
    double pieces = 0;
    int glyphs = 0;
    // Of the glyphs the model reads surely where the template read wrote a character, how many,
    // and how many of those the two read differently.
    int model_sure = 0;
    int model_differs = 0;
    bool own = false;
  };
  FontTest TellFont(const std::vector<uint8_t>& pixels, const BandLevels* levels = nullptr) const;
  // The line alone read by the model whatever its font (by the font when there is no model):
  // what ReadGlyphs gives for a line it takes for another font's, to measure that choice.
  LineReading ReadByModelAlone(const std::vector<uint8_t>& pixels, const BandLevels* levels = nullptr) const;

  // A sent column is one print of the band: its rows, bottom first.
  static constexpr int kRowsPerColumn = receive_screen::kPrintRows;

  // The sent columns of a line as the reader found them (glyph_segments.h); empty for a line
  // without signal. What the model reads, and what it learns from.
  using InkColumns = readout::InkColumns;
  InkColumns ReadInk(const std::vector<uint8_t>& pixels) const;

 private:
  // Normal speed, and slow: every column twice.
  static constexpr int kSpeeds = 2;
  // A glyph as the matcher takes it: its width and its inked columns, each as an index into
  // patterns_. Blank columns score nothing, so they are left out.
  struct Shape {
    char ch = 0;
    int width = 0;
    int first_ink = 0;
    int last_ink = 0;
    std::vector<int> ink_offsets;
    std::vector<int> ink_patterns;
    // Where each inked column's score is, in the tables of a block of slots, at each speed.
    std::vector<int> table_offsets[kSpeeds];
  };
  // A glyph read: which, at which speed (0 normal, 1 slow), a pixel before, on or after the
  // sent columns found (shift 0, 1, 2), from which boundary between sent columns to which.
  struct Read {
    int shape = 0;
    int speed = 0;
    int shift = 1;
    int begin = 0;
    int end = 0;
    // It lies within the line's signal: from the first glyph whose ink stands out from its
    // blank as a glyph's of the signal does to the last (the glyphs Judge found in the noise
    // before or after a transmission are not).
    bool in_signal = true;
  };
  struct Work;

  // The stages up to the glyphs judged; false for a line without signal.
  bool Prepare(const std::vector<uint8_t>& pixels, const std::vector<uint8_t>* before, const BandLevels* levels,
               const BandLevels* before_levels, Work& work) const;
  InkColumns InkOf(const Work& work) const;
  // Which font the line is in: `own` (the line's font test) when the template read `own`
  // explains the line (TestFont) and the model, asked unless that is plain, does not read it
  // as other text. `always`: the model is asked of every line, for its figures. The model's
  // read, when it was asked, is left in `by_model`. `ink`: InkOf(work).
  FontTest TestFontAndModel(const Work& work, const LineReading& own, const InkColumns& ink, bool always,
                            std::optional<LineReading>* by_model) const;
  static bool ModelDisagrees(const FontTest& test);
  static bool PlainlyOwn(const FontTest& test);
  // Counts in `test` how the model's sure glyphs agree with the template read's.
  static void CompareReads(const LineReading& own, const LineReading& model, FontTest& test);
  // The template read's side of it alone.
  FontTest TestFont(const Work& work, const InkColumns& ink) const;
  double OwnPieces(const Work& work, const InkColumns& ink, const GlyphLine& line) const;
  double OwnFit(const Work& work) const;
  static double NoiseOf(const GlyphLine& line);
  bool FirstEvidence(Work& work) const;
  bool LearnEvidence(Work& work) const;
  void SetEvidence(Work& work) const;
  void FindColumns(Work& work) const;
  void ScoreGlyphs(Work& work) const;
  float PatternScore(const Work& work, int pattern, int at) const;
  // How many slots each pattern's row of the tables of a block of slots holds.
  int TableReach() const;
  // Where the run sums of each run of `pattern` are read from for a column beginning at
  // index 0 of the stream's arrays less `offset`: the runs' count.
  int RunPointers(const Work& work, int pattern, int offset, const float** end, const float** start) const;
  int ShiftOf(const Work& work, const Read& read) const;
  void Refine(Work& work) const;
  void Forward(Work& work) const;
  void Backward(Work& work) const;
  LineReading Judge(Work& work) const;
  // Where slot `slot` begins in the stream, past the columns found as if they went on.
  int PixelOf(const Work& work, int slot) const;
  double Contrast(const Work& work, const Read& read) const;
  uint16_t ColumnOf(const Shape& shape, int offset) const;
  // Calls `pixel(class, t)` for each pixel of the stream the glyph read covers and the line
  // shows, with the class the glyph gives it (blank, ink, just before ink, just after).
  template <typename Pixel>
  void ForEachPixel(const Work& work, const Read& read, Pixel pixel) const;

  // The inked column words of the font, each once.
  std::vector<uint16_t> patterns_;
  std::vector<Shape> shapes_;
  int widest_ = 1;
  // The glyphs' widths, each once, and the glyphs of each.
  std::vector<int> widths_;
  std::vector<std::vector<int>> width_shapes_;
  // The runs of inked rows [first, last + 1) the patterns have, each once, and which of them
  // each pattern has: those of pattern p are pattern_runs_[pattern_run_begin_[p]] up to
  // pattern_runs_[pattern_run_begin_[p + 1]].
  std::vector<std::pair<int, int>> runs_;
  std::vector<int> pattern_runs_;
  std::vector<int> pattern_run_begin_;
  // A blank glyph's width (the space): a gap of half of it reads as a space.
  int space_columns_ = 5;
  const GlyphModel* model_ = nullptr;
};

}  // namespace readout
