// How a line is read:
//   1. the pixel stream: the band's lower copy, column after column, bottom row first, as the
//      levels the screen shows (15 - colour index), or the levels of the signal as the
//      start-up's sensitivity would have shown it (band_scale.h) when the line's scale is
//      given; a run of colour 0 from either end is a part the screen cleared and tells nothing;
//   2. the evidence of each level, as log-likelihood ratios against blank (noise alone): for
//      ink, and for the blank pixels just before and just after a run of ink, which the
//      receiver's filter and the two stations' pixel timing smear;
//   3. the sent columns: where along the stream each column of the sending station begins,
//      a Viterbi path that steps 14 pixels at a time, a pixel more or less where the station's
//      rate drifts, and further where a new transmission begins or ends next to a pause; each
//      step scored by the column of the font (or blank) that fits its 14 pixels best;
//   4. the glyphs: a dynamic programme over those columns that explains each one as blank or
//      as part of a glyph of the font, at normal or slow speed (every column twice).
// The glyphs are read twice: first with the evidence from a split of the line's levels into a
// dark and a bright group, then with the evidence learnt from the glyphs that first read found
// standing out from their blank, pixel class by pixel class; a line where it found none is
// noise. In the second read a glyph may also lie a pixel off the sent columns, and a pass back
// over the programme tells how much better each glyph is than any other reading of its place.
// A line whose glyphs fit badly, or many of whose glyphs are unsure, is another font's: it is
// read by the glyph model from the ink of its columns instead.
#include "readout/text_reader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "readout/receive_screen.h"

namespace readout {
namespace {

constexpr int kRows = TextReader::kRowsPerColumn;
constexpr int kLineColumns = receive_screen::kLineColumns;
constexpr int kPictureColumns = kLineColumns + 1;
constexpr int kPictureRows = receive_screen::kLineRows;
constexpr int kStreamPixels = kLineColumns * kRows;
constexpr int kTopLevel = 15;
constexpr int kLevels = kTopLevel + 1;
// The stream's arrays reach this far past either end, as nothing seen.
constexpr int kPad = 2 * kRows;
// The columns of the line before that a line is read after, when it is given: a glyph cut by
// the border between them lies whole in the stream, at slow speed too, with room for the
// columns' path to settle before it.
constexpr int kColumnsBefore = 48;

// A run of the strongest colour this long from an end of the line is the screen's clearing,
// not a signal: no glyph column is inked in all its rows for longer than one column.
constexpr int kClearedRun = kRows;

// Any level may turn up in any class of pixel (a noise spike, a fade, a smeared edge) with at
// least this probability in all, so that no single pixel outweighs a glyph's shape.
constexpr double kStray = 0.02;
// The first evidence: each group's spread at least this much, and at least this part of the
// distance between the two (the levels are whole numbers, and a clean line has no spread).
constexpr double kLeastSpread = 0.5;
constexpr double kLeastRelativeSpread = 0.2;
// Where the smeared pixels lie between blank and ink, as parts of the way.
constexpr double kBeforeShare = 0.1;
constexpr double kAfterShare = 0.25;
// The learnt evidence: each class's histogram starts as this many pixels of the first.
constexpr double kPriorPixels = 8.0;

// The sent columns' path: a column is 14 pixels on; one pixel more or less is a drift of the
// station's rate, anything up to two columns a new transmission.
constexpr float kDriftCost = 16.0f;
constexpr float kJumpCost = 8.0f;
constexpr int kLongestJump = 2 * kRows;
// A jump needs a pause without ink this long before it or after it (a transmission begins or
// ends there), longer than a word's space at slow speed, so that the phase stays put in text.
constexpr int kJumpClearance = 16 * kRows;

// The glyphs' programme. Each glyph read costs this much, so that a glyph is read only where
// its ink stands out; changing speed costs more (a station changes it between transmissions).
constexpr float kGlyphCost = 6.0f;
constexpr float kSpeedChangeCost = 12.0f;
// A glyph of the first read whose ink stands out from its blank by this many spreads is taken
// for signal, the contrast of a glyph of few inked pixels counting for less (noise alone now
// and then lights a few pixels in a row); a line whose signal glyphs' contrasts add up to less
// than two such glyphs' has no signal.
constexpr double kCredibleContrast = 1.6;
constexpr double kCredibleInk = 10.0;  // inked pixels at which a glyph's contrast counts half
constexpr double kLeastCredible = 2 * kCredibleContrast;
// A glyph is written when its ink is this much more likely than blank; as itself when it is
// this much more likely than any other reading of its place, else as '_'.
constexpr float kLeastSignal = 8.0f;
// The readings of a glyph kept besides its best: at most this many, as far as this much less
// likely than the best.
constexpr std::size_t kMostCandidates = 4;
constexpr float kFarthestCandidate = 12.0f;
// A line is in our own font when the template read's glyphs agree with this share of their
// surest pixels on a clean line, less in noise (NoiseOf: the share of the blank between the
// pieces of ink that looks like ink): that much less times the noise, the noise counted up to
// kNoisyLine; when at most this share of its glyphs are written '_' on a clean line, more by
// that much times the noise; and when this share of its glyphs span pieces of ink on a clean
// line, fewer by that much times the noise (noise runs pieces together). Another font's
// glyphs, explained by pieces of ours, fit worse than noise makes ours fit, many of them fit
// several of ours about as well, and a glyph of its strokes read as our narrow glyphs spans no
// piece. A line noisier than kNoisiestLine (the band saturated: blocks and bars of our font
// explain the noise itself) is no template's. Chosen by bench/own_font_decision.py.
constexpr double kOwnFontFit = 0.985;
constexpr double kOwnFitPerNoise = 0.4;
constexpr double kNoisyLine = 0.2;
constexpr double kOwnUnsure = 0.06;
constexpr double kOwnUnsurePerNoise = 0.25;
constexpr double kOwnPieces = 0.6;
constexpr double kOwnPiecesPerNoise = 1.0;
constexpr double kNoisiestLine = 0.4;
// Where nearly every glyph spans pieces, a few glyphs that fit badly (the Morse identification,
// a tone keyed by hand) do not make the line another font's.
constexpr double kOwnPiecesAlmostAll = 0.9;
constexpr double kOwnFontFitAlmostAll = 0.96;
// A line the template read explains is still another font's when the model, sure of at least
// kLeastModelSure glyphs the template read wrote, reads more than this share of them as other
// characters: pieces of our glyphs that fit another font's strokes (brackets, bars, quotes)
// make text the model does not see. Our own font's glyphs the model reads as ours.
constexpr int kLeastModelSure = 3;
constexpr double kModelDiffers = 0.5;
// A line the templates explain this closely, with no glyph unsure, is not asked of the model
// (two in three of our own lines; no other font's line fits so).
constexpr double kPlainlyOwnFit = 0.99;
constexpr double kPlainlyOwnNoise = 0.05;
// Only the pixels whose level tells ink from blank this surely count.
constexpr float kSureLevel = 2.0f;

// A glyph of the first read may lie a pixel before or after the sent columns found: where the
// two stations' pixels are half a pixel apart, the path cannot tell the two, and a glyph can.
// The second read takes its columns there.
constexpr int kShifts = 3;
// The glyphs are scored this many slots at a time, in lanes of kLane.
constexpr int kBlock = 96;
constexpr int kLane = 8;
// No column of 14 rows has more runs of ink than this.
constexpr int kMostRuns = (kRows + 1) / 2;
constexpr float kNone = -std::numeric_limits<float>::infinity();

// The evidence of a level for each class a pixel can have under a glyph, against blank.
struct Evidence {
  std::array<float, kLevels> ink{};
  std::array<float, kLevels> before{};  // blank, the next pixel ink
  std::array<float, kLevels> after{};   // blank, the pixel before ink
};

enum PixelClass { kBlank, kInk, kBefore, kAfter, kClasses };

PixelClass ClassOf(uint16_t bits, int k) {
  if (bits & (1u << k)) return kInk;
  if (k + 1 < kRows && (bits & (1u << (k + 1)))) return kBefore;
  if (k > 0 && (bits & (1u << (k - 1)))) return kAfter;
  return kBlank;
}

double Gauss(double v, double mean, double var) { return std::exp(-(v - mean) * (v - mean) / (2 * var)) / std::sqrt(var); }

// Stronger is never less like ink.
void Rising(std::array<float, kLevels>& llr) {
  for (int v = 1; v < kLevels; ++v) llr[v] = std::max(llr[v], llr[v - 1]);
}

// The log-likelihood ratio of a level in a class against blank, from their probabilities.
float Ratio(double p_class, double p_blank) {
  const double stray = kStray / kLevels;
  return static_cast<float>(std::log((1 - kStray) * p_class + stray) - std::log((1 - kStray) * p_blank + stray));
}

void SetRatios(const std::array<std::array<double, kLevels>, kClasses>& p, Evidence& evidence) {
  for (int v = 0; v < kLevels; ++v) {
    evidence.ink[v] = Ratio(p[kInk][v], p[kBlank][v]);
    evidence.before[v] = Ratio(p[kBefore][v], p[kBlank][v]);
    evidence.after[v] = Ratio(p[kAfter][v], p[kBlank][v]);
  }
  Rising(evidence.ink);
}

}  // namespace

struct TextReader::Work {
  bool Seen(int i) const { return i - kPad >= seen_begin && i - kPad < seen_end; }
  // The stream's pixels: the line's, after the end of the line before it when that is given.
  int pixels = kStreamPixels;
  int before = 0;  // how many of them are the line before's
  float Ink(int i) const { return ink_sums[i + 1] - ink_sums[i]; }

