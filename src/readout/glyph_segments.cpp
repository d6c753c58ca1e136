#include "readout/glyph_segments.h"

#include <algorithm>
#include <cmath>

namespace readout {
namespace {

constexpr int kRows = receive_screen::kPrintRows;
// A column is inked where one of its rows is more likely ink than blank.
constexpr float kInked = 0.5f;
// Slow speed: within the stretches of text, the pairs of sent columns at one phase differ by
// at most this part of what the pairs at the other phase do.
constexpr float kSlowPairs = 0.65f;
// Slow speed is told from at least this many runs of ink; a blank this many columns wide ends
// a stretch of text (the receiver's columns may change their phase in a pause).
constexpr int kLeastRuns = 6;
constexpr int kStretchGap = 8;
// A piece the model takes for no glyph is left out when it has fewer inked pixels than this,
// else written as '_'.
constexpr float kLeastInk = 6.0f;
// The pieces of one glyph lie at most this many blank columns apart.
constexpr int kWidestGap = 2;
// A piece the model takes for no glyph with at least this probability may be two glyphs, when
// it is at least this many columns wide and this many quarters of the line's typical piece; it
// is cut at one of its few faintest.
constexpr float kSplitNoGlyph = 0.5f;
constexpr int kLeastSplit = 5;
constexpr int kSplitWidth = 5;
constexpr std::size_t kSplitTries = 3;

float Distance(const InkColumn& a, const InkColumn& b) {
  float d = 0;
  for (int k = 0; k < kRows; ++k) d += std::fabs(a[k] - b[k]);
  return d;
}

float Strongest(const InkColumn& c) { return *std::max_element(c.begin(), c.end()); }

}  // namespace

std::vector<float> GlyphImage(const std::vector<InkColumn>& columns, int first, int width) {
  constexpr int kColumns = GlyphModel::kImageColumns;
  std::vector<float> out(GlyphModel::kImageSize, 0.0f);
  if (width <= 0) return out;
  auto column = [&](int c) -> const InkColumn* {
    const int at = first + c;
    return at >= 0 && at < static_cast<int>(columns.size()) ? &columns[at] : nullptr;
  };
  double ink = 0;
  for (int c = 0; c < width; ++c)
    if (const InkColumn* v = column(c))
      for (int k = 0; k < kRows; ++k) ink += (*v)[k];
  if (width <= kColumns) {
    const int left = (kColumns - width) / 2;
    for (int c = 0; c < width; ++c)
      if (const InkColumn* v = column(c))
        for (int k = 0; k < kRows; ++k) out[k * kColumns + left + c] = (*v)[k];
  } else {
    for (int j = 0; j < kColumns; ++j) {
      const double from = static_cast<double>(j) * width / kColumns;
      const double to = static_cast<double>(j + 1) * width / kColumns;
      for (int c = static_cast<int>(from); c < width && c < to; ++c) {
        const double share = std::min<double>(to, c + 1) - std::max<double>(from, c);
        const InkColumn* v = column(c);
        if (share <= 0 || v == nullptr) continue;
        for (int k = 0; k < kRows; ++k) out[k * kColumns + j] += static_cast<float>(share * (*v)[k] * kColumns / width);
      }
    }
  }
  float* extra = &out[kRows * kColumns];
  extra[0] = std::min(width, 2 * kColumns) / static_cast<float>(kColumns);
  extra[1] = static_cast<float>(ink / (kRows * width));
  return out;
}

GlyphLine CutLine(const InkColumns& ink) {
  GlyphLine line;
  const int n = static_cast<int>(ink.ink.size());
  std::vector<uint8_t> inked(n);
  for (int i = 0; i < n; ++i) inked[i] = ink.seen[i] && Strongest(ink.ink[i]) >= kInked;
  // The stretches of text: inked columns with no long blank between them. At slow speed every
  // column is sent twice, so within a stretch the columns change only at every other boundary
  // (the receiver's columns keep their phase through a stretch); at normal speed at either.
  struct Stretch {
    int first, last;
    int phase;  // the pairs begin at columns of this parity
  };
  std::vector<Stretch> stretches;
  float alike = 0, unlike = 0;
  int runs = 0;
  for (int i = 0; i < n;) {
    if (!inked[i]) {
      ++i;
      continue;
    }
    int j = i, blank = 0;
    for (int c = i + 1; c < n && blank < kStretchGap; ++c) {
      if (inked[c]) j = c, blank = 0;
      else ++blank;
    }
    float changes[2] = {0, 0};
    for (int c = std::max(0, i - 1); c <= j && c + 1 < n; ++c) {
      if (!ink.seen[c] || !ink.seen[c + 1]) continue;
      changes[c % 2] += Distance(ink.ink[c], ink.ink[c + 1]);
    }
    for (int c = i; c <= j; ++c) runs += inked[c] && (c == i || !inked[c - 1]);
    // The pairs of copies begin at the parity whose boundary to the next column changes least.
    const int phase = changes[0] <= changes[1] ? 0 : 1;
    alike += std::min(changes[0], changes[1]);
    unlike += std::max(changes[0], changes[1]);
    stretches.push_back({i, j, phase});
    i = j + 1;
  }
  if (runs < kLeastRuns || alike >= kSlowPairs * unlike) {
    line.columns = ink.ink;
    line.seen = ink.seen;
    line.inked = inked;
    for (int i = 0; i < n; ++i) line.first_sent.push_back(i);
  } else {
    // Slow speed: each stretch as its pairs of sent columns at its phase, the blank between
    // stretches as half as many columns.
    line.speed = 2;
    int at = 0;  // the sent columns before `at` are taken
    auto pair = [&](int c, bool inked_pair) {
      InkColumn v;
      const int d = std::min(c + 1, n - 1);
      for (int k = 0; k < kRows; ++k) v[k] = 0.5f * (ink.ink[c][k] + ink.ink[d][k]);
      line.columns.push_back(v);
      line.seen.push_back(ink.seen[c] && ink.seen[d]);
      line.inked.push_back(inked_pair ? (inked[c] || inked[d]) : 0);
      line.first_sent.push_back(c);
    };
    for (const Stretch& stretch : stretches) {
      int start = stretch.first - ((stretch.first - stretch.phase) % 2 != 0 ? 1 : 0);
      if (start < at) start = at;
      for (int c = at; c + 1 < start; c += 2) pair(c, false);
      int c = start;
      for (; c <= stretch.last; c += 2) pair(c, true);
      at = c;
    }
    for (int c = at; c + 1 < n; c += 2) pair(c, false);
  }
  const int m = static_cast<int>(line.columns.size());
  for (int i = 0; i < m;) {
    if (!line.inked[i]) {
      ++i;
      continue;
    }
    int j = i;
    while (j + 1 < m && line.inked[j + 1]) ++j;
    line.pieces.push_back({i, j});
    i = j + 1;
  }
  return line;
}

LineReading ReadByModel(const InkColumns& ink, const GlyphModel& model, int line_begin, int line_pixels) {
  LineReading reading;
  reading.placed = true;
  reading.stream_pixels = line_pixels;
  const GlyphLine line = CutLine(ink);
  std::vector<int> widths;
  for (const auto& [a, b] : line.pieces) widths.push_back(b - a + 1);
  if (widths.empty()) return reading;
  std::nth_element(widths.begin(), widths.begin() + widths.size() / 2, widths.end());
  const int typical = widths[widths.size() / 2];
  const int space = std::max(3, static_cast<int>(std::lround(0.6 * typical)));
  const std::string& classes = model.Classes();
  auto classify = [&](int a, int b) { return model.Classify(GlyphImage(line.columns, a, b - a + 1)); };
  auto best_of = [](const std::vector<float>& p) { return static_cast<int>(std::max_element(p.begin(), p.end()) - p.begin()); };
  const int sent = static_cast<int>(ink.start.size());
  // Where a column of the line begins and ends in the stream.
  auto begin_of = [&](int c) { return ink.start[line.first_sent[c]]; };
  auto end_of = [&](int c) { return ink.start[std::min(line.first_sent[c] + line.speed - 1, sent - 1)] + kRows; };
  int last_end = -1;
  // A glyph the model is not sure of has no reading ('_'): its close readings are no tie for
  // amateur text to break, since the model's wrong readings are often a word's likelier ones
  // (an O as 0 makes a call sign of FOX).
  auto emit = [&](int a, int b, const std::vector<float>& p, int best) {
    GlyphReading glyph;
    if (classes[best] == GlyphModel::kNoGlyph) {
      float inked = 0;
      for (int c = a; c <= b; ++c)
        for (int k = 0; k < kRows; ++k) inked += line.columns[c][k] >= kInked;
      if (inked < kLeastInk) return;
    } else if (p[best] >= model.Sure()) {
      glyph.candidates.options.push_back({classes[best], 0.0f});
    }
    glyph.space_before = last_end >= 0 && a - last_end - 1 >= space;
    glyph.begin = begin_of(a) - line_begin;
    glyph.end = end_of(b) - line_begin;
    glyph.middle = (glyph.begin + glyph.end) / 2;
    glyph.middle_seen = glyph.middle >= 0;
    // A piece at the line's end may be cut, or the first of a glyph of two pieces. (The columns
    // may go on past the end, unseen.)
    glyph.at_border = glyph.begin < 0 || glyph.end + kWidestGap * line.speed * kRows >= line_pixels;
    last_end = b;
    reading.glyphs.push_back(std::move(glyph));
  };
  auto sure = [&](const std::vector<float>& p, int best) {
    return classes[best] != GlyphModel::kNoGlyph && p[best] >= model.Sure();
  };
  const int pieces = static_cast<int>(line.pieces.size());
  for (int i = 0; i < pieces; ++i) {
    const int a = line.pieces[i].first;
    int b = line.pieces[i].second;
    // A piece cut by the stream's start is read with the stream before (the line before's).
    if (a == 0 || !line.seen[a - 1]) continue;
    std::vector<float> p = classify(a, b);
    int best = best_of(p);
    // A glyph of two pieces (a quote, a percent sign): the model takes the two together for
    // one glyph with confidence, where two neighbours together read as no glyph.
    if (i + 1 < pieces && line.pieces[i + 1].first - b - 1 <= kWidestGap &&
        line.pieces[i + 1].second - a + 1 <= 2 * std::max(typical, 3)) {
      std::vector<float> together = classify(a, line.pieces[i + 1].second);
      const int both = best_of(together);
      if (sure(together, both)) {
        p = std::move(together), best = both, b = line.pieces[i + 1].second;
        ++i;
      }
    }
    // Two glyphs whose ink touches (a slanted stroke, ink smeared by noise) make one wide piece
    // the model takes for no glyph: it is cut at one of its faintest columns where the model is
    // sure of both halves. (A glyph the model is merely unsure of, say an O, stays whole: its
    // halves may read as a pair of brackets.)
    if (classes[best] == GlyphModel::kNoGlyph && p[best] >= kSplitNoGlyph &&
        b - a + 1 >= std::max(kLeastSplit, (kSplitWidth * typical) / 4)) {
      std::vector<std::pair<float, int>> faint;
      for (int c = a + 2; c <= b - 2; ++c) {
        float sum = 0;
        for (int k = 0; k < kRows; ++k) sum += line.columns[c][k];
        faint.push_back({sum, c});
      }
      std::sort(faint.begin(), faint.end());
      if (faint.size() > kSplitTries) faint.resize(kSplitTries);
      float most = 0;
      int left_end = -1, right_begin = -1;
      std::vector<float> left_p, right_p;
      for (const auto& [sum, c] : faint)
        for (const auto& [l, r] : {std::pair{c - 1, c + 1}, std::pair{c, c + 1}, std::pair{c - 1, c}}) {
          std::vector<float> pl = classify(a, l), pr = classify(r, b);
          const int bl = best_of(pl), br = best_of(pr);
          if (!sure(pl, bl) || !sure(pr, br) || std::min(pl[bl], pr[br]) <= most) continue;
          most = std::min(pl[bl], pr[br]), left_end = l, right_begin = r;
          left_p = std::move(pl), right_p = std::move(pr);
        }
      if (left_end >= 0) {
        emit(a, left_end, left_p, best_of(left_p));
        emit(right_begin, b, right_p, best_of(right_p));
        continue;
      }
    }
    emit(a, b, p, best);
  }
  return reading;
}

}  // namespace readout