  std::vector<uint8_t> level;  // [kPad + t]
  int seen_begin = 0;          // the part not cleared: [seen_begin, seen_end)
  int seen_end = 0;
  // Each group's histogram density, for the first evidence and as the learnt one's prior.
  std::array<std::array<double, kLevels>, kClasses> prior{};
  Evidence evidence;
  // The running sums of the evidence of ink, ink_sums[kPad + t] for the pixels before t, each
  // pixel 0 where nothing was seen. A run of ink over pixels [t, u) of a column scores
  // ink_sums[u] - ink_sums[t], and the pixel before it and the one after it as before and
  // after: run_end[u] - run_start[t], where run_end adds the evidence of after of pixel u and
  // run_start takes off that of before of pixel t - 1 (indices kPad + t as for the sums).
  std::vector<float> ink_sums;
  std::vector<float> run_start;
  std::vector<float> run_end;
  // The sent columns: where each begins in the stream (it may begin before the stream).
  std::vector<int> column_start;
  // The slots: the sent columns, with `margin` unseen columns on either side so that glyphs
  // cut by the line's ends can be matched.
  int margin = 0;
  int slots = 0;
  std::vector<uint8_t> seen;
  // The glyph beginning at each slot, at its best shift: its score less its cost; and of each
  // width, the best glyph and its score.
  std::vector<float> glyph_score;  // [shape][speed][slot]
  std::vector<float> width_score;  // [speed][width][slot]
  std::vector<float> forward;       // [boundary][speed]
  std::vector<float> backward;      // [boundary][speed]
  struct Step {
    int from = -1;   // the boundary it came from
    int width = -1;  // which of widths_ the glyph that ends here has, -1 for a blank column
    int speed = 0;   // the speed it came from
  };
  std::vector<Step> step;  // [boundary][speed]
  std::vector<Read> reads;
  // The glyphs of the line itself as judged: those written as '_' with shape -1.
  std::vector<Read> judged;
  // The speeds the first read found credible glyphs at: the second reads only those.
  bool speed_seen[kSpeeds] = {true, true};
};

TextReader::TextReader(ReaderFont font, const GlyphModel* model) : model_(model) {
  for (const ReaderGlyph& glyph : font) {
    Shape shape;
    shape.ch = glyph.ch;
    shape.width = static_cast<int>(glyph.columns.size());
    for (int j = 0; j < shape.width; ++j) {
      const uint16_t column = static_cast<uint16_t>(glyph.columns[j] & ((1u << kRows) - 1));
      if (column == 0) continue;
      auto found = std::find(patterns_.begin(), patterns_.end(), column);
      if (found == patterns_.end()) {
        patterns_.push_back(column);
        found = patterns_.end() - 1;
      }
      shape.ink_offsets.push_back(j);
      shape.ink_patterns.push_back(static_cast<int>(found - patterns_.begin()));
    }
    if (shape.ink_offsets.empty()) {
      // A blank glyph is the space: the gaps tell it.
      if (shape.width > 0) space_columns_ = shape.width;
      continue;
    }
    shape.first_ink = shape.ink_offsets.front();
    shape.last_ink = shape.ink_offsets.back();
    widest_ = std::max(widest_, shape.width);
    shapes_.push_back(std::move(shape));
  }
  for (uint16_t bits : patterns_) {
    pattern_run_begin_.push_back(static_cast<int>(pattern_runs_.size()));
    for (int k = 0; k < kRows;) {
      if (!(bits & (1u << k))) {
        ++k;
        continue;
      }
      int stop = k;
      while (stop < kRows && (bits & (1u << stop))) ++stop;
      const std::pair<int, int> run{k, stop};
      auto found = std::find(runs_.begin(), runs_.end(), run);
      if (found == runs_.end()) found = runs_.insert(runs_.end(), run);
      pattern_runs_.push_back(static_cast<int>(found - runs_.begin()));
      k = stop;
    }
  }
  pattern_run_begin_.push_back(static_cast<int>(pattern_runs_.size()));
  for (Shape& shape : shapes_) {
    for (int sp = 0; sp < kSpeeds; ++sp)
      for (std::size_t j = 0; j < shape.ink_offsets.size(); ++j)
        shape.table_offsets[sp].push_back(shape.ink_patterns[j] * TableReach() + (sp + 1) * shape.ink_offsets[j]);
  }
  for (int g = 0; g < static_cast<int>(shapes_.size()); ++g) {
    auto found = std::find(widths_.begin(), widths_.end(), shapes_[g].width);
    if (found == widths_.end()) {
      widths_.push_back(shapes_[g].width);
      width_shapes_.emplace_back();
      found = widths_.end() - 1;
    }
    width_shapes_[found - widths_.begin()].push_back(g);
  }
}

std::string TextReader::ReadLine(const std::vector<uint8_t>& pixels) const { return LineText(ReadGlyphs(pixels)); }

LineReading TextReader::ReadGlyphs(const std::vector<uint8_t>& pixels, const std::vector<uint8_t>* before,
                                   const BandLevels* levels, const BandLevels* before_levels) const {
  LineReading none;
  none.placed = true;
  none.stream_pixels = kStreamPixels;
  Work work;
  if (!Prepare(pixels, before, levels, before_levels, work)) return none;
  LineReading own = Judge(work);
  if (model_ == nullptr) return own;
  // Which font a line is in is told from the line alone: the line before's last columns,
  // another line's, would blur its fit and its noise.
  if (work.before == 0) {
    const InkColumns ink = InkOf(work);
    std::optional<LineReading> by_model;
    if (TestFontAndModel(work, own, ink, false, &by_model).own) return own;
    return by_model ? std::move(*by_model) : ReadByModel(ink, *model_, work.before, kStreamPixels);
  }
  Work alone;
  if (!Prepare(pixels, nullptr, levels, nullptr, alone)) return own;
  if (TestFontAndModel(alone, Judge(alone), InkOf(alone), false, nullptr).own) return own;
  return ReadByModel(InkOf(work), *model_, work.before, kStreamPixels);
}

TextReader::FontTest TextReader::TellFont(const std::vector<uint8_t>& pixels, const BandLevels* levels) const {
  Work work;
  if (!Prepare(pixels, nullptr, levels, nullptr, work)) return {};
  const LineReading own = Judge(work);
  return TestFontAndModel(work, own, InkOf(work), true, nullptr);
}

bool TextReader::PlainlyOwn(const FontTest& test) {
  return test.fit >= kPlainlyOwnFit && test.noise <= kPlainlyOwnNoise && test.unsure == 0;
}

bool TextReader::ModelDisagrees(const FontTest& test) {
  return test.model_sure >= kLeastModelSure && test.model_differs > kModelDiffers * test.model_sure;
}

void TextReader::CompareReads(const LineReading& own, const LineReading& model, FontTest& test) {
  for (const GlyphReading& g : model.glyphs) {
    const char by_model = g.Written();
    if (by_model == kUnreadable || !g.middle_seen) continue;
    const auto at = std::find_if(own.glyphs.begin(), own.glyphs.end(),
                                 [&](const GlyphReading& o) { return o.begin <= g.middle && g.middle < o.end; });
    if (at == own.glyphs.end() || at->Written() == kUnreadable) continue;
    ++test.model_sure;
    test.model_differs += at->Written() != by_model;
  }
}

LineReading TextReader::ReadByModelAlone(const std::vector<uint8_t>& pixels, const BandLevels* levels) const {
  Work work;
  if (!Prepare(pixels, nullptr, levels, nullptr, work)) return LineReading{{}, true, kStreamPixels};
  if (model_ == nullptr) return Judge(work);
  return ReadByModel(InkOf(work), *model_, work.before, kStreamPixels);
}

TextReader::FontTest TextReader::TestFontAndModel(const Work& work, const LineReading& own, const InkColumns& ink,
                                                  bool always, std::optional<LineReading>* by_model) const {
  FontTest test = TestFont(work, ink);
  if (model_ == nullptr || (!always && (!test.own || PlainlyOwn(test)))) return test;
  LineReading model = ReadByModel(ink, *model_, work.before, kStreamPixels);
  CompareReads(own, model, test);
  test.own = test.own && (PlainlyOwn(test) || !ModelDisagrees(test));
  if (by_model != nullptr) *by_model = std::move(model);
  return test;
}

TextReader::FontTest TextReader::TestFont(const Work& work, const InkColumns& ink) const {
  FontTest test;
  test.signal = true;
  test.fit = OwnFit(work);
  const GlyphLine line = CutLine(ink);
  test.noise = NoiseOf(line);
  // The pieces of the sure ink alone: at a low gain (F4) the blank between glyphs may look a
  // little like ink, and the pieces of all that looks like ink run the line together.
  InkColumns sure = ink;
  const float sure_ink = 1.0f / (1.0f + std::exp(-kSureLevel));
  for (InkColumn& column : sure.ink)
    for (float& p : column) p = p >= sure_ink ? p : 0.0f;
  const GlyphLine sure_line = CutLine(sure);
  test.pieces = OwnPieces(work, sure, sure_line);
  int unsure = 0;
  for (const Read& read : work.judged) {
    if (!read.in_signal) continue;
    unsure += read.shape < 0;
    ++test.glyphs;
  }
  // One glyph unsure tells nothing of the font, on a short line least of all.
  test.unsure = test.glyphs > 0 ? std::max(0, unsure - 1) / static_cast<double>(test.glyphs) : 0.0;
  // In noise our own glyphs fit less, more of them are unsure, and fewer span a piece.
  const double least_fit = kOwnFontFit - kOwnFitPerNoise * std::min(test.noise, kNoisyLine);
  const double most_unsure = kOwnUnsure + kOwnUnsurePerNoise * test.noise;
  const double least_pieces = kOwnPieces - kOwnPiecesPerNoise * test.noise;
  const bool spans = test.pieces >= kOwnPiecesAlmostAll && test.fit >= kOwnFontFitAlmostAll;
  test.own = test.noise <= kNoisiestLine && test.unsure <= most_unsure &&
             (spans || (test.fit >= least_fit && test.pieces >= least_pieces));
  return test;
}

bool TextReader::Prepare(const std::vector<uint8_t>& pixels, const std::vector<uint8_t>* before,
                         const BandLevels* levels, const BandLevels* before_levels, Work& work) const {
  const std::size_t picture = static_cast<std::size_t>(kPictureRows) * kPictureColumns;
  if (pixels.size() < picture || shapes_.empty()) return false;
  if (before != nullptr && before->size() < picture) before = nullptr;
  const int before_columns = before != nullptr ? kColumnsBefore : 0;
  work.before = before_columns * kRows;
  work.pixels = work.before + kStreamPixels;

  // 1. The stream, from the lower copy: column c at x = c + 1, its pixel k in row 27 - k; the
  // last columns of the line before first.
  work.level.assign(work.pixels + 2 * kPad, 0);
  std::vector<uint8_t> colour(work.pixels);
  const BandLevels screen = ScreenLevels();
  for (int c = 0; c < before_columns + kLineColumns; ++c) {
    const std::vector<uint8_t>& from = c < before_columns ? *before : pixels;
    const BandLevels* given = c < before_columns ? before_levels : levels;
    const BandLevels& level_of = given != nullptr ? *given : screen;
    const int x = c < before_columns ? kLineColumns - before_columns + c : c - before_columns;
    for (int k = 0; k < kRows; ++k) {
      const uint8_t index = std::min<uint8_t>(from[(kPictureRows - 1 - k) * kPictureColumns + x + 1], kTopLevel);
      colour[c * kRows + k] = index;
      work.level[kPad + c * kRows + k] = level_of[index];
    }
  }
  int begin = 0;
  while (begin < work.pixels && colour[begin] == 0) ++begin;
  if (begin < kClearedRun) begin = 0;
  int end = work.pixels;
  while (end > begin && colour[end - 1] == 0) --end;
  if (work.pixels - end < kClearedRun) end = work.pixels;
  if (end - begin < kRows) return false;
  work.seen_begin = begin;
  work.seen_end = end;

  if (!FirstEvidence(work)) return false;
  SetEvidence(work);
  FindColumns(work);
  ScoreGlyphs(work);
  Forward(work);
  if (!LearnEvidence(work)) return false;
  SetEvidence(work);
  Refine(work);
  ScoreGlyphs(work);
  Forward(work);
  Backward(work);
  return true;
}

// How much the blank between the pieces of ink looks like ink: the mean of its pixels' chance
// of ink, about nothing on a clean line.
double TextReader::NoiseOf(const GlyphLine& line) {
  double sum = 0;
  int n = 0;
  for (std::size_t c = 0; c < line.columns.size(); ++c) {
    if (!line.seen[c] || line.inked[c]) continue;
    for (float p : line.columns[c]) sum += p;
    n += kRows;
  }
  return n ? sum / n : 0.0;
}

// The share of the glyphs the template read found whose ink spans pieces of ink of the line: a
// piece begins at its first column and one ends at its last, a column more or less. Our own
// font's glyphs do, another font's, explained by pieces of our glyphs or by glyphs run
// together, do not.
double TextReader::OwnPieces(const Work& work, const InkColumns& ink, const GlyphLine& line) const {
  std::vector<std::pair<int, int>> spans;
  // In pixels of the stream: the line's columns were laid anew.
  // At slow speed a piece's last column is a pair of sent columns, the second of which may lie
  // past the line's last.
  const int last_sent = static_cast<int>(ink.start.size()) - 1;
  for (const auto& [a, b] : line.pieces)
    spans.push_back({ink.start[line.first_sent[a]], ink.start[std::min(line.first_sent[b] + line.speed - 1, last_sent)]});
  int reads = 0, spanning = 0;
  for (const Read& read : work.judged) {
    if (read.shape < 0 || !read.in_signal) continue;
    const Shape& g = shapes_[read.shape];
    const int r = read.speed + 1;
    const int first = read.begin + r * g.first_ink - work.margin, last = read.begin + r * (g.last_ink + 1) - 1 - work.margin;
    // A glyph cut by the line's start or end spans only what the line shows of it.
    const int columns = static_cast<int>(work.column_start.size());
    if (first <= 0 || last + 1 >= columns || !work.seen[first - 1 + work.margin] || !work.seen[last + 1 + work.margin]) continue;
    ++reads;
    const int from = work.column_start[first], to = work.column_start[last];
    // In noise a glyph's ink may show as several pieces, but none reaches past it.
    const int near = r * kRows + kRows / 2;
    spanning += std::any_of(spans.begin(), spans.end(), [&](const std::pair<int, int>& s) { return std::abs(s.first - from) <= near; }) &&
                std::any_of(spans.begin(), spans.end(), [&](const std::pair<int, int>& s) { return std::abs(s.second - to) <= near; });
  }
  return reads > 0 ? static_cast<double>(spanning) / reads : 1.0;
}

TextReader::InkColumns TextReader::ReadInk(const std::vector<uint8_t>& pixels) const {
  Work work;
  if (!Prepare(pixels, nullptr, nullptr, nullptr, work)) return {};
  return InkOf(work);
}

TextReader::InkColumns TextReader::InkOf(const Work& work) const {
  std::vector<float> p(work.pixels, 0.0f);
  for (int t = work.seen_begin; t < work.seen_end; ++t) p[t] = 1.0f / (1.0f + std::exp(-work.evidence.ink[work.level[kPad + t]]));
  auto at = [&](int t) { return t >= 0 && t < work.pixels ? p[t] : 0.0f; };
  // The columns found follow our own font's columns; another font's (glyphs that reach the top
  // and bottom rows, say) may lie a few pixels off them, and differently along the line. So the
  // columns are laid anew, a window of them at a time, where the blank columns between glyphs
  // are blank whole: the middle of the phases that leave the most columns blank, the window
  // before's where nothing tells; the columns found where they leave about as many blank.
  constexpr int kWindow = 32 * kRows;
  InkColumns out;
  int phase = work.column_start.empty() ? 0 : ((work.column_start.front() % kRows) + kRows) % kRows;
  // The windows begin where the line does, as they would with the line alone.
  const int first_window = work.before - (work.before + kWindow - 1) / kWindow * kWindow;
  for (int from = first_window; from < work.pixels; from += kWindow) {
    int blanks[kRows] = {};
    for (int d = 0; d < kRows; ++d)
      for (int s = from + d - kRows; s < from + kWindow + d - kRows; s += kRows) {
        if (s + kRows <= work.seen_begin || s >= work.seen_end) continue;
        float strongest = 0;
        for (int k = 0; k < kRows; ++k) strongest = std::max(strongest, at(s + k));
        blanks[d] += strongest < 0.5f;
      }
    const int most = *std::max_element(blanks, blanks + kRows);
    const int least = *std::min_element(blanks, blanks + kRows);
    if (most > least) {
      const int near = most - std::max(1, (most - least) / 8);
      // The longest run of such phases, round the circle of a column's pixels.
      int best_from = 0, best_length = 0;
      for (int d = 0; d < kRows; ++d) {
        if (blanks[d] < near || blanks[(d + kRows - 1) % kRows] >= near) continue;
        int length = 0;
        while (length < kRows && blanks[(d + length) % kRows] >= near) ++length;
        if (length > best_length) best_length = length, best_from = d;
      }
      if (best_length < kRows) phase = (best_from + (best_length - 1) / 2) % kRows;
    }
    // Where the columns found leave about as many blank, they stay: they follow the station's
    // drift within the window too.
    std::vector<int> starts;
    int found_blanks = 0;
    for (int s : work.column_start) {
      if (s < from + phase - kRows || s >= from + kWindow + phase - kRows) continue;
      starts.push_back(s);
      if (s + kRows <= work.seen_begin || s >= work.seen_end) continue;
      float strongest = 0;
      for (int k = 0; k < kRows; ++k) strongest = std::max(strongest, at(s + k));
      found_blanks += strongest < 0.5f;
    }
    if (most > found_blanks + std::max(2, most / 10) || starts.empty()) {
      starts.clear();
      for (int s = from + phase - kRows; s < from + kWindow + phase - kRows; s += kRows) starts.push_back(s);
    }
    for (int s : starts) {
      if (!out.start.empty() && s <= out.start.back() + kRows / 2) continue;
      InkColumn column;
      for (int k = 0; k < kRows; ++k) column[k] = at(s + k);
      const int seen = std::min(s + kRows, work.seen_end) - std::max(s, work.seen_begin);
      out.ink.push_back(column);
      out.seen.push_back(seen * 2 >= kRows ? 1 : 0);
      out.start.push_back(s);
    }
  }
  return out;
}

// How well the glyphs the template read found fit their place: the share of their pixels, ink
// and blank, whose level agrees with the glyph (a pixel's evidence of ink above or below
// nothing), over the line. Our own font fits almost whole, another station's much less.
double TextReader::OwnFit(const Work& work) const {
  double agree = 0, total = 0;
  for (const Read& read : work.judged) {
    if (read.shape < 0 || !read.in_signal) continue;
    ForEachPixel(work, read, [&](PixelClass c, int t) {
      if (c != kInk && c != kBlank) return;
      const float llr = work.evidence.ink[work.level[kPad + t]];
      if (std::fabs(llr) < kSureLevel) return;
      agree += (llr > 0.0f) == (c == kInk);
      total += 1;
    });
  }
  return total > 0 ? agree / total : 0.0;
}

// 2. The first evidence: Otsu's split of the levels into blank and ink, each taken as normal.
bool TextReader::FirstEvidence(Work& work) const {
  std::array<double, kLevels> histogram{};
  for (int t = work.seen_begin; t < work.seen_end; ++t) histogram[work.level[kPad + t]] += 1.0;
  const double total = work.seen_end - work.seen_begin;
  double best_between = 0.0;
  int split = -1;
  for (int tau = 0; tau < kTopLevel; ++tau) {
    double n0 = 0, s0 = 0, s1 = 0;
    for (int v = 0; v <= tau; ++v) n0 += histogram[v], s0 += v * histogram[v];
    for (int v = tau + 1; v < kLevels; ++v) s1 += v * histogram[v];
    const double n1 = total - n0;
    if (n0 == 0 || n1 == 0) continue;
    const double between = n0 * n1 * (s0 / n0 - s1 / n1) * (s0 / n0 - s1 / n1);
    if (between > best_between) best_between = between, split = tau;
  }
  if (split < 0) return false;
  double n[2] = {0, 0}, mean[2] = {0, 0}, var[2] = {0, 0};
  for (int v = 0; v < kLevels; ++v) {
    const int g = v > split ? 1 : 0;
    n[g] += histogram[v];
    mean[g] += v * histogram[v];
  }
  mean[0] /= n[0];
  mean[1] /= n[1];
  for (int v = 0; v < kLevels; ++v) {
    const int g = v > split ? 1 : 0;
    var[g] += (v - mean[g]) * (v - mean[g]) * histogram[v];
  }
  const double distance = mean[1] - mean[0];
  const double least = std::max(kLeastSpread, kLeastRelativeSpread * distance);
  for (int g = 0; g < 2; ++g) var[g] = std::max(var[g] / n[g], least * least);
  const double class_mean[kClasses] = {mean[0], mean[1], mean[0] + kBeforeShare * distance,
                                       mean[0] + kAfterShare * distance};
  const double class_var[kClasses] = {var[0], var[1], var[0], var[0]};
  for (int c = 0; c < kClasses; ++c) {
    double sum = 0;
    for (int v = 0; v < kLevels; ++v) sum += work.prior[c][v] = Gauss(v, class_mean[c], class_var[c]);
    for (int v = 0; v < kLevels; ++v) work.prior[c][v] /= sum;
  }
  SetRatios(work.prior, work.evidence);
  return true;
}

void TextReader::SetEvidence(Work& work) const {
  const int size = work.pixels + 2 * kPad;
  work.ink_sums.assign(size + 1, 0.0f);
  work.run_start.assign(size + 1, 0.0f);
  work.run_end.assign(size + 1, 0.0f);
  float sum = 0, before = 0;
  for (int i = 0; i < size; ++i) {
    float after = 0;
    work.run_start[i] = sum - before;
    before = 0;
    if (work.Seen(i)) {
      after = work.evidence.after[work.level[i]];
      before = work.evidence.before[work.level[i]];
    }
    work.run_end[i] = sum + after;
    if (work.Seen(i)) sum += work.evidence.ink[work.level[i]];
    work.ink_sums[i + 1] = sum;
  }
  work.run_start[size] = work.run_end[size] = sum;
}

// 3. The sent columns.
void TextReader::FindColumns(Work& work) const {
  // A column may begin up to 13 pixels before the stream: position p is pixel p - 13.
  constexpr int kBefore = kRows - 1;
  const int positions = work.pixels + kBefore;
  const int size = work.pixels + 2 * kPad;
  // The ink about each pixel, as running sums.
  std::vector<float> bright(size + 1, 0.0f), fits(positions, 0.0f);
  for (int i = 0; i < size; ++i) bright[i + 1] = bright[i] + std::max(0.0f, work.Ink(i));
  // How well the pixels from each position fit the column of the font that fits them best (or
  // blank).
  for (int q = 0; q < static_cast<int>(patterns_.size()); ++q) {
    const float* end[kMostRuns];
    const float* start[kMostRuns];
    const int runs = RunPointers(work, q, kPad - kBefore, end, start);
    float* fit = fits.data();
    // The common counts of runs spelt out, so that each is one pass the compiler vectorises.
    switch (runs) {
      case 1:
        for (int p = 0; p < positions; ++p) fit[p] = std::max(fit[p], end[0][p] - start[0][p]);
        break;
      case 2:
        for (int p = 0; p < positions; ++p)
          fit[p] = std::max(fit[p], (end[0][p] - start[0][p]) + (end[1][p] - start[1][p]));
        break;
      case 3:
        for (int p = 0; p < positions; ++p)
          fit[p] = std::max(fit[p], (end[0][p] - start[0][p]) + (end[1][p] - start[1][p]) + (end[2][p] - start[2][p]));
        break;
      default:
        for (int p = 0; p < positions; ++p) {
          float v = 0;
          for (int x = 0; x < runs; ++x) v += end[x][p] - start[x][p];
          fit[p] = std::max(fit[p], v);
        }
        break;
    }
  }
  std::vector<float> best(positions);
  std::vector<int> from(positions);
  // The jumps' candidates, [p - kLongestJump, p - kRows - 2], as a queue of falling scores.
  std::array<int, kLongestJump> queue{};
  int head = 0, tail = 0;  // counting on, taken modulo the queue's size
  for (int p = 0; p < positions; ++p) {
    const int at = kPad + p - kBefore;
    const int enter = p - (kRows + 2);
    if (enter >= 0) {
      while (tail > head && best[queue[(tail - 1) % kLongestJump]] <= best[enter]) --tail;
      queue[tail++ % kLongestJump] = enter;
    }
    while (tail > head && queue[head % kLongestJump] < p - kLongestJump) ++head;
    float b = p <= kBefore ? 0.0f : kNone;
    int f = -1;
    auto consider = [&](int q, float cost) {
      if (q < 0) return;
      const float v = best[q] - cost;
      if (v > b) b = v, f = q;
    };
    consider(p - kRows, 0.0f);
    consider(p - (kRows - 1), kDriftCost);
    consider(p - (kRows + 1), kDriftCost);
    // Only forward, a step shorter than a column would count its pixels twice; and only after
    // or before a pause.
    if (tail > head) {
      const float before = bright[at] - bright[std::max(0, at - kJumpClearance)];
      const float after = bright[std::min(size, at + kJumpClearance)] - bright[at];
      consider(queue[head % kLongestJump], kJumpCost + std::min(before, after));
    }
    best[p] = b + fits[p];
    from[p] = f;
  }
  int last = positions - kRows;
  for (int p = positions - kRows; p < positions; ++p)
    if (best[p] > best[last]) last = p;
  work.column_start.clear();
  for (int p = last; p >= 0; p = from[p]) work.column_start.push_back(p - kBefore);
  std::reverse(work.column_start.begin(), work.column_start.end());
}

int TextReader::RunPointers(const Work& work, int pattern, int offset, const float** end, const float** start) const {
  int n = 0;
  for (int x = pattern_run_begin_[pattern]; x < pattern_run_begin_[pattern + 1]; ++x, ++n) {
    const int a = runs_[pattern_runs_[x]].first, b = runs_[pattern_runs_[x]].second;
    // A run from the bottom row has no pixel before it in the column, one to the top row none
    // after.
    end[n] = (b < kRows ? work.run_end : work.ink_sums).data() + offset + b;
    start[n] = (a > 0 ? work.run_start : work.ink_sums).data() + offset + a;
  }
  return n;
}

int TextReader::TableReach() const { return kBlock + kSpeeds * widest_ + 2 * kLane; }

// 4. The glyphs.
float TextReader::PatternScore(const Work& work, int pattern, int at) const {
  float total = 0;
  for (int q = pattern_run_begin_[pattern]; q < pattern_run_begin_[pattern + 1]; ++q) {
    const int a = runs_[pattern_runs_[q]].first, b = runs_[pattern_runs_[q]].second;
    total += (b < kRows ? work.run_end : work.ink_sums)[at + b] - (a > 0 ? work.run_start : work.ink_sums)[at + a];
  }
  return total;
}

void TextReader::ScoreGlyphs(Work& work) const {
  const int columns = static_cast<int>(work.column_start.size());
  work.margin = kSpeeds * widest_;
  work.slots = columns + 2 * work.margin;
  const int slots = work.slots;
  const int patterns = static_cast<int>(patterns_.size());
  const int runs = static_cast<int>(runs_.size());
  const int shapes = static_cast<int>(shapes_.size());
  work.seen.assign(slots, 0);
  for (int i = 0; i < columns; ++i) {
    const int s = work.column_start[i];
    const int seen = std::min(s + kRows, work.seen_end) - std::max(s, work.seen_begin);
    work.seen[i + work.margin] = seen * 2 >= kRows ? 1 : 0;
  }
  work.glyph_score.assign(static_cast<std::size_t>(shapes) * kSpeeds * slots, kNone);
  // A block of slots at a time: each run's score in each slot of the block and as far past it
  // as the widest glyph reaches, then each pattern's, then each glyph's beginning in the block.
  const int reach = TableReach();
  std::vector<float> run_score(static_cast<std::size_t>(runs) * reach);
  std::vector<float> column_score(static_cast<std::size_t>(patterns) * reach);
  std::vector<float> column_pairs(static_cast<std::size_t>(patterns) * reach);
  std::vector<int> at(reach);
  for (int block = 0; block < slots; block += kBlock) {
    // Where each slot's column begins, padded; a slot of the margins at the start of the
    // padding, where nothing is seen.
    for (int i = 0; i < reach; ++i) {
      const int column = block + i - work.margin;
      at[i] = column >= 0 && column < columns ? kPad + work.column_start[column] : 0;
    }
    for (int r = 0; r < runs; ++r) {
      const int a = runs_[r].first, b = runs_[r].second;
      // A run from the bottom row has no pixel before it in the column, one to the top row
      // none after.
      const float* end = (b < kRows ? work.run_end : work.ink_sums).data() + b;
      const float* start = (a > 0 ? work.run_start : work.ink_sums).data() + a;
      float* out = &run_score[static_cast<std::size_t>(r) * reach];
      for (int i = 0; i < reach; ++i) out[i] = end[at[i]] - start[at[i]];
    }
    for (int p = 0; p < patterns; ++p) {
      float* out = &column_score[static_cast<std::size_t>(p) * reach];
      std::fill(out, out + reach, 0.0f);
      for (int q = pattern_run_begin_[p]; q < pattern_run_begin_[p + 1]; ++q) {
        const float* from = &run_score[static_cast<std::size_t>(pattern_runs_[q]) * reach];
        for (int i = 0; i < reach; ++i) out[i] += from[i];
      }
      // At slow speed every column twice: the pattern in this slot and the next.
      float* pair = &column_pairs[static_cast<std::size_t>(p) * reach];
      for (int i = 0; i + 1 < reach; ++i) pair[i] = out[i] + out[i + 1];
      pair[reach - 1] = out[reach - 1];
    }
    for (int g = 0; g < shapes; ++g) {
      const Shape& shape = shapes_[g];
      for (int sp = 0; sp < kSpeeds; ++sp) {
        const int r = sp + 1;
        const int n = std::min(kBlock, slots - r * shape.width + 1 - block);
        if (n <= 0 || !work.speed_seen[sp]) continue;
        const float* table = (sp == 0 ? column_score : column_pairs).data();
        float* score = &work.glyph_score[static_cast<std::size_t>(g * kSpeeds + sp) * slots + block];
        const int* offsets = shape.table_offsets[sp].data();
        const std::size_t columns_inked = shape.table_offsets[sp].size();
        // Two lanes of slots at a time, their sums kept in registers; lanes reaching past the
        // block read what the tables hold there and keep none of it.
        for (int i = 0; i < n; i += 2 * kLane) {
          float sum[2 * kLane];
          for (int k = 0; k < 2 * kLane; ++k) sum[k] = -kGlyphCost;
          for (std::size_t j = 0; j < columns_inked; ++j) {
            const float* from = table + offsets[j] + i;
            for (int k = 0; k < 2 * kLane; ++k) sum[k] += from[k];
          }
          if (n - i >= 2 * kLane) {
            for (int k = 0; k < 2 * kLane; ++k) score[i + k] = sum[k];
          } else {
            for (int k = 0; k < n - i; ++k) score[i + k] = sum[k];
          }
        }
      }
    }
  }
  // The programme needs only the best score of a glyph of each width beginning at each slot.
  const int widths = static_cast<int>(widths_.size());
  work.width_score.assign(static_cast<std::size_t>(kSpeeds) * widths * slots, kNone);
  for (int sp = 0; sp < kSpeeds; ++sp) {
    for (int w = 0; w < widths; ++w) {
      float* best = &work.width_score[static_cast<std::size_t>(sp * widths + w) * slots];
      for (int g : width_shapes_[w]) {
        const float* score = &work.glyph_score[static_cast<std::size_t>(g * kSpeeds + sp) * slots];
        for (int i = 0; i < slots; ++i) best[i] = std::max(best[i], score[i]);
      }
    }
  }
}

// Moves the columns of each glyph of the first read by the shift it read best at.
void TextReader::Refine(Work& work) const {
  std::vector<int> start = work.column_start;
  for (const Read& read : work.reads) {
    for (int slot = read.begin; slot < read.end; ++slot) {
      const int column = slot - work.margin;
      if (column >= 0 && column < static_cast<int>(start.size())) start[column] = work.column_start[column] + read.shift - 1;
    }
  }
  work.column_start = std::move(start);
}

// The shift at which a glyph read scores best: the one on the columns found in a tie.
int TextReader::ShiftOf(const Work& work, const Read& read) const {
  const Shape& g = shapes_[read.shape];
  const int r = read.speed + 1;
  int best_shift = kShifts / 2;
  float best = kNone;
  for (int shift : {kShifts / 2, 0, kShifts - 1}) {
    float total = 0;
    for (std::size_t j = 0; j < g.ink_offsets.size(); ++j) {
      for (int rep = 0; rep < r; ++rep) {
        const int column = read.begin + r * g.ink_offsets[j] + rep - work.margin;
        if (column < 0 || column >= static_cast<int>(work.column_start.size())) continue;
        total += PatternScore(work, g.ink_patterns[j], kPad + work.column_start[column] + shift - 1);
      }
    }
    if (total > best) best = total, best_shift = shift;
  }
  return best_shift;
}

void TextReader::Forward(Work& work) const {
  const int slots = work.slots;
  const int widths = static_cast<int>(widths_.size());
  auto at = [](int boundary, int speed) { return boundary * kSpeeds + speed; };
  work.forward.assign(static_cast<std::size_t>(slots + 1) * kSpeeds, kNone);
  work.step.assign(static_cast<std::size_t>(slots + 1) * kSpeeds, Work::Step{});
  for (int sp = 0; sp < kSpeeds; ++sp) work.forward[at(0, sp)] = 0.0f;
  for (int i = 0; i <= slots; ++i) {
    // A change of speed at this boundary.
    const float f0 = work.forward[at(i, 0)], f1 = work.forward[at(i, 1)];
    if (f1 - kSpeedChangeCost > f0) {
      work.forward[at(i, 0)] = f1 - kSpeedChangeCost;
      work.step[at(i, 0)] = work.step[at(i, 1)];
    } else if (f0 - kSpeedChangeCost > f1) {
      work.forward[at(i, 1)] = f0 - kSpeedChangeCost;
      work.step[at(i, 1)] = work.step[at(i, 0)];
    }
    if (i == slots) break;
    for (int sp = 0; sp < kSpeeds; ++sp) {
      const float here = work.forward[at(i, sp)];
      if (here > work.forward[at(i + 1, sp)]) {
        work.forward[at(i + 1, sp)] = here;
        work.step[at(i + 1, sp)] = {i, -1, sp};
      }
      const int r = sp + 1;
      for (int w = 0; w < widths; ++w) {
        const int to = i + r * widths_[w];
        if (to > slots) continue;
        const std::size_t k = static_cast<std::size_t>(sp * widths + w) * slots + i;
        const float v = here + work.width_score[k];
        if (v > work.forward[at(to, sp)]) {
          work.forward[at(to, sp)] = v;
          work.step[at(to, sp)] = {i, w, sp};
        }
      }
    }
  }
  // The best path, back from the end.
  int sp = work.forward[at(slots, 1)] > work.forward[at(slots, 0)] ? 1 : 0;
  work.reads.clear();
  for (int i = slots; i > 0;) {
    const Work::Step s = work.step[at(i, sp)];
    if (s.width >= 0) {
      // Which glyph of that width it was: the first whose score is the best.
      const float score = work.width_score[static_cast<std::size_t>(s.speed * widths + s.width) * slots + s.from];
      int shape = width_shapes_[s.width].front();
      for (int g : width_shapes_[s.width]) {
        if (work.glyph_score[static_cast<std::size_t>(g * kSpeeds + s.speed) * slots + s.from] == score) {
          shape = g;
          break;
        }
      }
      work.reads.push_back({shape, s.speed, kShifts / 2, s.from, i});
    }
    i = s.from;
    sp = s.speed;
  }
  std::reverse(work.reads.begin(), work.reads.end());
}

void TextReader::Backward(Work& work) const {
  const int slots = work.slots;
  const int widths = static_cast<int>(widths_.size());
  auto at = [](int boundary, int speed) { return boundary * kSpeeds + speed; };
  work.backward.assign(static_cast<std::size_t>(slots + 1) * kSpeeds, kNone);
  for (int sp = 0; sp < kSpeeds; ++sp) work.backward[at(slots, sp)] = 0.0f;
  for (int i = slots; i >= 0; --i) {
    if (i < slots) {
      for (int sp = 0; sp < kSpeeds; ++sp) {
        float b = work.backward[at(i + 1, sp)];
        const int r = sp + 1;
        for (int w = 0; w < widths; ++w) {
          const int to = i + r * widths_[w];
          if (to <= slots)
            b = std::max(b, work.width_score[static_cast<std::size_t>(sp * widths + w) * slots + i] + work.backward[at(to, sp)]);
        }
        work.backward[at(i, sp)] = b;
      }
    }
    const float b0 = work.backward[at(i, 0)], b1 = work.backward[at(i, 1)];
    work.backward[at(i, 0)] = std::max(b0, b1 - kSpeedChangeCost);
    work.backward[at(i, 1)] = std::max(b1, b0 - kSpeedChangeCost);
  }
}

template <typename Pixel>
void TextReader::ForEachPixel(const Work& work, const Read& read, Pixel pixel) const {
  const Shape& g = shapes_[read.shape];
  const int r = read.speed + 1;
  for (int slot = read.begin; slot < read.end; ++slot) {
    const int column = slot - work.margin;
    if (column < 0 || column >= static_cast<int>(work.column_start.size())) continue;
    const uint16_t bits = ColumnOf(g, (slot - read.begin) / r);
    for (int k = 0; k < kRows; ++k) {
      const int t = work.column_start[column] + read.shift - 1 + k;
      if (t >= work.seen_begin && t < work.seen_end) pixel(ClassOf(bits, k), t);
    }
  }
}

// How far a glyph's ink stands out from its blank, in raw levels: the difference of the two
// means over their spread, less for a glyph of few inked pixels.
double TextReader::Contrast(const Work& work, const Read& read) const {
  double sum[2] = {0, 0}, squares[2] = {0, 0}, n[2] = {0, 0};
  ForEachPixel(work, read, [&](PixelClass c, int t) {
    if (c != kInk && c != kBlank) return;
    const int which = c == kInk ? 1 : 0;
    const double v = work.level[kPad + t];
    sum[which] += v;
    squares[which] += v * v;
    n[which] += 1;
  });
  if (n[0] < 1 || n[1] < 1) return 0.0;
  const double mean0 = sum[0] / n[0], mean1 = sum[1] / n[1];
  const double var = (squares[0] - n[0] * mean0 * mean0 + squares[1] - n[1] * mean1 * mean1) / (n[0] + n[1]);
  return (mean1 - mean0) / std::sqrt(std::max(var, kLeastSpread * kLeastSpread)) * n[1] / (n[1] + kCredibleInk);
}

uint16_t TextReader::ColumnOf(const Shape& shape, int offset) const {
  for (std::size_t j = 0; j < shape.ink_offsets.size(); ++j)
    if (shape.ink_offsets[j] == offset) return patterns_[shape.ink_patterns[j]];
  return 0;
}

// The evidence learnt from the first read's credible glyphs, each at the shift it fits best:
// each class's histogram, started from the first evidence's. False when the glyphs that stand
// out are too few: the line is noise.
bool TextReader::LearnEvidence(Work& work) const {
  std::array<std::array<double, kLevels>, kClasses> counts{};
  for (int c = 0; c < kClasses; ++c)
    for (int v = 0; v < kLevels; ++v) counts[c][v] = kPriorPixels * work.prior[c][v];
  double credible = 0;
  for (bool& seen : work.speed_seen) seen = false;
  for (Read& read : work.reads) {
    read.shift = ShiftOf(work, read);
    const double contrast = Contrast(work, read);
    if (contrast < kCredibleContrast) continue;
    credible += contrast;
    work.speed_seen[read.speed] = true;
    ForEachPixel(work, read, [&](PixelClass c, int t) { counts[c][work.level[kPad + t]] += 1.0; });
  }
  if (credible < kLeastCredible) return false;
  for (int c = 0; c < kClasses; ++c) {
    double sum = 0;
    for (int v = 0; v < kLevels; ++v) sum += counts[c][v];
    for (int v = 0; v < kLevels; ++v) counts[c][v] /= sum;
  }
  SetRatios(counts, work.evidence);
  return true;
}

// How sure each glyph of the second read is, and what else it could be.
LineReading TextReader::Judge(Work& work) const {
  const int slots = work.slots;
  const int shapes = static_cast<int>(shapes_.size());
  auto at = [](int boundary, int speed) { return boundary * kSpeeds + speed; };
  const float total = std::max(work.forward[at(slots, 0)], work.forward[at(slots, 1)]);
  LineReading reading;
  reading.placed = true;
  reading.stream_pixels = kStreamPixels;
  // The best reading of the place with each character's glyph there.
  std::array<float, 128> by_char{};
  int last_end = -1;
  work.judged.clear();
  for (const Read& read : work.reads) {
    const Shape& g = shapes_[read.shape];
    const int r = read.speed + 1;
    const int middle = read.begin + r * (g.width / 2);
    const int ink_from = read.begin + r * g.first_ink;
    const int ink_to = read.begin + r * (g.last_ink + 1);
    float blank = kNone;
    for (int sp = 0; sp < kSpeeds; ++sp)
      blank = std::max(blank, work.forward[at(ink_from, sp)] + work.backward[at(ink_to, sp)]);
    if (total - blank < kLeastSignal) continue;
    by_char.fill(kNone);
    for (int sp = 0; sp < kSpeeds; ++sp) {
      if (!work.speed_seen[sp]) continue;
      const int r2 = sp + 1;
      for (int h = 0; h < shapes; ++h) {
        const Shape& o = shapes_[h];
        if (o.ch == g.ch) continue;
        float& other = by_char[static_cast<unsigned char>(o.ch) & 0x7F];
        // Every place where its ink would overlap this glyph's.
        const int lo = std::max(0, ink_from - r2 * (o.last_ink + 1) + 1);
        const int hi = std::min(slots - r2 * o.width, ink_to - 1 - r2 * o.first_ink);
        for (int j = lo; j <= hi; ++j)
          other = std::max(other, work.forward[at(j, sp)] + work.glyph_score[static_cast<std::size_t>(h * kSpeeds + sp) * slots + j] +
                                      work.backward[at(j + r2 * o.width, sp)]);
      }
    }
    GlyphReading glyph;
    glyph.candidates.options.push_back({g.ch, 0.0f});
    std::vector<std::pair<char, float>> others;
    for (int c = 0; c < 128; ++c)
      if (by_char[c] > total - kFarthestCandidate) others.push_back({static_cast<char>(c), std::min(0.0f, by_char[c] - total)});
    std::stable_sort(others.begin(), others.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (others.size() > kMostCandidates - 1) others.resize(kMostCandidates - 1);
    glyph.candidates.options.insert(glyph.candidates.options.end(), others.begin(), others.end());
    glyph.space_before = last_end >= 0 && read.begin - last_end >= r * ((space_columns_ + 1) / 2);
    glyph.begin = PixelOf(work, read.begin) - work.before;
    glyph.end = PixelOf(work, read.end) - work.before;
    glyph.middle = (PixelOf(work, middle) + PixelOf(work, middle + r)) / 2 - work.before;
    // Only a glyph whose middle column the line holds is this line's.
    glyph.middle_seen = work.seen[middle] != 0 && glyph.middle >= 0;
    if (glyph.middle_seen) {
      Read judged = read;
      judged.in_signal = Contrast(work, read) >= kCredibleContrast;
      if (glyph.Written() == kUnreadable) judged.shape = -1;
      work.judged.push_back(judged);
    }
    // Near the line's end, what the glyph could be besides depends on what follows it.
    const int columns = static_cast<int>(work.column_start.size());
    glyph.at_border = read.begin < work.margin || read.end > work.margin + columns - r * widest_;
    last_end = read.end;
    reading.glyphs.push_back(std::move(glyph));
  }
  const auto first = std::find_if(work.judged.begin(), work.judged.end(), [](const Read& r) { return r.in_signal; });
  const auto last = std::find_if(work.judged.rbegin(), work.judged.rend(), [](const Read& r) { return r.in_signal; });
  for (auto read = work.judged.begin(); read != work.judged.end(); ++read)
    read->in_signal = read >= first && read < last.base();
  return reading;
}

int TextReader::PixelOf(const Work& work, int slot) const {
  const int columns = static_cast<int>(work.column_start.size());
  if (columns == 0) return 0;
  const int column = slot - work.margin;
  if (column < 0) return work.column_start.front() + column * kRows;
  if (column >= columns) return work.column_start.back() + (column - columns + 1) * kRows;
  return work.column_start[column];
}

}  // namespace readout
